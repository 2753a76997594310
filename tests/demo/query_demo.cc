// The query demo: a local MongoDB-wire server with a small plant data set,
// then ombrel-query run against it as a person would run it: the tool starts
// the plugin exactly as the dashboard host starts it, makes one call and
// prints what came back (a health check, a table, a time series, an
// aggregation, a command, the collections listing, a query that fails).
//
//   query_demo PATH_TO_ombrel-query
//
// The tool finds the plugin beside itself (build/ombrel-datasource).
#include <mongoc/mongoc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "test_server.h"

extern char** environ;

using namespace ombrel;

namespace {

std::vector<std::string> machines() {
  return {
      R"({"_id": {"$oid": "663200000000000000000001"}, "name": "boiler", "active": true,)"
      R"( "installed": {"$date": "2019-03-14T08:00:00Z"}, "location": {"hall": "A", "line": 1},)"
      R"( "tags": ["steam", "critical"], "power_kw": 120.5})",
      R"({"_id": {"$oid": "663200000000000000000002"}, "name": "press", "active": false,)"
      R"( "installed": {"$date": "2021-07-01T06:30:00Z"}, "location": {"hall": "B", "line": 3},)"
      R"( "tags": ["hydraulic"], "power_kw": 75})",
      R"({"_id": {"$oid": "663200000000000000000003"}, "name": "chiller", "active": true,)"
      R"( "installed": {"$date": "2023-01-20T12:00:00Z"}, "location": {"hall": "A", "line": 2},)"
      R"( "tags": [], "power_kw": "n/a"})",
  };
}

std::vector<std::string> readings() {
  std::vector<std::string> docs;
  const double temps[] = {71.5, 72.0, 73.25, 72.75, 74.0, 73.5};
  const double pressures[] = {1.9, 2.0, 2.1, 2.05, 2.2, 2.15};
  for (int minute = 0; minute < 6; ++minute) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-05-01T10:%02d:00Z", minute * 5);
    docs.push_back(std::string(R"({"time": {"$date": ")") + when + R"("}, "__metric": "boiler.temp", "value": )" +
                   std::to_string(temps[minute]) + "}");
    docs.push_back(std::string(R"({"time": {"$date": ")") + when + R"("}, "__metric": "boiler.pressure", "value": )" +
                   std::to_string(pressures[minute]) + "}");
  }
  return docs;
}

// An argument as a shell would need it written.
std::string shellQuoted(const std::string& arg) {
  if (arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:=") ==
      std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Step {
  std::string title;
  std::vector<std::string> args;
};

// Shows the command line, runs it with the demo's standard streams, and
// returns its exit status.
int run(const std::string& tool, const Step& step) {
  std::cout << "\n# " << step.title << "\n$ ombrel-query";
  for (const std::string& a : step.args) std::cout << " " << shellQuoted(a);
  std::cout << std::endl;
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), step.args.begin(), step.args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, cargv.data(), environ) != 0) {
    std::cerr << "cannot run " << tool << "\n";
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) std::cout << "(exit status " << code << ")" << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: query_demo PATH_TO_ombrel-query\n";
    return 2;
  }
  // The driver that seeds the server would print its own notes on standard
  // error (for instance that the server lacks "endSessions"); keep the demo's
  // output to what the tool shows.
  mongoc_log_set_handler(nullptr, nullptr);
  std::cout << "starting the local MongoDB-wire test server (FerretDB)\n";
  auto server = testmongo::TestServer::Start();
  if (!server.ok()) {
    std::cerr << "test server: " << server.error().message() << "\n";
    return 1;
  }
  for (const auto& [coll, docs] : {std::pair{"machines", machines()}, std::pair{"readings", readings()}}) {
    if (Error err = (*server)->Insert("plant", coll, docs); !err.ok()) {
      std::cerr << "seeding " << coll << ": " << err.message() << "\n";
      return 1;
    }
    std::cout << "  seeded plant." << coll << " with " << docs.size() << " documents\n";
  }

  const std::string uri = "mongodb://" + (*server)->address() + "/plant";
  // The dashboard's time range: 2024-05-01 09:00 to 11:00 UTC.
  const std::vector<std::string> range = {"--from", "2024-05-01T09:00:00Z", "--to", "2024-05-01T11:00:00Z"};
  auto query = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--uri", uri, "query"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<Step> steps = {
      {"the data source's health, with the plugin's start and end shown (-v)", {"--uri", uri, "-v", "health"}},
      {"a table: nested documents, dates, ObjectIds, arrays; a value that does not fit its column",
       query({R"(plant.machines.find({}, {"_id": 0}).sort({"name": 1}))"})},
      {"a time series: one wide frame per __metric, within the dashboard's time range",
       [&] {
         auto args = query({R"(plant.readings.find({"time": {"$gte": $__timeFrom, "$lt": $__timeTo}}, {"_id": 0}))"
                            R"(.sort({"time": 1}))"});
         args.insert(args.end(), range.begin(), range.end());
         return args;
       }()},
      {"an aggregation: the total per sensor, rows ordered by the sort call",
       query({R"(plant.readings.aggregate([{"$group": {"_id": "$__metric", "total": {"$sum": "$value"}}}]))"
              R"(.sort({"total": 1}))"})},
      {"a command: buildInfo, two members picked", query({R"(db.buildInfo({"version": 1, "maxBsonObjectSize": 1}))"})},
      {"the collections listing of the query editor", {"--uri", uri, "collections"}},
      {"a query that does not parse", query({"plant.machines.find({name: })"})},
  };
  int failed = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    const int status = run(argv[1], steps[k]);
    // Only the last step is meant to fail.
    if ((k + 1 == steps.size()) != (status == 1)) ++failed;
  }
  return failed == 0 ? 0 : 1;
}

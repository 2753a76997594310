// The query demo: a local MongoDB-wire server with a small plant data set,
// the plugin started exactly as the dashboard host starts it, a few
// representative queries over gRPC, and every returned frame printed as a
// table, decoded from its Arrow bytes by pyarrow.
//
//   query_demo PATH_TO_ombrel-datasource
#include <mongoc/mongoc.h>

#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/backend.grpc.pb.h"
#include "reader_harness.h"
#include "test_host.h"
#include "test_server.h"

using nlohmann::json;
using namespace ombrel;

namespace {

// 2024-05-01T09:00:00Z .. 2024-05-01T11:00:00Z, the dashboard's time range.
constexpr int64_t kFromMs = 1714554000000;
constexpr int64_t kToMs = 1714561200000;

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
      R"( "tags": [], "power_kw": 42.25})",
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

// Prints one frame as described by the Arrow reader: its name, the executed
// query, and the columns (name, Arrow type, labels) with aligned rows.
void printFrame(const json& desc) {
  if (desc.contains("error")) {
    std::cout << "    (pyarrow could not read the frame: " << desc["error"].get<std::string>() << ")\n";
    return;
  }
  std::string name, executed;
  for (const auto& kv : desc["metadata"]) {
    if (kv[0] == "name") name = kv[1];
    if (kv[0] == "meta") executed = json::parse(kv[1].get<std::string>()).value("executedQueryString", "");
  }
  std::cout << "    frame \"" << name << "\", " << desc["rows"] << " rows\n";
  const auto& fields = desc["fields"];
  if (fields.empty()) return;
  std::vector<std::vector<std::string>> table(2);
  for (const auto& f : fields) {
    std::string head = f["name"].get<std::string>();
    for (const auto& kv : f["metadata"]) {
      if (kv[0] == "labels" && kv[1] != "{}") head += " " + kv[1].get<std::string>();
    }
    table[0].push_back(head);
    table[1].push_back(f["type"].get<std::string>());
  }
  for (size_t row = 0; row < desc["rows"].get<size_t>(); ++row) {
    std::vector<std::string> line;
    for (size_t col = 0; col < fields.size(); ++col) {
      line.push_back(ombrel::testing::CellText(fields[col]["type"], desc["columns"][col][row], ' '));
    }
    table.push_back(line);
  }
  std::vector<size_t> width(fields.size(), 0);
  for (const auto& line : table) {
    for (size_t col = 0; col < line.size(); ++col) width[col] = std::max(width[col], line[col].size());
  }
  auto rule = [&] {
    std::cout << "    +";
    for (size_t w : width) std::cout << std::string(w + 2, '-') << "+";
    std::cout << "\n";
  };
  rule();
  for (size_t i = 0; i < table.size(); ++i) {
    std::cout << "    |";
    for (size_t col = 0; col < table[i].size(); ++col) {
      std::cout << " " << table[i][col] << std::string(width[col] - table[i][col].size(), ' ') << " |";
    }
    std::cout << "\n";
    if (i == 1) rule();
  }
  rule();
}

struct DemoQuery {
  std::string refId;
  std::string title;
  std::string type;
  json model;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: query_demo PATH_TO_PLUGIN\n";
    return 2;
  }
  // The driver that seeds the server would print its own notes on standard
  // error (for instance that the server lacks "endSessions"); keep the demo's
  // output to what the plugin answered.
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

  testhost::PluginProcess plugin;
  std::cout << "starting " << argv[1] << " as the host does (" << testhost::kCookieKey << "=" << testhost::kCookieValue
            << ")\n";
  if (std::string err = plugin.Start(argv[1], testhost::HostEnvironment()); !err.empty()) {
    std::cerr << err << "\n";
    return 1;
  }
  auto hs = plugin.WaitHandshake();
  if (!hs) {
    std::cerr << "no handshake line; standard error:\n" << plugin.StderrText();
    return 1;
  }
  std::cout << "  handshake line: " << plugin.handshake_line() << "\n";
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  auto channel = grpc::CreateCustomChannel("unix:" + hs->address, grpc::InsecureChannelCredentials(), args);

  pluginv2::PluginContext context;
  context.set_orgid(1);
  context.set_pluginid("corvane-ombrel-datasource");
  auto* ds = context.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("plant-db");
  ds->set_name("Plant");
  ds->set_jsondata(json{{"connection", (*server)->address() + "/plant"}}.dump());
  ds->set_lastupdatedms(1000);

  {
    auto diag = pluginv2::Diagnostics::NewStub(channel);
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = context;
    pluginv2::CheckHealthResponse resp;
    auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(30000));
    grpc::Status st = diag->CheckHealth(ctx.get(), req, &resp);
    std::cout << "\nCheckHealth: " << (st.ok() ? pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status())
                                              : "gRPC error " + st.error_message())
              << " \"" << resp.message() << "\"\n";
  }

  const std::vector<DemoQuery> queries = {
      {"A", "a table: nested documents, dates, ObjectIds, arrays", "query",
       {{"query", R"(db.machines.find({}, {"tags": 1, "name": 1, "installed": 1, "location": 1, "active": 1}))"
                  R"(.sort({"name": 1}))"}}},
      {"B", "a time series: one wide frame per __metric, within the dashboard's time range", "query",
       {{"query", R"(plant.readings.find({"time": {"$gte": $__timeFrom, "$lt": $__timeTo}}, {"_id": 0}))"
                  R"(.sort({"time": 1}))"}}},
      {"C", "an aggregation: the total per sensor, rows ordered by the sort call", "query",
       {{"query", R"(plant.readings.aggregate([{"$group": {"_id": "$__metric", "total": {"$sum": "$value"}}}],)"
                  R"( {"allowDiskUse": true}).sort({"total": 1}))"}}},
      {"D", "a command: buildInfo, two members picked", "query",
       {{"query", R"(db.buildInfo({"version": 1, "maxBsonObjectSize": 1}))"}}},
      {"E", "the collections listing of the query editor", "collections", {{"database", "plant"}}},
      {"F", "a query that does not parse", "query", {{"query", "plant.machines.find({name: })"}}},
  };
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = context;
  for (const DemoQuery& q : queries) {
    auto* dq = req.add_queries();
    dq->set_refid(q.refId);
    dq->set_querytype(q.type);
    dq->set_json(q.model.dump());
    dq->mutable_timerange()->set_fromepochms(kFromMs);
    dq->mutable_timerange()->set_toepochms(kToMs);
  }
  pluginv2::QueryDataResponse resp;
  {
    auto data = pluginv2::Data::NewStub(channel);
    auto ctx = testhost::ContextWithTimeout(std::chrono::milliseconds(60000));
    grpc::Status st = data->QueryData(ctx.get(), req, &resp);
    if (!st.ok()) {
      std::cerr << "QueryData failed: " << st.error_message() << "\n";
      return 1;
    }
  }

  std::map<std::string, std::string> files;
  for (const auto& [refId, r] : resp.responses()) {
    for (int i = 0; i < r.frames_size(); ++i) files[refId + "-" + std::to_string(i)] = r.frames(i);
  }
  json decoded = testing::ReadWithReader(testing::ArrowReader::kPyArrow, files);
  if (decoded.is_string()) {
    std::cerr << "pyarrow: " << decoded.get<std::string>() << "\n";
    return 1;
  }

  int exitCode = 0;
  for (const DemoQuery& q : queries) {
    std::cout << "\nQuery " << q.refId << ": " << q.title << "\n";
    if (q.model.contains("query")) std::cout << "  " << q.model["query"].get<std::string>() << "\n";
    auto it = resp.responses().find(q.refId);
    if (it == resp.responses().end()) {
      std::cout << "  (no response)\n";
      exitCode = 1;
      continue;
    }
    const auto& r = it->second;
    std::cout << "  status " << r.status() << (r.error().empty() ? "" : ", error \"" + r.error() + "\"") << ", "
              << r.frames_size() << " frame(s)\n";
    for (int i = 0; i < r.frames_size(); ++i) printFrame(decoded[q.refId + "-" + std::to_string(i)]);
  }

  std::cout << "\nshutting the plugin down\n";
  testhost::Shutdown(channel);
  auto status = plugin.WaitExit();
  std::cout << "  exit status " << (status ? std::to_string(*status) : "none") << "\n";
  return status == 0 ? exitCode : 1;
}

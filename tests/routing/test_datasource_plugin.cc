// A data source plugin for the routing end-to-end tests: the real data source
// entry (instance provider, instance manager, router, adapters, handshake)
// around a scriptable instance factory.
//
// The data source settings' JSON picks what the factory does:
//   {"factoryError": "text"}   the factory fails with that text
//   anything else              a new instance, numbered from 1 in creation order
// Instances answer QueryData and CheckHealth only (as the MongoDB instance
// does). CheckHealth answers OK with a JSON message of what the instance and
// the call carry: "instance" (its number), "url", "type", "updatedMs",
// "tenant", "forwarded" (forwarded header sets), "hasDeadline", and
// "lastWait" (how the last "waitMs" query ended).
// QueryData, per query, by the query's JSON:
//   {"error": "text", "status": n}  a response with that error and status
//   {"status": n}                   a response with that status and no error
//   {"refused": true}               a response with a wrapped refused-connection error
//   {"fail": "text"}                the whole call fails with that text
//   {"waitMs": n}                   waits up to n ms for the call to end
//   anything else                   one frame "echo" (see echoFrame)
//
// With ROUTING_TEST_NO_HANDLERS=1 in its environment the plugin serves
// without any handler instead.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "frame/field.h"
#include "frame/frame.h"
#include "observe/grpc_log.h"
#include "observe/logger.h"
#include "process/manage.h"

namespace {

using nlohmann::json;

std::mutex gMu;
int64_t gInstances = 0;
std::string gLastWait;

// Fields: instance (int64), from_ms, to_ms, interval_ms, max_data_points
// (int64), query_type (string); one row.
ombrel::Frame echoFrame(int64_t instance, const ombrel::DataQuery& q) {
  using ombrel::NewField;
  return ombrel::NewFrame(
      "echo", NewField("instance", std::nullopt, std::vector<int64_t>{instance}),
      NewField("from_ms", std::nullopt, std::vector<int64_t>{q.TimeRange.From.UnixMillisFloor()}),
      NewField("to_ms", std::nullopt, std::vector<int64_t>{q.TimeRange.To.UnixMillisFloor()}),
      NewField("interval_ms", std::nullopt,
               std::vector<int64_t>{std::chrono::duration_cast<std::chrono::milliseconds>(q.Interval).count()}),
      NewField("max_data_points", std::nullopt, std::vector<int64_t>{q.MaxDataPoints}),
      NewField("query_type", std::nullopt, std::vector<std::string>{q.QueryType}));
}

class TestInstance final : public ombrel::Instance,
                           public ombrel::QueryDataHandler,
                           public ombrel::CheckHealthHandler {
 public:
  TestInstance(int64_t number, ombrel::DataSourceInstanceSettings settings)
      : number_(number), settings_(std::move(settings)) {}

  ombrel::Result<ombrel::CheckHealthResult> CheckHealth(const ombrel::Context& ctx,
                                                        const ombrel::CheckHealthRequest&) override {
    json forwarded = json::array();
    for (const auto& set : ctx.ForwardedHeaders()) forwarded.push_back(set);
    json msg = {{"instance", number_},
                {"url", settings_.URL},
                {"type", settings_.Type},
                {"updatedMs", settings_.Updated.UnixMillisFloor()},
                {"tenant", ctx.TenantID()},
                {"forwarded", forwarded},
                {"hasDeadline", ctx.Deadline().has_value()}};
    {
      std::lock_guard<std::mutex> lock(gMu);
      msg["lastWait"] = gLastWait;
    }
    return ombrel::CheckHealthResult{ombrel::HealthStatus::Ok, msg.dump(), ""};
  }

  ombrel::Result<ombrel::QueryDataResponse> QueryData(const ombrel::Context& ctx,
                                                      const ombrel::QueryDataRequest& req) override {
    ombrel::QueryDataResponse resp;
    for (const auto& q : req.Queries) {
      json script = json::parse(q.JSON, nullptr, false);
      if (!script.is_object()) script = json::object();
      ombrel::DataResponse& dr = resp.Responses[q.RefID];
      if (script.contains("fail")) return ombrel::Error::New(script["fail"].get<std::string>());
      if (script.contains("waitMs")) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script["waitMs"].get<int>());
        while (!ctx.Done() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
          std::lock_guard<std::mutex> lock(gMu);
          gLastWait = ctx.Done() ? ctx.Err().message() : "finished";
        }
        // A call that ended answers only after the host has surely given up:
        // this side may see the deadline pass a moment before the host does.
        if (ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (script.contains("refused")) {
        dr.Error = ombrel::Error::Wrap("query", ombrel::Error::System(ECONNREFUSED, "connect: connection refused"));
        continue;
      }
      if (script.contains("error")) dr.Error = ombrel::Error::New(script["error"].get<std::string>());
      if (script.contains("status")) dr.Status = ombrel::Status{script["status"].get<int>()};
      if (!script.contains("error") && !script.contains("status")) dr.Frames.push_back(echoFrame(number_, q));
    }
    return resp;
  }

 private:
  int64_t number_;
  ombrel::DataSourceInstanceSettings settings_;
};

ombrel::Result<ombrel::InstancePtr> testFactory(const ombrel::DataSourceInstanceSettings& settings) {
  json conf = json::parse(settings.JSONData, nullptr, false);
  if (conf.is_object() && conf.contains("factoryError")) {
    return ombrel::Error::New(conf["factoryError"].get<std::string>());
  }
  std::lock_guard<std::mutex> lock(gMu);
  return ombrel::InstancePtr(std::make_shared<TestInstance>(++gInstances, settings));
}

}  // namespace

int main() {
  const auto& logger = ombrel::log::Default();
  ombrel::runtime::RouteGrpcLogs();
  const char* none = std::getenv("ROUTING_TEST_NO_HANDLERS");
  ombrel::Error err = (none != nullptr && std::string(none) == "1")
                          ? ombrel::runtime::Manage("corvane-ombrel-datasource", ombrel::runtime::ServeOpts{})
                          : ombrel::datasource::Manage("corvane-ombrel-datasource", testFactory, {});
  if (!err.ok()) {
    logger->Error(err.message());
    return 1;
  }
  return 0;
}

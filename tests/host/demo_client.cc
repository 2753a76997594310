// A small host: starts the plugin the way the dashboard host does, calls the
// process and application services, prints what came back, and shuts it down.
//
//   host_demo PATH_TO_ombrel-datasource
#include <cstdio>
#include <iostream>

#include "proto/backend.grpc.pb.h"
#include "test_host.h"

using namespace ombrel::testhost;

namespace {

// Takes one plugin process through its whole life and prints every step: spawn, handshake,
// channel, health and reflection checks, three application calls, shutdown, exit status and
// captured standard error. The order matters, since the channel is opened only after the handshake
// has arrived and the exit is awaited only after Shutdown. A failure before the channel exists
// ends the run with 1. After that a failed call is just printed, and the result depends on how the
// plugin itself exits.
std::string statusText(const grpc::Status& st) {
  if (st.ok()) return "OK";
  static const char* const kNames[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                                       "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
                                       "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  int code = st.error_code();
  // The table is indexed by the numeric status code, so its order must follow grpc::StatusCode.
  // Code 5 gives NOT_FOUND; a code outside 0 to 16, say 42, is printed as the number.
  std::string name = code >= 0 && code <= 16 ? kNames[code] : std::to_string(code);
  return "gRPC status " + name + " \"" + st.error_message() + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: host_demo PATH_TO_PLUGIN\n";
    return 2;
  }
  PluginProcess plugin;
  std::cout << "starting " << argv[1] << " with " << kCookieKey << "=" << kCookieValue << "\n";
  // Start reports success as an empty string, so any text here is the reason the process could not
  // be started.
  if (std::string err = plugin.Start(argv[1], HostEnvironment()); !err.empty()) {
    std::cerr << err << "\n";
    return 1;
  }
  auto hs = plugin.WaitHandshake();
  if (!hs) {
    std::cerr << "no handshake line; standard error:\n" << plugin.StderrText();
    return 1;
  }
  std::cout << "handshake line:      " << plugin.handshake_line() << "\n";
  auto channel = plugin.Connect();

  std::cout << "health \"\":           " << CheckServing(channel, "") << "\n";
  std::cout << "health \"plugin\":     " << CheckServing(channel, "plugin") << "\n";

  std::string err;
  std::cout << "reflection lists:\n";
  for (const auto& name : ListServices(channel, &err)) std::cout << "  " << name << "\n";
  // Looked at only after the loop, because ListServices fills err while producing the names.
  if (!err.empty()) std::cout << "  (error: " << err << ")\n";

  auto diag = pluginv2::Diagnostics::NewStub(channel);
  {
    pluginv2::CheckHealthRequest req;
    pluginv2::CheckHealthResponse resp;
    // A gRPC client context serves a single call, so each block makes its own.
    auto ctx = ContextWithTimeout();
    grpc::Status st = diag->CheckHealth(ctx.get(), req, &resp);
    // Two results are printed: the status of the call and the verdict inside the response. The
    // request carries no data source settings, so a call that is OK can still report ERROR.
    std::cout << "CheckHealth:         " << statusText(st) << ", status "
              << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()) << ", message \"" << resp.message()
              << "\"\n";
  }
  {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    auto ctx = ContextWithTimeout();
    grpc::Status st = diag->CollectMetrics(ctx.get(), req, &resp);
    std::cout << "CollectMetrics:      " << statusText(st) << ", " << resp.metrics().prometheus().size()
              << " bytes of metrics\n";
    if (!resp.metrics().prometheus().empty()) std::cout << resp.metrics().prometheus() << "\n";
  }
  {
    auto data = pluginv2::Data::NewStub(channel);
    pluginv2::QueryDataRequest req;
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"q({"queryText":"db.demo.find({})"})q");
    pluginv2::QueryDataResponse resp;
    auto ctx = ContextWithTimeout();
    grpc::Status st = data->QueryData(ctx.get(), req, &resp);
    std::cout << "QueryData:           " << statusText(st) << ", " << resp.responses_size() << " responses\n";
  }

  grpc::Status st = Shutdown(channel);
  std::cout << "Shutdown:            " << statusText(st) << "\n";
  auto code = plugin.WaitExit();
  std::cout << "exit status:         " << (code ? std::to_string(*code) : "still running") << "\n";
  std::cout << "standard error (JSON log records):\n" << plugin.StderrText();
  // An empty optional never equals 0, so a plugin that is still running gives 1, just like a
  // nonzero exit.
  return code == 0 ? 0 : 1;
}

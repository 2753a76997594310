// A plugin executable for the end-to-end tests: the real runtime and handshake
// with a diagnostics service whose CheckHealth does what the request's headers
// ask, so that tests can make the process write on its standard streams or
// fail inside a handler:
//   "stdout" / "stderr": written to descriptor 1 / 2 as is;
//   "throw": a std::runtime_error with that text;
//   "panic": a programming error with that text.
#include <unistd.h>

#include <stdexcept>

#include "base/check.h"
#include "observe/grpc_log.h"
#include "rpc/handler_boundary.h"
#include "observe/logger.h"
#include "process/serve.h"

namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

class ScriptedDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    return ombrel::runtime::GuardHandler("CheckHealth", [&] {
      const auto& h = request->headers();
      if (auto it = h.find("stdout"); it != h.end()) writeAll(1, it->second);
      if (auto it = h.find("stderr"); it != h.end()) writeAll(2, it->second);
      if (auto it = h.find("throw"); it != h.end()) throw std::runtime_error(it->second);
      if (auto it = h.find("panic"); it != h.end()) ombrel::Panic(it->second);
      response->set_status(pluginv2::CheckHealthResponse::OK);
      response->set_message("scripted");
      return grpc::Status::OK;
    });
  }
};

}  // namespace

int main() {
  ombrel::log::Default();
  ombrel::runtime::RouteGrpcLogs();
  ombrel::runtime::ServeOpts opts;
  ombrel::Error err = ombrel::runtime::plugins::Serve(std::make_shared<ScriptedDiagnostics>(), nullptr, nullptr,
                                                      nullptr, ombrel::runtime::NewSDKServerFactory(opts));
  return err.ok() ? 0 : 1;
}

// Start-up cost of the plugin against a yardstick: a minimal Go gRPC server
// (tests/startup/go_server: a Unix-socket listener, the health service, one
// handshake line) built by scripts/setup.d/40-startup-go-server.sh.
//
// Each round starts both executables, one after the other in alternating
// order, and measures the wall time from spawning the process to reading its
// handshake line, the way the host waits for it. Both are then asked for
// their health over the announced socket (not timed) and killed. The report
// gives each one's median, the ratio ombrel / Go (below 1 means the plugin is
// ready first), without and with PLUGIN_CLIENT_CERT (automatic mutual TLS),
// the executable's size and each process's resident memory once idle.
//
// Rounds: 41, or OMBREL_STARTUP_ROUNDS; 5 when run with scripts/bench.sh
// --quick (any --benchmark_* argument). The plugin is the one this build made
// unless OMBREL_PLUGIN_EXE names another; the Go server is
// $OMBREL_TOOLS/bin/ombrel-startup-go-server (~/.cache/ombrel by default).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::testhost::PluginProcess;

struct Run {
  double ms = 0;
  long rssKiB = 0;
  std::string error;
};

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One start: spawn, handshake line (timed), health over the socket, and,
// when asked, the resident memory after a quiet moment; then kill.
Run startOnce(const std::string& exe, const std::map<std::string, std::string>& env,
              const ombrel::testhost::ClientIdentity* identity, bool measureMemory) {
  Run run;
  PluginProcess process;
  Clock::time_point t0 = Clock::now();
  if (std::string err = process.Start(exe, env); !err.empty()) {
    run.error = exe + ": " + err;
    return run;
  }
  auto handshake = process.WaitHandshake(std::chrono::milliseconds(10000));
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!handshake) {
    run.error = exe + ": no handshake line: " + process.StderrText();
    return run;
  }
  auto channel = identity != nullptr ? process.ConnectTls(identity) : process.Connect();
  if (std::string health = ombrel::testhost::CheckServing(channel, ""); health != "SERVING") {
    run.error = exe + ": health " + health;
    return run;
  }
  if (measureMemory) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.rssKiB = residentKiB(process.pid());
  }
  process.Signal(SIGKILL);
  process.WaitExit();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 41;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_", 0) == 0) rounds = 5;
  }
  if (const char* r = std::getenv("OMBREL_STARTUP_ROUNDS")) rounds = std::max(1, std::atoi(r));

  const char* toolsEnv = std::getenv("OMBREL_TOOLS");
  const char* home = std::getenv("HOME");
  std::string tools = toolsEnv ? toolsEnv : std::string(home ? home : "/root") + "/.cache/ombrel";
  const std::string goServer = tools + "/bin/ombrel-startup-go-server";
  const std::string plugin = OMBREL_PLUGIN_EXE;
  if (::access(goServer.c_str(), X_OK) != 0) {
    std::printf("startup: skipped, no %s (scripts/setup.sh builds it)\n", goServer.c_str());
    return 0;
  }

  ombrel::testhost::ClientIdentity identity = ombrel::testhost::ClientIdentity::Generate();
  if (!identity.error.empty()) {
    std::fprintf(stderr, "startup: client certificate: %s\n", identity.error.c_str());
    return 1;
  }
  struct stat st {};
  ::stat(plugin.c_str(), &st);
  std::printf("startup: %s (%.1f MiB) against %s, %d alternating rounds\n", plugin.c_str(),
              static_cast<double>(st.st_size) / (1024 * 1024), goServer.c_str(), rounds);
  std::printf("%-22s %12s %12s %8s %14s %12s\n", "start to handshake", "ombrel ms", "go ms", "ratio",
              "ombrel idle", "go idle");

  for (bool withCert : {false, true}) {
    auto env = ombrel::testhost::HostEnvironment();
    if (withCert) env["PLUGIN_CLIENT_CERT"] = identity.cert_pem;
    const ombrel::testhost::ClientIdentity* id = withCert ? &identity : nullptr;
    std::vector<double> ours, theirs;
    long oursRss = 0, theirsRss = 0;
    for (int round = 0; round < rounds; ++round) {
      bool memory = round == 0;
      Run a, b;
      if (round % 2 == 0) {
        a = startOnce(plugin, env, id, memory);
        b = startOnce(goServer, env, id, memory);
      } else {
        b = startOnce(goServer, env, id, memory);
        a = startOnce(plugin, env, id, memory);
      }
      for (const Run* r : {&a, &b}) {
        if (!r->error.empty()) {
          std::fprintf(stderr, "startup: %s\n", r->error.c_str());
          return 1;
        }
      }
      ours.push_back(a.ms);
      theirs.push_back(b.ms);
      if (memory) {
        oursRss = a.rssKiB;
        theirsRss = b.rssKiB;
      }
    }
    double m1 = median(ours), m2 = median(theirs);
    std::printf("%-22s %12.2f %12.2f %8.2f %10.1f MiB %8.1f MiB\n", withCert ? "with client cert" : "without client cert",
                m1, m2, m1 / m2, oursRss / 1024.0, theirsRss / 1024.0);
  }
  return 0;
}

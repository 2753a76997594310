// Start-to-handshake time of the plugin executable: from spawning the process
// with the host's environment to reading its handshake line. Each iteration
// also shuts the plugin down (not timed).
#include <benchmark/benchmark.h>

#include "test_host.h"

namespace {

void BM_StartToHandshake(benchmark::State& state) {
  for (auto _ : state) {
    ombrel::testhost::PluginProcess plugin;
    if (std::string err = plugin.Start(OMBREL_PLUGIN_EXE, ombrel::testhost::HostEnvironment()); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    if (!plugin.WaitHandshake()) {
      state.SkipWithError("no handshake line");
      return;
    }
    state.PauseTiming();
    ombrel::testhost::Shutdown(plugin.Connect());
    plugin.WaitExit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Standalone mode: the plugin run by hand or under a debugger.
//
// Started with -standalone (usually with -debug, or as a debugger build), the
// plugin serves the pluginv2 services on a TCP address of its own and records
// that address and its process id in "standalone.txt" and "pid.txt" beside
// its plugin.json. A copy the host starts later finds both files, sees that
// the recorded process lives, and only prints a handshake line pointing the
// host at that address (the locator) instead of serving.
//
//   GetInfo(pluginId)                 flags, executable, plugin directory,
//                                     address and recorded process id
//   GracefulStandaloneServe(info, ..) the debug server; SIGINT/SIGTERM end it
//   RunDummyPluginLocator(address)    the host-started copy's only job
//   FindAndKillCurrentPlugin(dir)     ends other running copies
//
// A development build counts as a debugger build (with -standalone) when its
// file name begins with "__debug_bin", when it lies under a ".vscode/___..."
// directory (the place a launch configuration can build into), or with -debug.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "process/serve.h"

namespace ombrel::runtime {

struct StandaloneInfo {
  std::string Address;  // empty when none
  int PID = 0;          // 0 when none
  bool Standalone = false;
  std::string Dir;  // the plugin directory
  bool Debugger = false;
};

// The process's command line, given by main before anything reads the flags.
void SetCommandLine(int argc, char** argv);

// The command-line flags.
struct Flags {
  bool standalone = false;
  bool debug = false;
};

// The outcome of parsing the flags: kOk, kHelp (-h or -help: the usage was
// asked for) or kError (the usage follows the error line). text holds what
// is to be printed on standard error.
struct FlagParse {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  Flags flags;
  std::string text;
};

// Parses args (after the program name) the usual way of single-dash flags:
// "-standalone", "--standalone", "-standalone=false"; "--" or the first
// argument that is not a flag ends the flags. program names the usage.
FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args);

// Reads the flags (an unknown flag prints the usage on standard error and
// ends the process with status 2; -h prints it and ends with 0) and works out
// where this copy stands.
Result<StandaloneInfo> GetInfo(std::string_view pluginId);

// "CV_PLUGIN_GRPC_ADDRESS_" + pluginId in upper case, "-" as "_".
std::string AddressVariable(std::string_view pluginId);

// True when pid names a process this one may signal.
bool CheckPIDIsRunning(int pid);

// Prints "1|2|tcp|ADDRESS|grpc", then "[TIME] using address: ADDRESS" every
// 10 seconds. Never returns.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

// Serves the services of opts on info.Address until SIGINT or SIGTERM; in
// debugger mode writes the two files first and removes them at the end.
Error GracefulStandaloneServe(const StandaloneInfo& info, const ServeOpts& opts);

// The address the standalone server listens on: one without a host part
// (":PORT") is served on the loopback interface only.
std::string ListenAddress(const std::string& address);

// The executable named by dir's plugin.json (or by dir/datasource/plugin.json,
// as "../NAME").
Result<std::string> PluginExecutable(const std::string& dir);

// The ids of the other running processes of this user whose executable file
// is named name.
std::vector<int> ProcessesOfExecutable(const std::string& name);

// Kills (SIGKILL) the other running copies of the executable named by dir's
// plugin.json. Only prints what went wrong; never fails its caller.
void FindAndKillCurrentPlugin(const std::string& dir);

}  // namespace ombrel::runtime

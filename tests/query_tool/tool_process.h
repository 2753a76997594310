// Runs ombrel-query as a person or a script does: its standard output and
// standard error on pipes or on a pseudo-terminal (a session of its own whose
// controlling terminal that is, so that a typed Ctrl-C reaches it as the
// terminal's interrupt), with an environment of the test's choosing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::querytooltest {

struct RunOptions {
  // Standard output and/or standard error on the pseudo-terminal (standard
  // input too, when either is); the rest on pipes.
  bool tty_out = false;
  bool tty_err = false;
  unsigned short columns = 100;
  // The complete environment.
  std::map<std::string, std::string> env;
  // Written to standard input (a pipe) when no terminal is used.
  std::string input;
};

class ToolProcess {
 public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Kills the process if it still runs.
  ~ToolProcess();

  // Empty on success, else why it could not start.
  std::string Start(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options);
  // Types keys on the terminal.
  void Type(const std::string& keys);
  // The exit status (128 + signal), or nullopt when it has not ended in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // What reached each destination so far; the terminal's "\r\n" as "\n".
  std::string Out();
  std::string Err();
  std::string Terminal();
  // Waits until the terminal shows needle.
  bool WaitForTerminal(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  void readLoop(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int master_ = -1;
  std::mutex mu_;
  std::string out_, err_, terminal_;
  std::vector<std::thread> readers_;
};

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string terminal;
};

// Runs the tool to its end (at most two minutes).
ToolResult RunTool(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace ombrel::querytooltest

// Child processes of the tests: started with their output in a log file, killed
// by the kernel if the test process dies first, stopped with SIGTERM (then
// SIGKILL after 10 seconds).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace ombrel::testmongo {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts args[0] with args, in workdir, standard output and error appended to log_path.
  Error Start(const std::vector<std::string>& args, const std::string& workdir, const std::string& log_path);
  // True while the process runs (reaps it when it has exited).
  bool Running();
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until a TCP connection to 127.0.0.1:port succeeds or timeout passes.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

std::string ReadWholeFile(const std::string& path);

}  // namespace ombrel::testmongo

// Terminal matters of ombrel-query: is a stream a terminal and how wide,
// a prompt that does not echo, a progress line on standard error, and
// Ctrl-C turned into a request to cancel rather than an abrupt end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace ombrel::querytool {

bool IsTerminal(int fd);
// The width of the terminal on fd in columns, 0 when unknown.
size_t TerminalColumns(int fd);

// Interrupts: SIGINT, SIGTERM and SIGHUP are blocked in every thread (so the
// threads gRPC starts later inherit that) and taken by one thread of ours,
// which counts them and calls the handler. Start before any other thread.
class Interrupts {
 public:
  static Interrupts& Get();
  void Start();
  // The handler runs on the signal thread (count: 1 for the first signal).
  void SetHandler(std::function<void(int count)> handler);
  int count() const { return count_.load(); }
  // The signal mask every child process should start with (empty).
  static void ResetInChild();

 private:
  Interrupts() = default;
  std::mutex mu_;
  std::function<void(int)> handler_;
  std::atomic<int> count_{0};
  bool started_ = false;
};

// Prints prompt on the terminal and reads one line from it without echo.
// Errors: no terminal, end of input, an interrupt.
Result<std::string> ReadSecret(const std::string& prompt);

// A spinner with the elapsed time, on standard error when it is a terminal:
// "| running 2 queries  1.4s", redrawn every 100 ms after the first 300 ms,
// and wiped when the work is done.
class Progress {
 public:
  // enabled false: the object does nothing.
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Start(std::string what);
  void Stop();

 private:
  void loop(std::string what, std::chrono::steady_clock::time_point start);

  bool enabled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

}  // namespace ombrel::querytool

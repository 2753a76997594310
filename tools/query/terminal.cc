/*
 * Asks the system about terminals, turns signals into a count and a callback, reads a secret
 * without echo, and draws a progress line. Interrupts blocks its signals and collects them on a
 * thread of its own, so nothing else in the process is broken off by them. ReadSecret therefore
 * learns of an interrupt by watching the count. Progress runs one thread between Start and Stop,
 * and its flags are guarded by mu_ while that thread lives.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ombrel::querytool {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

size_t TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// Start blocks this set and waits on the same one: sigwait needs its signals blocked, or their
// default action could still end the process.
sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Interrupts& Interrupts::Get() {
  // The detached signal thread goes on using this object, so it must not be destroyed at exit.
  static Interrupts* interrupts = new Interrupts();  // lives as long as the process
  return *interrupts;
}

void Interrupts::Start() {
  if (started_) return;
  started_ = true;
  sigset_t set = TakenSignals();
  // Must come before the thread is created, since a new thread inherits the mask of its creator.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      const int n = ++count_;
      std::function<void(int)> handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Copied out so that the handler runs without the lock and may call SetHandler itself. A
        // handler just replaced can still run once more.
        handler = handler_;
      }
      if (handler) handler(n);
    }
  }).detach();
}

void Interrupts::SetHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void Interrupts::ResetInChild() {
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask survives both fork and exec, so without this a child would not react to Ctrl-C.
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<std::string> ReadSecret(const std::string& prompt) {
  // Opens the controlling terminal itself, so the prompt works even when standard input or output
  // is redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::New("no terminal to ask on");
  termios saved{};
  const bool haveTermios = ::tcgetattr(fd, &saved) == 0;
  if (haveTermios) {
    termios quiet = saved;
    // ECHONL goes too, since it echoes the line feed even with ECHO off. ICANON keeps the
    // terminal's own line editing.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  Error err;
  // Only interrupts that arrive from now on end the prompt.
  const int interruptsBefore = Interrupts::Get().count();
  for (;;) {
    if (Interrupts::Get().count() != interruptsBefore) {
      err = Error::New("interrupted");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The signal thread takes the signals, so they do not wake this poll. The 100 ms limit brings
    // the loop back to look at the count.
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input is an error even after some characters were typed.
    if (n <= 0) {
      err = Error::New("no password given");
      break;
    }
    if (c == '\n' || c == '\r') break;
    line += c;
  }
  if (haveTermios) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (!err.ok()) return err;
  return line;
}

void Progress::Start(std::string what) {
  if (!enabled_) return;
  // Joins an earlier thread first, as assigning to a std::thread that is still joinable ends the
  // program. It must run before the lock below, because Stop takes mu_ too.
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = false;
  thread_ = std::thread(&Progress::loop, this, std::move(what), std::chrono::steady_clock::now());
}

void Progress::Stop() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread is joined by now, so drawn_ needs no lock.
  if (drawn_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

void Progress::loop(std::string what, std::chrono::steady_clock::time_point start) {
  static const char kSpinner[] = "|/-\\";
  std::unique_lock<std::mutex> lock(mu_);
  // Work done within 300 ms draws nothing. The lock is given up only while waiting, so Stop sets
  // its flag between two drawings and never during one.
  if (cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return stop_; })) return;
  for (int tick = 0; !stop_; ++tick) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r\x1b[K%c %s  %.1fs", kSpinner[tick % 4], what.c_str(), elapsed);
    std::fflush(stderr);
    drawn_ = true;
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; });
  }
}

}  // namespace ombrel::querytool

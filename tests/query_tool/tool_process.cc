/*
 * Launches an executable with its streams on pipes or a pseudo-terminal, gathers its output on
 * background threads and reports how it ended. Start forks and then creates one reader thread per
 * stream; the readers append to strings guarded by mu_, which the getters copy, so output can be
 * inspected while the child runs. Wait reaps the child and joins the readers, so the piped text is
 * complete once it returns a status. RunTool chains these steps for callers that need no
 * interaction.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel::querytooltest {
namespace {

std::string Normalized(std::string s) {
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

}  // namespace

ToolProcess::~ToolProcess() {
  // Without a successful fork pid_ stays -1, and kill(-1) would signal every process the caller
  // may signal.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(10000));
  }
  if (master_ >= 0) ::close(master_);
  for (auto& t : readers_) {
    // Wait may already have joined these threads, hence the joinable check; destroying a thread
    // that is still joinable would terminate the program.
    if (t.joinable()) t.join();
  }
}

std::string ToolProcess::Start(const std::string& exe, const std::vector<std::string>& args,
                               const RunOptions& options) {
  const bool tty = options.tty_out || options.tty_err;
  std::string slaveName;
  if (tty) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return "pseudo-terminal";
    slaveName = ::ptsname(master_);
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = options.columns;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  int out[2], err[2], in[2];
  // Close-on-exec drops the child's original pipe ends at execve, while the dup2 copies stay open.
  // A leftover copy of in[1] would keep the child from seeing end of input.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return "pipe";

  std::vector<std::string> argvStrings{exe};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers borrow from argvStrings, so it must not grow or go away before execve.
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) return "fork";
  if (pid_ == 0) {
    if (tty) {
      // A new session: the terminal opened next becomes its controlling
      // terminal, and this process its foreground group.
      ::setsid();
      const int slave = ::open(slaveName.c_str(), O_RDWR);
      // Failures after the fork can't reach Start's return value; they show up as exit status 126
      // here, or 127 when execve fails.
      if (slave < 0) ::_exit(126);
      ::dup2(slave, 0);
      if (options.tty_out) ::dup2(slave, 1);
      if (options.tty_err) ::dup2(slave, 2);
      // If the open itself returned 0, 1 or 2, closing it would close a standard stream.
      if (slave > 2) ::close(slave);
    } else {
      ::dup2(in[0], 0);
    }
    if (!options.tty_out) ::dup2(out[1], 1);
    if (!options.tty_err) ::dup2(err[1], 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (!tty && !options.input.empty()) (void)!::write(in[1], options.input.data(), options.input.size());
  ::close(in[1]);
  // Wait relies on this order: output, error, then the optional terminal reader.
  readers_.emplace_back([this, fd = out[0]] { readLoop(fd, &out_); });
  readers_.emplace_back([this, fd = err[0]] { readLoop(fd, &err_); });
  if (tty) {
    // readLoop closes the descriptor it is given, so it gets a duplicate and master_ stays usable
    // for Type.
    const int dupMaster = ::dup(master_);
    readers_.emplace_back([this, dupMaster] { readLoop(dupMaster, &terminal_); });
  }
  return "";
}

void ToolProcess::readLoop(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a terminal reads EIO once its last user is gone
    // Locked only for the append; holding mu_ across the blocking read would stall the getters.
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void ToolProcess::Type(const std::string& keys) {
  if (master_ >= 0) (void)!::write(master_, keys.data(), keys.size());
}

std::optional<int> ToolProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child ended by SIGINT (2) gives 130.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The readers end with the streams; a terminal's reader with its master.
      for (size_t k = 0; k < 2 && k < readers_.size(); ++k) readers_[k].join();
      if (readers_.size() > 2) {
        // Let the terminal's last output arrive, then stop its reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(master_);
        master_ = -1;
        readers_[2].join();
      }
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ToolProcess::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ToolProcess::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string ToolProcess::Terminal() {
  std::lock_guard<std::mutex> lock(mu_);
  return Normalized(terminal_);
}

bool ToolProcess::WaitForTerminal(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything since the start, so text shown earlier matches at once.
  while (Terminal().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ToolResult RunTool(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
  ToolProcess p;
  ToolResult r;
  if (std::string err = p.Start(exe, args, options); !err.empty()) {
    r.err = "could not start: " + err;
    return r;
  }
  // On a timeout the status is -1, the output so far is returned, and p's destructor kills the
  // child.
  r.status = p.Wait(std::chrono::milliseconds(120000)).value_or(-1);
  r.out = p.Out();
  r.err = p.Err();
  r.terminal = p.Terminal();
  return r;
}

}  // namespace ombrel::querytooltest

/*
 * Works out how this copy of the plugin was started, and serves on a TCP address until a signal
 * ends it. SetCommandLine comes first, because GetInfo parses the stored arguments and derives the
 * directory, then the address, then the recorded pid from them. GracefulStandaloneServe installs a
 * SignalCatcher, writes the two files in a debugger run, ends other copies, starts the server and
 * blocks in Wait. The signal handler reaches that wait only through g_signalPipe. On the way out a
 * debugger run removes its files and ends other copies again, using PluginExecutable for the name
 * and ProcessesOfExecutable for the ids.
 */
#include "process/standalone.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json_text.h"
#include "base/strings.h"
#include "observe/grpc_log.h"
#include "rpc/grpc_metrics.h"
#include "observe/logger.h"
#include "process/plugin_servers.h"

namespace ombrel::runtime {
namespace {

// GetInfo reads these two files and GracefulStandaloneServe writes them, both relative to
// StandaloneInfo::Dir, so copies built with different names would not find each other.
constexpr const char* kAddressFile = "standalone.txt";
constexpr const char* kPidFile = "pid.txt";

// The command line given by main.
std::string& programName() {
  // Built on first use, so the default name is there even when SetCommandLine has not run or was
  // given no argv[0].
  static std::string name = "ombrel-datasource";
  return name;
}
std::vector<std::string>& programArgs() {
  static std::vector<std::string> args;
  return args;
}

std::string usage(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  text += "  -debug\n    \trun in debug mode\n";
  text += "  -standalone\n    \tshould this run standalone\n";
  return text;
}

// The boolean spellings the flag syntax accepts.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// The slash is dropped except for the root: "/a/b" gives "/a", "/a" gives "/", and a bare "a"
// gives ".".
std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins path elements and cleans the result lexically ("a/b/../c" is "a/c").
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Remembered before the split, because getline drops the leading slash along with the other
  // separators.
  bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> kept;
  std::stringstream in(joined);
  std::string element;
  while (std::getline(in, element, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." removes the element before it, unless that is itself a kept "..". For example
      // "/opt/p/dist/../dist/plugin.json" keeps opt, p, dist, loses dist again, and ends as
      // "/opt/p/dist/plugin.json".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start, so "../a" stays as it is; above the root
        // there is nothing, so "/../a" becomes "/a".
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// stat follows symbolic links and accepts a directory as well as a file. Whatever makes it fail,
// not just absence, reads as "does not exist".
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::System(errno, std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink writes no terminating zero; its return value is the length, and the rest of the
  // buffer is padding to cut off.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Whether the executable path marks a debugger build (see the header).
bool debuggerBuild(const std::string& exe) {
  // rfind with position 0 can match only at the start, so this is a prefix test: "__debug_bin123"
  // passes and "my__debug_bin" does not.
  if (baseName(exe).rfind("__debug_bin", 0) == 0) return true;
  return exe.find("/.vscode/___") != std::string::npos;
}

Result<std::string> workingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return Error::System(errno, std::string("getwd: ") + std::strerror(errno));
  }
  // getcwd ends the path with a zero but does not report its length, so strlen finds where the
  // padding begins.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Binding to port 0 makes the kernel pick an unused loopback port, and getsockname reads back
// which one. The result has no host part, such as ":43817"; ListenAddress later adds "localhost".
Result<std::string> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System(errno, std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::System(err, std::string("listen tcp localhost:0: ") + std::strerror(err));
  }
  ::close(fd);
  return ":" + std::to_string(ntohs(addr.sin_port));
}

// The trimmed content of path; empty when it does not exist.
Result<std::string> readTrimmed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file and a blank one both give an empty string. GetInfo relies on this: no address
    // file means an empty address, and no pid file leaves PID at 0.
    if (errno == ENOENT) return std::string();
    return Error::System(errno, "open " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::System(err, "read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(TrimSpace(content, " \t\r\n\v\f"));
}

// Writes content to path, readable and writable by the owner only.
Error writePrivate(const std::string& path, const std::string& content) {
  // O_NOFOLLOW makes the open fail when path is a symbolic link, so the content does not land in
  // the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::System(errno, "open " + path + ": " + std::strerror(errno));
  // An existing file keeps its mode through O_CREAT.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::System(errno, "chmod " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until the whole content
  // is out. A failed fchmod skips the loop, and nothing is written.
  while (err.ok() && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::System(errno, "write " + path + ": " + std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // before it, so the first cause survives.
  if (::close(fd) != 0 && err.ok()) err = Error::System(errno, "close " + path + ": " + std::strerror(errno));
  return err;
}

// Removes path; a missing file is not an error.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return Error::System(errno, "remove " + path + ": " + std::strerror(errno));
}

std::string quoted(const std::string& text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and this text comes from a file that can hold arbitrary bytes.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses a decimal process id the way the pid file is read.
Result<int> parsePid(const std::string& text) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading white space and returns 0 when it finds no digits, so the first
  // characters are checked separately. "12" and "-5" pass, while "", "+" and " 12" do not; "12x"
  // passes here but fails below, as end stops at the x.
  bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                  ((text[0] == '-' || text[0] == '+') && text.size() > 1 &&
                                   std::isdigit(static_cast<unsigned char>(text[1]))));
  if (!digits || end != text.c_str() + text.size()) {
    return Error::New("parsing " + quoted(text) + ": invalid syntax");
  }
  // A long long holds more than an int: "3000000000" parses without ERANGE but exceeds INT32_MAX,
  // and is refused here rather than cut down by the cast.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    return Error::New("parsing " + quoted(text) + ": value out of range");
  }
  return static_cast<int>(v);
}

// The local time as "2024-05-01 13:02:03" (with dateSep '-') or the plain
// log prefix "2024/05/01 13:02:03" (with '/').
std::string localTime(char dateSep) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so May 2024 arrives as 124 and 4.
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, dateSep, tm.tm_mon + 1, dateSep,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A plain-text line on standard error, time-stamped.
void plainLog(const std::string& text) {
  std::string line = localTime('/') + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is fully buffered when it is a pipe. Without the flush the locator's handshake
  // line would stay in the buffer while it sleeps.
  std::fflush(stdout);
}

// The "executable" member of the plugin.json at path.
Result<std::string> readExecutableMember(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::System(errno, "open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // The depth check runs on the raw text, before the parser builds the document from it.
  if (Error err = json::CheckJSONDepth(text); !err.ok()) return err;
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an Error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error::New("read " + path + ": not valid JSON");
  if (!doc.is_object()) return Error::New("plugin.json is missing: executable");
  auto it = doc.find("executable");
  // An empty string counts as missing, like a member of another type. PluginExecutable then goes
  // on to the nested manifest.
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Error::New("plugin.json is missing: executable");
  }
  return it->get<std::string>();
}

// Signals caught while the standalone server runs, written to a pipe.
int g_signalPipe = -1;

// Runs in the middle of whatever code the signal interrupted, so it only calls write, which is
// async-signal-safe, and restores the errno that code may be about to read. The signal number is
// the message: SIGINT arrives as byte 2 and SIGTERM as 15.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signalPipe >= 0) (void)!::write(g_signalPipe, &b, 1);
  errno = saved;
}

// Holds the handlers for SIGINT and SIGTERM from construction to destruction and puts the previous
// ones back. Only one may exist at a time, since each would overwrite g_signalPipe. Check ok()
// before Wait.
class SignalCatcher {
 public:
  SignalCatcher() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      // With both ends at -1, ok() is false and the destructor does nothing, as no handler was
      // installed.
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Set before the handlers go in, so that the first signal already finds the pipe.
    g_signalPipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume on their own instead of failing with
    // EINTR in code that does not expect it.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalCatcher() {
    // The reverse of the constructor: the old handlers return first, then the pipe is forgotten
    // and closed, so onSignal does not write to a descriptor number that is closed or reused.
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    g_signalPipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // A copy would restore the handlers and close the same descriptors a second time.
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  // Blocks until a caught signal arrives; returns its number.
  int Wait() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error; 0 is not the number of a signal.
      return 0;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

void SetCommandLine(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) programName() = argv[0];
  // With argc 0 both ends of the range are argv, which leaves the arguments empty.
  programArgs().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  FlagParse result;
  // Flags set before the bad argument stay in the result: "-standalone --nope=1" gives kError with
  // standalone still true.
  auto fail = [&](const std::string& line) {
    result.outcome = FlagParse::kError;
    result.text = line + "\n" + usage(program);
    return result;
  };
  for (const std::string& s : args) {
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is not a flag
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // The first "=" splits name from value, so "standalone=F" becomes "standalone" and "F". An
    // empty value still counts as given: "-debug=" fails in parseBool instead of meaning true.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool* target = nullptr;
    if (name == "standalone") target = &result.flags.standalone;
    if (name == "debug") target = &result.flags.debug;
    if (target == nullptr) {
      // Looked at only after the defined flags did not match; a value, as in "-help=x", is
      // ignored.
      if (name == "help" || name == "h") {
        result.outcome = FlagParse::kHelp;
        result.text = usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bare flag means true, and the next argument is not taken as its value: in "-debug false",
    // debug becomes true and "false" ends the flags.
    if (!value) {
      *target = true;
      continue;
    }
    std::optional<bool> b = parseBool(*value);
    if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
    *target = *b;
  }
  return result;
}

std::string AddressVariable(std::string_view pluginId) {
  std::string name = "CV_PLUGIN_GRPC_ADDRESS_";
  // Only ASCII letters are raised, whatever the locale; digits and other characters pass
  // unchanged, so "ab-1" ends the name with "AB_1".
  for (char c : pluginId) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

// The address has three sources, tried in order: a free port for a debugger run, the plugin's
// environment variable, and the address file. Only a debugger run searches for plugin.json;
// otherwise Dir is the executable's own directory.
Result<StandaloneInfo> GetInfo(std::string_view pluginId) {
  FlagParse flags = ParseFlags(programName(), programArgs());
  if (flags.outcome != FlagParse::kOk) {
    std::fwrite(flags.text.data(), 1, flags.text.size(), stderr);
    std::fflush(stderr);
    std::exit(flags.outcome == FlagParse::kHelp ? 0 : 2);
  }

  StandaloneInfo info;
  info.Standalone = flags.flags.standalone;
  OMBREL_ASSIGN_OR_RETURN(std::string exe, executablePath());
  std::string exeDir = dirName(exe);
  // Without -standalone, neither -debug nor a debugger build's name has an effect here.
  info.Debugger = info.Standalone && (debuggerBuild(exe) || flags.flags.debug);

  if (info.Debugger) {
    OMBREL_ASSIGN_OR_RETURN(std::string wd, workingDirectory());
    // Started in "/src/p/pkg", the search uses "/src/p", and so looks at "/src/p/dist/plugin.json"
    // and "/src/p/plugin.json".
    if (baseName(wd) == "pkg") wd = dirName(wd);
    const std::vector<std::string> places = {
        joinPath({exeDir, "plugin.json"}),
        joinPath({exeDir, "..", "dist", "plugin.json"}),
        joinPath({wd, "dist", "plugin.json"}),
        joinPath({wd, "plugin.json"}),
    };
    // The first hit wins, so a manifest beside the executable comes before those under the working
    // directory.
    for (const std::string& place : places) {
      if (fileExists(place)) {
        info.Dir = dirName(place);
        break;
      }
    }
    if (info.Dir.empty()) {
      std::string list;
      for (const std::string& place : places) list += (list.empty() ? "" : " ") + place;
      return Error::New("can not find plugin.json in: [" + list + "]");
    }
  } else {
    info.Dir = exeDir;
  }

  if (info.Debugger) {
    Result<std::string> port = freePort();
    if (!port.ok()) return Error::Wrap("get free port", port.error());
    info.Address = *port;
  } else if (const char* v = std::getenv(AddressVariable(pluginId).c_str()); v != nullptr) {
    // A variable that is set but empty is still taken, giving an empty address, and the file is
    // not read.
    info.Address = v;
  } else {
    Result<std::string> address = readTrimmed(joinPath({info.Dir, kAddressFile}));
    if (!address.ok()) return Error::Wrap("read standalone file", address.error());
    info.Address = *address;
  }

  // Read in every mode, after Dir is final. The number is only reported; whether that process
  // lives is for CheckPIDIsRunning to say.
  Result<std::string> pidText = readTrimmed(joinPath({info.Dir, kPidFile}));
  if (!pidText.ok()) return Error::Wrap("read pid file", pidText.error());
  if (!pidText->empty()) {
    Result<int> pid = parsePid(*pidText);
    if (!pid.ok()) return Error::Wrap("could not parse pid", pid.error());
    info.PID = *pid;
  }
  return info;
}

bool CheckPIDIsRunning(int pid) {
  // 0 and negative ids name process groups, not a process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled. One
  // that exists but is refused with EPERM therefore also gives false.
  return ::kill(pid, 0) == 0;
}

void RunDummyPluginLocator(const std::string& address) {
  // The handshake is printed before anything else here. The address goes in as recorded: ":43817"
  // gives "1|2|tcp|:43817|grpc", without the host ListenAddress would add.
  printOut("1|2|tcp|" + address + "|grpc\n");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    printOut("[" + localTime('-') + "] using address: " + address + "\n");
  }
}

std::string ListenAddress(const std::string& address) {
  if (!address.empty() && address[0] == ':') return "localhost" + address;
  return address;
}

Error GracefulStandaloneServe(const StandaloneInfo& info, const ServeOpts& opts) {
  if (info.Address.empty()) return Error::New("standalone address must be specified");
  const auto& logger = log::Default();
  const std::string addressFile = joinPath({info.Dir, kAddressFile});
  const std::string pidFile = joinPath({info.Dir, kPidFile});

  // The clean-up of a debugger run, once its files exist.
  bool cleanUp = false;
  // Hands result back unchanged. Failures to remove a file are only logged, so they do not hide
  // why the server ended.
  auto finish = [&](Error result) {
    if (!cleanUp) return result;
    logger->Info("Cleaning up standalone address and pid files");
    if (Error err = removeFile(addressFile); !err.ok()) {
      logger->Error("Error while cleaning up standalone address file", {"error", err});
    }
    if (Error err = removeFile(pidFile); !err.ok()) {
      logger->Error("Error while cleaning up standalone pid file", {"error", err});
    }
    FindAndKillCurrentPlugin(info.Dir);
    return result;
  };

  // Signals are caught from before the files are written and anything is
  // logged, so that none ends the process without the clean-up; one that
  // arrives before the server listens waits in the pipe.
  std::optional<SignalCatcher> signals;
  // Held in an optional so that it can be dropped before finish runs, ahead of the end of this
  // function.
  signals.emplace();
  if (!signals->ok()) return Error::System(errno, std::string("signal pipe: ") + std::strerror(errno));

  if (info.Debugger) {
    logger->Info("Creating standalone address and pid files");
    if (Error err = writePrivate(addressFile, info.Address); !err.ok()) {
      return Error::Wrap("create standalone address file", err);
    }
    if (Error err = writePrivate(pidFile, std::to_string(::getpid())); !err.ok()) {
      // The address file stays behind without a pid: no copy takes it for a
      // live server.
      return Error::Wrap("create standalone pid file", err);
    }
    cleanUp = true;
    // Both files are in place by now, so a copy started after this kill finds them.
    FindAndKillCurrentPlugin(info.Dir);
  }

  RouteGrpcLogs();
  EnableHandlingTimeHistogram();
  // The builder keeps plain pointers to the services. They are declared before the server, and so
  // are destroyed after it.
  PluginServers servers = NewPluginServers(opts);
  std::unique_ptr<ServerBuild> build = NewSDKServerFactory(opts)({});
  std::vector<std::string> capabilities = {"diagnostics"};
  build->builder.RegisterService(servers.diagnostics.get());
  if (servers.resource) {
    build->builder.RegisterService(servers.resource.get());
    capabilities.push_back("resources");
  }
  if (servers.data) {
    build->builder.RegisterService(servers.data.get());
    capabilities.push_back("data");
  }
  if (servers.stream) {
    build->builder.RegisterService(servers.stream.get());
    capabilities.push_back("stream");
  }
  logger->Debug("Standalone plugin server", {"capabilities", capabilities});

  // BuildAndStart fills this in. It stays 0 when the address could not be bound, which is why port
  // is checked along with the server pointer.
  int port = 0;
  build->builder.AddListeningPort(ListenAddress(info.Address), grpc::InsecureServerCredentials(), &port);
  build->InstallInterceptors();
  std::unique_ptr<grpc::Server> server = build->builder.BuildAndStart();
  if (!server || port == 0) {
    signals.reset();
    return finish(Error::New("listen tcp " + info.Address + ": the address can not be bound"));
  }

  // The server serves on its own threads until it is shut down; only a
  // signal does that here.
  signals->Wait();
  // With a deadline of now, calls still running are cancelled instead of being given time to
  // finish; Wait then returns once the shutdown is complete.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  logger->Debug("Plugin server exited");
  // The old handlers return before the clean-up, so a further SIGINT or SIGTERM acts as it did
  // before this call, rather than going into a pipe nobody reads.
  signals.reset();
  return finish(Error());
}

Result<std::string> PluginExecutable(const std::string& dir) {
  Result<std::string> first = readExecutableMember(joinPath({dir, "plugin.json"}));
  if (first.ok()) return first;
  Result<std::string> nested = readExecutableMember(joinPath({dir, "datasource", "plugin.json"}));
  // When both manifests fail, the error of the root one is reported, as that is where the member
  // is expected first.
  if (!nested.ok()) return first.error();
  if (nested->rfind("../", 0) != 0) return Error::New("datasource should reference executable in root folder");
  // Drops the three characters of "../": "../ombrel-datasource" becomes "ombrel-datasource", the
  // name as seen from dir.
  return nested->substr(3);
}

std::vector<int> ProcessesOfExecutable(const std::string& name) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // /proc also holds entries such as "self" and "meminfo"; only names that are wholly a positive
    // number are processes. Leaving out self keeps the caller from killing its own process.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    struct stat st;
    // The owner of /proc/PID is normally the process's effective user. A process that ended since
    // readdir fails the stat and is skipped.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<size_t>(n));
    // Linux adds this suffix to the link once the file was deleted, for example by a rebuild:
    // "/opt/p/ds (deleted)" must still match "ds".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    // Only the file name is compared, and in full; the directory plays no part.
    if (baseName(exe) == name) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return pids;
}

void FindAndKillCurrentPlugin(const std::string& dir) {
  try {
    Result<std::string> exe = PluginExecutable(dir);
    if (!exe.ok() || exe->empty()) {
      printOut("missing executable in plugin.json (standalone)");
      return;
    }
    std::vector<int> pids = ProcessesOfExecutable(*exe);
    if (pids.empty()) {
      printOut("error running pgrep: no process found (" + *exe + ")");
      return;
    }
    for (int pid : pids) {
      plainLog("Killing process: " + std::to_string(pid));
      // SIGKILL can not be caught, so a killed debugger copy does not reach its own clean-up,
      // which would remove the files this run has just written. A failed kill is logged and the
      // loop goes on.
      if (::kill(pid, SIGKILL) != 0) plainLog(std::string("Error: ") + std::strerror(errno));
    }
  } catch (const std::exception& e) {
    printOut(std::string("Error finding processes ") + e.what() + "\n");
  }
}

}  // namespace ombrel::runtime

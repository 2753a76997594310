/*
 * Serves pprof-style pages about this process on the loopback interface when the environment asks
 * for it. setupProfiler makes the decision and starts a detached thread that accepts connections
 * and does their reading and writing. Each request is answered by profiler::Handle on a thread of
 * its own and the answer is posted back, so a long profile does not hold up other connections.
 * Addresses are turned into names through the executable's own symbol table first, then through
 * the dynamic linker. Failures to start or listen are logged and leave the process running.
 */
#include "observe/profiler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "observe/logger.h"
#include "observe/profiler_internal.h"

namespace ombrel::runtime {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kPathPrefix = "/debug/pprof/";

// The pprof paths that have nothing behind them in a C++ process.
struct Unavailable {
  const char* name;
  const char* reason;
};
// Read by both index, which lists the reasons, and Handle, which answers 501 with them, so one
// entry here serves both.
constexpr Unavailable kUnavailable[] = {
    {"trace", "execution traces are not available in this process: it has no run-time scheduler to trace; "
              "take a CPU profile from /debug/pprof/profile instead"},
    {"heap", "heap profiles are not available in this process: its allocator records no allocation samples"},
    {"allocs", "allocation profiles are not available in this process: its allocator records no allocation samples"},
    {"goroutine", "goroutine stacks are not available in this process: it runs on operating-system threads only"},
    {"block", "blocking profiles are not available in this process: its locks record no contention samples"},
    {"mutex", "mutex profiles are not available in this process: its locks record no contention samples"},
    {"threadcreate", "thread creation profiles are not available in this process: thread creation is not sampled"},
};

// Turns _Z3foov into foo(). A name the demangler rejects, such as main, comes back as given.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string out(readable);
  // The demangler allocates its result with malloc, so it is released with free, after the copy.
  std::free(readable);
  return out;
}

// The function symbols of the running executable, read once from its ELF
// symbol table (.symtab, else .dynsym) through a read-only mapping of
// /proc/self/exe that stays for the life of the process. Addresses are moved
// by the executable's load bias, so they compare with the program counters of
// a profile. A stripped executable yields only its dynamic symbols, if any.
class ExecutableSymbols {
 public:
  static const ExecutableSymbols& Get() {
    // Requests run on several threads; the static makes one of them load the table while the
    // others wait. The object is not deleted, so the names Find returns stay valid.
    static const ExecutableSymbols* symbols = new ExecutableSymbols();
    return *symbols;
  }

  // The mangled name of the function holding pc, or nullptr.
  const char* Find(uintptr_t pc) const {
    // Finds the first function that starts after pc; the one before it is the last that starts at
    // or below pc.
    auto after = std::upper_bound(entries_.begin(), entries_.end(), pc,
                                  [](uintptr_t value, const Entry& e) { return value < e.start; });
    // Holds for a pc below the first function and also for an empty table, so strings_ is not
    // touched when loading failed.
    if (after == entries_.begin()) return nullptr;
    const Entry& e = *(after - 1);
    // Tells a hit from a gap between functions: with a start of 0x1000 and size 0x20, pc 0x1010 is
    // inside and 0x1030 is not. A symbol without a size matches its start address alone.
    if (pc - e.start < e.size || (e.size == 0 && pc == e.start)) return strings_ + e.name;
    return nullptr;
  }

 private:
  struct Entry {
    uintptr_t start;
    uintptr_t size;
    uint32_t name;  // offset into strings_
  };

  // Reports no error: each failure leaves the table empty, Find then returns nullptr and
  // FunctionName goes on to the dynamic linker.
  ExecutableSymbols() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    // A mapping outlives the descriptor it was made from, so this can be closed at once on both
    // paths.
    close(fd);
    if (map == MAP_FAILED) return;
    if (!load(static_cast<const char*>(map), static_cast<size_t>(st.st_size))) {
      // Entries hold offsets into the mapped file, so none may remain once it is unmapped.
      entries_.clear();
      munmap(map, static_cast<size_t>(st.st_size));
    }
  }

  // Reads the symbols of the image at data; false if it is not a readable
  // 64-bit ELF file.
  bool load(const char* data, size_t size) {
    if (size < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr eh;
    std::memcpy(&eh, data, sizeof eh);
    // Offsets are compared by subtracting from size after checking that they do not exceed it, so
    // a huge value in the file cannot overflow the sum. section below depends on this: the header
    // table must lie wholly inside the mapping.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size ||
        (size - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum) {
      return false;
    }
    // Does no check of its own; idx must be below e_shnum.
    auto section = [&](size_t idx) {
      Elf64_Shdr sh;
      std::memcpy(&sh, data + eh.e_shoff + idx * sizeof(Elf64_Shdr), sizeof sh);
      return sh;
    };
    std::optional<Elf64_Shdr> table;
    for (size_t idx = 0; idx < eh.e_shnum; ++idx) {
      Elf64_Shdr sh = section(idx);
      // A .symtab wins wherever it stands: it replaces a .dynsym found earlier, and a .dynsym is
      // taken only while nothing has been found.
      if (sh.sh_type == SHT_SYMTAB || (sh.sh_type == SHT_DYNSYM && !table)) table = sh;
    }
    if (!table || table->sh_link >= eh.e_shnum || table->sh_entsize != sizeof(Elf64_Sym) ||
        table->sh_offset > size || size - table->sh_offset < table->sh_size) {
      return false;
    }
    Elf64_Shdr names = section(table->sh_link);
    // The last byte must be NUL so that a name starting anywhere in the section ends inside it.
    // Together with the st_name check below, that lets Find return plain C strings.
    if (names.sh_offset > size || size - names.sh_offset < names.sh_size || names.sh_size == 0 ||
        data[names.sh_offset + names.sh_size - 1] != '\0' || names.sh_size > UINT32_MAX) {
      return false;
    }
    strings_ = data + names.sh_offset;

    // Stays 0 for an executable linked to a fixed address. For one loaded elsewhere, a symbol
    // value of 0x1139 and a bias of 0x555555554000 give the run-time address 0x555555555139.
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* out) {
          *static_cast<uintptr_t*>(out) = info->dlpi_addr;
          return 1;  // the first object is the executable
        },
        &bias);

    size_t count = table->sh_size / sizeof(Elf64_Sym);
    for (size_t symIdx = 0; symIdx < count; ++symIdx) {
      Elf64_Sym sym;
      std::memcpy(&sym, data + table->sh_offset + symIdx * sizeof sym, sizeof sym);
      int type = ELF64_ST_TYPE(sym.st_info);
      // Keeps functions that have code in this file. Undefined symbols are imports whose code is
      // in some library, which FunctionName looks up separately.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
          sym.st_name >= names.sh_size) {
        continue;
      }
      entries_.push_back({bias + sym.st_value, sym.st_size, sym.st_name});
    }
    // Find searches by halves and needs ascending start addresses.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    return true;
  }

  std::vector<Entry> entries_;
  const char* strings_ = nullptr;
};

// Reads until end of file because arguments can exceed one buffer. If the file cannot be opened
// the result is empty, and a read error keeps what was read so far.
std::string commandLine() {
  std::string out;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The kernel ends every argument with a NUL; between arguments is enough.
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Appends everything from offset 0 of fd to out.
bool readAll(int fd, std::string* out) {
  char buf[65536];
  for (off_t offset = 0;;) {
    // pread takes its own offset, so the position of the descriptor does not matter. An
    // interrupted call is repeated at the same offset.
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

profiler::Response text(int status, std::string body) { return {status, kTextPlain, std::move(body)}; }

// gperftools' profiler samples the whole process and writes to a file named
// by path. The file is private to this request (mkstemp, mode 0600) and is
// unlinked as soon as the profiler has opened it: the profile is read back
// through the descriptor mkstemp gave, and nothing is left behind even if the
// process ends mid-profile. One profile at a time: the profiler has a single
// state.
profiler::Response cpuProfile(int seconds) {
  static std::mutex mu;
  // Held through the whole profile, sleep included, so a second request waits its turn and then
  // takes a full profile of its own.
  std::lock_guard<std::mutex> lock(mu);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkostemp overwrites the X's in place, so the path has to be a
  // writable string, and ProfilerStart then gets the final name.
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ombrel-cpu-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return text(500, std::string("Could not create the profile file: ") + std::strerror(errno) + "\n");
  int started = ProfilerStart(path.c_str());
  // Runs before the result is looked at, so the name is gone after a failed start as well.
  unlink(path.c_str());
  if (started == 0) {
    close(fd);
    return text(500, "Could not enable CPU profiling: the CPU profiler is already running or cannot write its file\n");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Has to come before the read, since stopping is what writes the remaining samples to the file.
  ProfilerStop();
  std::string data;
  bool ok = readAll(fd, &data);
  close(fd);
  if (!ok) return text(500, "Could not read the CPU profile back\n");
  return {200, "application/octet-stream", std::move(data)};
}

profiler::Response index() {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n"
      "<p>Profiles and information of this process:</p>\n<ul>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile over ?seconds=N (default 30, at most 300), "
      "in the format of gperftools' CPU profiler; read it with google-pprof</li>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL bytes</li>\n"
      "<li><a href=\"symbol\">symbol</a>: function names of the addresses POSTed as 0xADDR+0xADDR...</li>\n"
      "</ul>\n<p>Not available here:</p>\n<ul>\n";
  for (const Unavailable& u : kUnavailable) {
    page += "<li>";
    page += u.name;
    page += ": ";
    page += u.reason;
    page += "</li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return {200, "text/html; charset=utf-8", std::move(page)};
}

}  // namespace

namespace profiler {

// Five digits cannot overflow unsigned, so the range check works on the true value: 65535 passes
// and 65536 does not. Checking end rejects trailing text such as "80a". Zero is accepted.
std::optional<uint16_t> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || port.front() == '+') {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The first "seconds=" parameter decides and later ones are not looked at. Text that is not a
// whole number, zero and negative values give the default: "seconds=5s" does, while
// "x=1&seconds=5" gives 5.
int ProfileSeconds(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // Moves on before the parameter is examined, so that the continue below cannot loop on the
    // same one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!param.starts_with("seconds=")) continue;
    std::string_view value = param.substr(8);
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A positive number too large for long long is treated like any other large value and capped.
    // A negative one falls through to the default.
    if (ec == std::errc::result_out_of_range && !value.empty() && value.front() != '-') return kMaxProfileSeconds;
    if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) return kDefaultProfileSeconds;
    return static_cast<int>(std::min<long long>(seconds, kMaxProfileSeconds));
  }
  return kDefaultProfileSeconds;
}

// Asks the executable's own table first, because it can include functions that are not exported
// and that the dynamic linker does not know.
std::optional<std::string> FunctionName(uintptr_t pc) {
  if (const char* name = ExecutableSymbols::Get().Find(pc)) return demangle(name);
  // Shared libraries: their dynamic symbols, when one of them holds pc.
  Dl_info info{};
  void* entry = nullptr;
  // The extra symbol entry supplies the function's size, which Dl_info lacks. It is used to refuse
  // a pc past the function's end instead of naming the nearest one before it.
  if (dladdr1(reinterpret_cast<void*>(pc), &info, &entry, RTLD_DL_SYMENT) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr != nullptr && entry != nullptr) {
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (pc - start < sym->st_size || pc == start) return demangle(info.dli_sname);
  }
  return std::nullopt;
}

// Takes addresses joined by '+', as in "0x1139+0x2000", and writes one line for each that has a
// name; the rest are skipped without a word. The fixed first line tells pprof that symbols can be
// looked up: it cares whether the number is zero, not how large it is.
std::string Symbolize(std::string_view addresses) {
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    size_t plus = addresses.find('+');
    std::string_view token = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.remove_suffix(1);
    }
    // from_chars reads bare hexadecimal digits and would stop at the 'x'.
    if (token.starts_with("0x") || token.starts_with("0X")) token.remove_prefix(2);
    uintptr_t pc = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), pc, 16);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size()) continue;
    std::optional<std::string> name = FunctionName(pc);
    if (!name) continue;
    // Large enough for "0x", 16 digits, a space and the final NUL, 20 characters in all.
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx ", static_cast<unsigned long long>(pc));
    out += hex;
    out += *name;
    out += '\n';
  }
  return out;
}

// Runs on the connection's own thread and may block there for the length of a profile. The method
// matters only for symbol, which takes its addresses from the body of a POST and otherwise from
// the query.
Response Handle(std::string_view method, std::string_view target, std::string_view body) {
  size_t question = target.find('?');
  // Without a '?' the count is npos, and substr then yields the whole target.
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == "/debug/pprof" || path == kPathPrefix) return index();
  if (!path.starts_with(kPathPrefix)) return text(404, "404 page not found\n");
  std::string_view name = path.substr(kPathPrefix.size());
  if (name == "cmdline") return text(200, commandLine());
  if (name == "profile") return cpuProfile(ProfileSeconds(query));
  if (name == "symbol") return text(200, Symbolize(method == "POST" ? body : query));
  for (const Unavailable& u : kUnavailable) {
    // 501 marks a profile that pprof knows but this process cannot give; a name in neither group
    // gets 404.
    if (name == u.name) return text(501, std::string(u.reason) + "\n");
  }
  return text(404, "Unknown profile\n");
}

}  // namespace profiler

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Connections served at once; more are closed as they arrive. Each holds at
// most one thread, which waits while a CPU profile is taken.
constexpr int kMaxConnections = 16;
// Reading a request and writing an answer each have this long.
constexpr auto kIoTimeout = std::chrono::seconds(30);
// A symbol request of a large profile carries some hundred kilobytes.
constexpr uint64_t kMaxRequestBody = 8u << 20;

// Atomic because the last reference to a connection may be dropped on its request thread, while
// the listener reads the count on the server's thread.
std::atomic<int> liveConnections{0};

// Keeps sockets from leaking into programs the process starts, which could otherwise hold the port
// open. Other descriptor flags are kept.
void closeOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// One connection: read one request on the server's thread, answer it on a
// thread of its own (a profile takes seconds), write the answer back on the
// server's thread, close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) { ++liveConnections; }
  ~Connection() { --liveConnections; }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object. Each pending operation holds such a pointer, and the connection ends when the last
  // is gone.
  void Start() {
    parser_.body_limit(kMaxRequestBody);
    stream_.expires_after(kIoTimeout);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    // Lifts the read's time limit while the request is worked on, since a profile may last longer
    // than kIoTimeout; reply sets a new one for the write.
    stream_.expires_never();
    // Shared with the request thread, because Handle gets views into it and onRead returns before
    // that thread is done.
    auto request = std::make_shared<http::request<http::string_body>>(parser_.release());
    unsigned version = request->version();
    // The std::thread constructor throws if no thread can be started. This code is still on the
    // server's thread at that point, so the catch may call reply directly.
    try {
      std::thread([self = shared_from_this(), request] {
        profiler::Response response;
        // An exception that left the thread's function would end the process, so it becomes a 500
        // answer.
        try {
          response = profiler::Handle(view(request->method_string()), view(request->target()), request->body());
        } catch (const std::exception& e) {
          response = text(500, std::string(e.what()) + "\n");
        }
        // Brings the answer back to the server's thread, where the stream is used. The lambda is
        // mutable so that the response can be moved out of it.
        asio::post(self->stream_.get_executor(),
                   [self, response = std::move(response), version = request->version()]() mutable {
                     self->reply(std::move(response), version);
                   });
      }).detach();
    } catch (const std::system_error&) {
      reply(text(503, "No thread to answer the request\n"), version);
    }
  }

  void reply(profiler::Response answer, unsigned version) {
    // async_write keeps only a reference to the message, so the completion handler holds this
    // pointer until the write ends.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), version);
    res->set(http::field::content_type, answer.contentType);
    res->set("X-Content-Type-Options", "nosniff");
    if (answer.contentType == "application/octet-stream") {
      res->set(http::field::content_disposition, "attachment; filename=\"profile\"");
    }
    res->body() = std::move(answer.body);
    res->keep_alive(false);
    // Works out Content-Length from the body, so it has to follow the body assignment.
    res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->close(); });
  }

  void close() {
    // The peer may already have gone, so errors from shutting down and closing are of no interest.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
};

// Keeps one accept or one retry pending at a time. The handlers capture a bare this, so the
// listener must outlive the run of the io_context; runServer holds it as a local around ioc.run().
class Listener {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor& acceptor) : acceptor_(acceptor), retry_(ioc) {}

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        closeOnExec(socket.native_handle());
        // Connections are created only here, on one thread, so the check and the increment cannot
        // race and the limit is not exceeded: with 16 alive, the next is closed unanswered.
        if (liveConnections.load() >= kMaxConnections) {
          socket.close(ec);
        } else {
          std::make_shared<Connection>(std::move(socket))->Start();
        }
        Accept();
        return;
      }
      // Out of descriptors, say: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      // Starts the next accept whatever the timer's result.
      retry_.async_wait([this](beast::error_code) { Accept(); });
    });
  }

 private:
  tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
};

// The server's thread: listen on the loopback interface, serve until the
// process ends.
void runServer(std::string port) {
  auto fail = [](const std::string& error) { log::Default()->Error("Error Running profiler", {"error", error}); };
  std::string address = "127.0.0.1:" + port;
  // Checked before any socket is opened, so a bad port is logged as such.
  std::optional<uint16_t> number = profiler::ParsePort(port);
  if (!number) {
    fail("listen tcp: address " + address + ": invalid port");
    return;
  }
  // An exception leaving a detached thread would end the process. Here it is logged, the server
  // stops and the rest of the process goes on.
  try {
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), *number);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("listen tcp " + address + ": socket: " + ec.message());
    closeOnExec(acceptor.native_handle());
    // Lets a restarted process bind while connections of the previous one still linger in
    // TIME_WAIT. If this fails, bind is skipped and the error is logged under the bind step.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) return fail("listen tcp " + address + ": bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + address + ": listen: " + ec.message());
    Listener listener(ioc, acceptor);
    listener.Accept();
    // Returns when no work is left, and the listener always has an accept or a timer pending.
    ioc.run();
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Being set is what counts, not the content: once CV_PLUGINS_PROFILER exists, even empty, it alone
// decides and CV_PLUGIN_PROFILING_ENABLED is not consulted. The port follows the same order. The
// lookup is a parameter, so the rules can be run without touching the real environment.
ProfilerDecision DecideProfiler(std::string_view pluginId, const EnvLookup& lookup) {
  ProfilerDecision decision;
  if (std::optional<std::string> selected = lookup("CV_PLUGINS_PROFILER")) {
    decision.enabled = *selected == pluginId;
  } else {
    // An unset variable compares unequal to the text, and so do "1" and "TRUE".
    decision.enabled = lookup("CV_PLUGIN_PROFILING_ENABLED") == "true";
  }
  if (!decision.enabled) return decision;
  // A port that is set but empty is taken as it stands rather than replaced by the default;
  // ParsePort rejects it later and the server logs that.
  if (std::optional<std::string> port = lookup("CV_PLUGINS_PROFILER_PORT")) {
    decision.port = *port;
  } else if (std::optional<std::string> port = lookup("CV_PLUGIN_PROFILING_PORT")) {
    decision.port = *port;
  } else {
    decision.port = kDefaultProfilerPort;
  }
  return decision;
}

// Returns without waiting for the server, so a port that cannot be bound shows up in the log and
// not to the caller.
void setupProfiler(std::string_view pluginId) {
  ProfilerDecision decision = DecideProfiler(pluginId, processEnv);
  const auto& logger = log::Default();
  logger->Debug("Profiler", {"enabled", decision.enabled});
  if (!decision.enabled) return;
  logger->Info("Profiler", {"port", decision.port});
  try {
    // std::thread stores its own copy of the port, so the detached thread does not depend on
    // decision after this function returns.
    std::thread(runServer, decision.port).detach();
  } catch (const std::system_error& e) {
    logger->Error("Error Running profiler", {"error", e.what()});
  }
}

}  // namespace ombrel::runtime

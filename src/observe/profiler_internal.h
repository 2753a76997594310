// What the profiling endpoint answers, apart from the HTTP server around it
// (exposed for tests).
//
//   /debug/pprof/          an HTML index of the paths below
//   /debug/pprof/cmdline   the process's arguments, separated by NUL bytes
//   /debug/pprof/profile   ?seconds=N (default 30, at most 300): a CPU
//                          profile of the whole process over N seconds, in the
//                          binary format that gperftools' CPU profiler writes
//                          (sample records, then the text of /proc/self/maps),
//                          which google-pprof reads; one profile at a time,
//                          later requests wait for the running one
//   /debug/pprof/symbol    GET: "num_symbols: 1"; POST (or GET with a query)
//                          of addresses "0xADDR+0xADDR...": the same first
//                          line, then one line "0xADDR name" per address whose
//                          function is known, demangled
//   /debug/pprof/trace, heap, allocs, goroutine, block, mutex, threadcreate:
//                          501 with a text saying why this process has none
// Any other path is 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::runtime::profiler {

inline constexpr int kDefaultProfileSeconds = 30;
inline constexpr int kMaxProfileSeconds = 300;

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The answer to one request; target is the path with its query. A CPU profile
// request blocks for the profile's duration.
Response Handle(std::string_view method, std::string_view target, std::string_view body);

// The duration asked for by the query of a profile request ("seconds=10"): a
// missing, unreadable or non-positive value gives the default; at most the
// maximum.
int ProfileSeconds(std::string_view query);

// The symbol answer for a list of addresses joined by '+'.
std::string Symbolize(std::string_view addresses);

// The demangled name of the function holding pc: from the executable's own
// symbol table, else from the dynamic symbols of the object holding it.
std::optional<std::string> FunctionName(uintptr_t pc);

// The port as a number, nullopt unless it is 0-65535 in decimal digits.
std::optional<uint16_t> ParsePort(std::string_view port);

}  // namespace ombrel::runtime::profiler

/*
 * Runs external reader scripts over files held in memory and turns their printed output into JSON,
 * and formats values the way those scripts print them. ReadWithReader and RunPythonScript only
 * choose a command line; RunOverFiles writes the files, starts the command through Run, deletes
 * the directory and parses the output. Failures on that path come back as a JSON string, so
 * callers check for the expected JSON type before using the result. The bit and hex helpers build
 * expected values, while CellText goes the other way, from a reader's cell to readable text.
 */
#include "reader_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ombrel::testing {
namespace {

// An empty OMBREL_TOOLS counts as unset and falls back to the cache directory under HOME.
std::string ToolsDir() {
  if (const char* t = std::getenv("OMBREL_TOOLS"); t != nullptr && *t != '\0') return t;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/ombrel";
}

// Runs argv (no shell) and returns its standard output; sets *status.
std::string Run(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe(fds) != 0) {
    *status = -1;
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is captured; standard error stays the test's own, so a script's error
    // messages remain visible.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  // Waiting comes after draining the pipe: a child with more output than the pipe holds would
  // block on writing and never exit.
  waitpid(pid, status, 0);
  return out;
}

}  // namespace

std::string ReaderName(ArrowReader reader) {
  return reader == ArrowReader::kPyArrow ? "pyarrow" : "arrow_js";
}

namespace {

// Writes the files into a fresh temporary directory, runs argv with their
// paths appended and returns its output parsed as JSON (a JSON string with
// the reason when it did not run or printed something else).
nlohmann::json RunOverFiles(std::vector<std::string> argv, const std::string& name,
                            const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, hence a mutable string.
  std::string dir_template = (fs::temp_directory_path() / "ombrel-arrow-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) return "mkdtemp failed";
  const fs::path dir = dir_template;
  for (const auto& [base, bytes] : files) {
    const fs::path path = dir / base;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader starts.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    argv.push_back(path.string());
  }
  int status = 0;
  const std::string out = Run(argv, &status);
  // Done before the status check, so a failed run leaves no directory behind either.
  fs::remove_all(dir);
  // The message shows the raw wait status, not the exit code: on Linux, exit code 127 appears as
  // 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return name + " did not run (status " + std::to_string(status) + "); run scripts/setup.sh to install it";
  }
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return name + " printed no JSON: " + out;
  return parsed;
}

std::string ScriptsDir() { return std::string(OMBREL_SOURCE_DIR) + "/tests/arrow_readers/"; }

}  // namespace

nlohmann::json ReadWithReader(ArrowReader reader, const std::map<std::string, std::string>& files) {
  if (reader == ArrowReader::kPyArrow) {
    return RunOverFiles({ToolsDir() + "/venv/bin/python", ScriptsDir() + "read_pyarrow.py"}, ReaderName(reader),
                        files);
  }
  return RunOverFiles({"node", ScriptsDir() + "read_arrow_js.cjs"}, ReaderName(reader), files);
}

nlohmann::json RunPythonScript(const std::string& script, const std::map<std::string, std::string>& files) {
  return RunOverFiles({ToolsDir() + "/venv/bin/python", ScriptsDir() + script}, script, files);
}

// Zero-padded to 8 digits; 1.5f gives "3fc00000".
std::string FloatBits(float f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<uint32_t>(f));
  return buf;
}

std::string DoubleBits(double d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
  return buf;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would make a negative index: 0xc3 must split into 12 and 3,
  // giving "c3".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string CellText(const std::string& type, const nlohmann::json& v, char dateTimeSep) {
  if (v.is_null()) return "null";
  if (type == "float64") {
    // Reverses DoubleBits: "3ff8000000000000" becomes 1.5 again, and to_chars then writes the
    // shortest text that reads back as the same double.
    uint64_t bits = std::stoull(v.get<std::string>(), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  // A prefix match, so the unit in "timestamp[ns]" does not matter here, though the value is taken
  // as nanoseconds.
  if (type.rfind("timestamp", 0) == 0) {
    int64_t ns = std::stoll(v.get<std::string>());
    time_t sec = static_cast<time_t>(ns / 1000000000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[32];
    // Spelled out character by character because the separator is known only at run time.
    const char format[] = {'%', 'Y', '-', '%', 'm', '-', '%', 'd', dateTimeSep, '%', 'H', ':', '%', 'M', ':', '%', 'S', 'Z', '\0'};
    strftime(buf, sizeof buf, format, &tm);
    return buf;
  }
  // Returned directly, since dump() would add quotes and escapes.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace ombrel::testing

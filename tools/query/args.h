// The command line of ombrel-query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "datasource.h"

namespace ombrel::querytool {

enum class Command { kHealth, kQuery, kDatabases, kCollections, kMetrics };

enum class Format { kTable, kCsv, kJson, kArrow };

struct Options {
  bool help = false;
  Command command = Command::kQuery;

  // query TEXT / query -f FILE; collections [DATABASE]
  std::string query_text;
  std::string query_file;
  std::string database;

  DataSourceArgs source;

  std::string from = "now-6h";
  std::string to = "now";
  std::optional<int64_t> interval_ms;
  int64_t max_points = 1000;
  std::string ref;  // empty: A (B, C... for a file)
  std::optional<int64_t> timeout_ms;

  Format format = Format::kTable;
  std::string out_dir;
  std::optional<size_t> width;
  std::optional<size_t> max_cell;
  int64_t max_rows = -1;
  bool quiet = false;
  bool verbose = false;

  std::string plugin;  // empty: DefaultPluginPath()
  std::string addr;
  bool tls = true;
};

// Parses argv[1..]. Options may come before or after the command. Errors
// (exit status 2) say what is wrong in a line.
Result<Options> ParseArgs(const std::vector<std::string>& args);

// The --help text.
std::string HelpText();

}  // namespace ombrel::querytool

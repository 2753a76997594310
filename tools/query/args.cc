#include "args.h"

#include <charconv>
#include <functional>

#include "times.h"

namespace ombrel::querytool {
namespace {

using Setter = std::function<Error(Options&, const std::string&)>;

struct Flag {
  const char* name;  // without the leading dashes
  char short_name;   // 0: none
  bool takes_value;
  Setter set;
};

Result<int64_t> ParseCount(const std::string& flag, const std::string& text, int64_t min) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min) {
    return Error::New("--" + flag + ": want a whole number of at least " + std::to_string(min) + ", not \"" + text +
                      "\"");
  }
  return v;
}

const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"help", 'h', false, [](Options& o, const std::string&) { o.help = true; return Error(); }},
      {"file", 'f', true, [](Options& o, const std::string& v) { o.query_file = v; return Error(); }},
      {"uri", 0, true, [](Options& o, const std::string& v) { o.source.uri = v; return Error(); }},
      {"settings", 0, true, [](Options& o, const std::string& v) { o.source.settings_file = v; return Error(); }},
      {"user", 0, true, [](Options& o, const std::string& v) { o.source.user = v; return Error(); }},
      {"password-env", 0, true,
       [](Options& o, const std::string& v) { o.source.password_env = v; return Error(); }},
      {"ask-password", 0, false, [](Options& o, const std::string&) { o.source.ask_password = true; return Error(); }},
      {"secret", 0, true,
       [](Options& o, const std::string& v) {
         const size_t eq = v.find('=');
         if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
           // The value is not echoed: it may be the secret itself, given by mistake.
           return Error::New("--secret: want KEY=VARIABLE (the secure setting KEY from environment variable "
                             "VARIABLE)");
         }
         o.source.secret_envs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         return Error();
       }},
      {"from", 0, true, [](Options& o, const std::string& v) { o.from = v; return Error(); }},
      {"to", 0, true, [](Options& o, const std::string& v) { o.to = v; return Error(); }},
      {"interval", 0, true,
       [](Options& o, const std::string& v) {
         auto ms = ParseDuration(v);
         if (!ms.ok()) return Error::Wrap("--interval", ms.error());
         o.interval_ms = *ms;
         return Error();
       }},
      {"max-points", 0, true,
       [](Options& o, const std::string& v) {
         auto n = ParseCount("max-points", v, 1);
         if (!n.ok()) return n.error();
         o.max_points = *n;
         return Error();
       }},
      {"ref", 0, true,
       [](Options& o, const std::string& v) {
         if (v.empty()) return Error::New("--ref: empty refId");
         o.ref = v;
         return Error();
       }},
      {"timeout", 0, true,
       [](Options& o, const std::string& v) {
         auto ms = ParseDuration(v);
         if (!ms.ok()) return Error::Wrap("--timeout", ms.error());
         if (*ms <= 0) return Error::New("--timeout: want a duration above zero");
         o.timeout_ms = *ms;
         return Error();
       }},
      {"format", 0, true,
       [](Options& o, const std::string& v) {
         if (v == "table") {
           o.format = Format::kTable;
         } else if (v == "csv") {
           o.format = Format::kCsv;
         } else if (v == "json") {
           o.format = Format::kJson;
         } else if (v == "arrow") {
           o.format = Format::kArrow;
         } else {
           return Error::New("--format: want table, csv, json or arrow, not \"" + v + "\"");
         }
         return Error();
       }},
      {"out", 'o', true,
       [](Options& o, const std::string& v) {
         if (v.empty()) return Error::New("--out: empty directory name");
         o.out_dir = v;
         return Error();
       }},
      {"width", 0, true,
       [](Options& o, const std::string& v) {
         auto n = ParseCount("width", v, 0);
         if (!n.ok()) return n.error();
         o.width = static_cast<size_t>(*n);
         return Error();
       }},
      {"max-cell", 0, true,
       [](Options& o, const std::string& v) {
         auto n = ParseCount("max-cell", v, 0);
         if (!n.ok()) return n.error();
         if (*n == 1) return Error::New("--max-cell: want 0 (no limit) or at least 2");
         o.max_cell = static_cast<size_t>(*n);
         return Error();
       }},
      {"max-rows", 0, true,
       [](Options& o, const std::string& v) {
         auto n = ParseCount("max-rows", v, 0);
         if (!n.ok()) return n.error();
         o.max_rows = *n;
         return Error();
       }},
      {"quiet", 'q', false, [](Options& o, const std::string&) { o.quiet = true; return Error(); }},
      {"verbose", 'v', false, [](Options& o, const std::string&) { o.verbose = true; return Error(); }},
      {"plugin", 0, true, [](Options& o, const std::string& v) { o.plugin = v; return Error(); }},
      {"addr", 0, true,
       [](Options& o, const std::string& v) {
         if (v.empty()) return Error::New("--addr: empty address");
         o.addr = v;
         return Error();
       }},
      {"no-tls", 0, false, [](Options& o, const std::string&) { o.tls = false; return Error(); }},
  };
  return flags;
}

const Flag* FindLong(std::string_view name) {
  for (const Flag& f : Flags()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const Flag* FindShort(char c) {
  for (const Flag& f : Flags()) {
    if (f.short_name == c) return &f;
  }
  return nullptr;
}

}  // namespace

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPositional || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    const Flag* flag = nullptr;
    std::string shown;
    std::optional<std::string> value;
    if (arg.starts_with("--")) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      flag = FindLong(name);
      shown = "--" + name;
      if (eq != std::string::npos) value = arg.substr(eq + 1);
    } else if (arg.size() == 2) {
      flag = FindShort(arg[1]);
      shown = arg;
    }
    if (flag == nullptr) return Error::New("unknown option " + (shown.empty() ? arg : shown));
    if (flag->takes_value && !value) {
      if (i + 1 >= args.size()) return Error::New(shown + " needs a value");
      value = args[++i];
    }
    if (!flag->takes_value && value) return Error::New(shown + " takes no value");
    OMBREL_RETURN_IF_ERROR(flag->set(o, value.value_or("")));
  }
  if (o.help) return o;

  if (positional.empty()) return Error::New("no command: give health, query, databases, collections or metrics");
  const std::string command = positional[0];
  const size_t extra = positional.size() - 1;
  if (command == "health") {
    o.command = Command::kHealth;
  } else if (command == "query") {
    o.command = Command::kQuery;
  } else if (command == "databases") {
    o.command = Command::kDatabases;
  } else if (command == "collections") {
    o.command = Command::kCollections;
  } else if (command == "metrics") {
    o.command = Command::kMetrics;
  } else {
    return Error::New("unknown command \"" + command + "\": give health, query, databases, collections or metrics");
  }

  if (o.command == Command::kQuery) {
    if (!o.query_file.empty() && extra > 0) return Error::New("query: give either TEXT or -f FILE, not both");
    if (o.query_file.empty() && extra == 0) return Error::New("query: give the query TEXT or -f FILE");
    if (extra > 1) return Error::New("query: give the query TEXT as one argument (quote it)");
    if (extra == 1) {
      o.query_text = positional[1];
      if (o.query_text.empty()) return Error::New("query: the query TEXT is empty");
    }
    if (!o.query_file.empty() && !o.ref.empty()) {
      return Error::New("--ref names a single query; the queries of a file are A, B, C... unless they name their "
                        "own refId");
    }
  } else {
    if (!o.query_file.empty()) return Error::New("-f FILE goes with query");
    const size_t allowed = o.command == Command::kCollections ? 1 : 0;
    if (extra > allowed) return Error::New(command + ": unexpected argument \"" + positional[1] + "\"");
    if (extra == 1) o.database = positional[1];
  }
  if (o.command == Command::kHealth || o.command == Command::kMetrics) {
    if (!o.out_dir.empty()) return Error::New("--out goes with query, databases and collections");
    if (o.format == Format::kCsv || o.format == Format::kArrow) {
      return Error::New("--format csv and arrow go with query, databases and collections");
    }
  }
  if (o.format == Format::kArrow && o.out_dir.empty()) {
    return Error::New("--format arrow writes files: give --out DIR");
  }
  if (!o.addr.empty() && !o.plugin.empty()) return Error::New("give --plugin or --addr, not both");
  if (o.quiet && o.verbose) return Error::New("give --quiet or --verbose, not both");
  return o;
}

std::string HelpText() {
  return R"(ombrel-query: run dashboard queries through the ombrel MongoDB plugin and see
the frames a dashboard would get.

Usage:
  ombrel-query [OPTIONS] COMMAND [ARGUMENTS]

Commands:
  health               check the data source (CheckHealth): status and message
  query TEXT           run one query (MongoDB shell syntax) and show its frames
  query -f FILE        run the queries of FILE, one per line or a JSON list of
                       texts or query objects ({"refId", "query", "queryType",
                       "database"}); - reads standard input
  databases            list the databases
  collections [DB]     list the collections of DB (default: the database of
                       the connection string)
  metrics              print the plugin's metrics (Prometheus text format)

The plugin is started as the dashboard host starts it (magic cookie, handshake
line, gRPC on a Unix socket, mutual TLS with a client certificate made for this
run) and is shut down at the end.

Data source:
  --uri URI            MongoDB connection string; a password in it is sent as
                       a secret setting, as the host does, and never printed
  --settings FILE      the settings a host would send, as JSON:
                       {"jsonData": {"connection": "...", "user": "...",
                       "tlsAuth": true, ...}, "secureJsonData": {"password":
                       "...", "tlsClientKey": "..."}}; --uri and --user override
  --user NAME          user name
  --password-env VAR   read the password from environment variable VAR
                       (without it: OMBREL_PASSWORD, when set)
  --ask-password       ask for the password on the terminal (not echoed)
  --secret KEY=VAR     secure setting KEY from environment variable VAR
                       (repeatable), e.g. --secret tlsClientKey=CLIENT_KEY

Time range and query:
  --from TIME          start of the dashboard's time range (default now-6h)
  --to TIME            end of it (default now); TIME is now, now-6h, now+15m
                       (units ms s m h d w), an RFC 3339 time such as
                       2024-05-01T10:00:00Z, a date such as 2024-05-01, or
                       milliseconds since the epoch. $__timeFrom and $__timeTo
                       in a query stand for them.
  --interval DURATION  the query's interval, e.g. 30s, 5m (default: the range
                       divided by --max-points)
  --max-points N       the query's maximum number of data points (default 1000)
  --ref ID             refId of the query (default A)
  --timeout DURATION   give up on a call after DURATION (default: no limit)

Output:
  --format FORMAT      table (default), csv, json or arrow:
                         table  each frame as an aligned table with its name,
                                fields, labels and types (* marks a nullable
                                type), notices below it
                         csv    a header of field names (labels in braces),
                                then the rows; null cells empty, empty text ""
                         json   the query response in its JSON form: per refId
                                the status, the error and every frame's schema
                                and data
                         arrow  the Arrow IPC files exactly as the plugin sent
                                them (needs --out)
  -o, --out DIR        write files into DIR: REFID-N[-NAME].csv or .arrow per
                       frame, response.json
  --width N            wrap tables wider than N columns (default: the
                       terminal's width; 0: never)
  --max-cell N         cut longer values with an ellipsis (default 40 on a
                       terminal; 0: never)
  --max-rows N         show at most N rows of each frame (default: all)
  -q, --quiet          no progress or notes on standard error
  -v, --verbose        also show the handshake and the plugin's log lines

Plugin:
  --plugin PATH        the plugin executable (default: ombrel-datasource beside
                       ombrel-query, else on PATH)
  --addr ADDRESS       use a copy of the plugin that is already serving plain
                       gRPC at ADDRESS (host:port or :port, as a standalone copy
                       does; also unix:PATH) instead of starting one
  --no-tls             start the plugin without mutual TLS
  -h, --help           this text

Exit status:
  0    every call succeeded
  1    a query failed (its response carries an error) or the health check
       reported an error; the messages are on standard error
  2    bad arguments or settings
  3    failed connection: the plugin could not be started or reached, or a
       call to it failed
  130  interrupted (Ctrl-C): the running query was cancelled

Ctrl-C cancels the running call through the protocol (the plugin closes its
cursor) and ends the tool; a second Ctrl-C ends it at once.

Examples:
  ombrel-query --uri mongodb://localhost:27017/plant health
  ombrel-query --uri mongodb://localhost:27017/plant \
      query 'db.machines.find({"active": true}).sort({"name": 1})'
  OMBREL_PASSWORD=... ombrel-query --uri mongodb://db1:27017/plant --user app \
      query 'plant.readings.find({"time": {"$gte": $__timeFrom}})' --from now-2h
  ombrel-query --settings prod.json --ask-password collections plant
  ombrel-query --uri mongodb://localhost:27017/plant --format csv --out out/ \
      query -f queries.txt
  ombrel-query --addr :50051 metrics
)";
}

}  // namespace ombrel::querytool

/*
 * Runs one ombrel-query command: turns the options into a data source, a time range and queries,
 * reaches a plugin over gRPC, makes a single call and prints or writes the answer. Main sets up
 * the process-wide signal and resolver state, parses the arguments and hands them to Run. Execute
 * then goes through prepare, connect and call in that order, and a stage that does not return
 * kExitOk decides the exit status. Results go to standard output or to files, messages through
 * Messages to standard error. Canceller ties Ctrl-C to the call in flight and to the plugin
 * process.
 */
#include "tool.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "args.h"
#include "datasource.h"
#include "encode/arrow_reader.h"
#include "model/response_json.h"
#include "plugin_conn.h"
#include "proto/backend.grpc.pb.h"
#include "queries.h"
#include "render.h"
#include "terminal.h"
#include "times.h"

// POSIX leaves this declaration to the program; Run::connect walks the array to build the plugin's
// environment.
extern char** environ;

namespace ombrel::querytool {
namespace {

using nlohmann::json;

// Set when the tool chose gRPC's resolver itself (see Main): the plugin does
// not inherit that choice.
bool g_chose_resolver = false;

// ---- Printing --------------------------------------------------------------

// Standard error: one message per line, secrets redacted, the progress line
// wiped first.
class Messages {
 public:
  Messages(const Redactor& redact, bool quiet, bool tty) : redact_(redact), quiet_(quiet), tty_(tty) {}
  // Always printed.
  void Error(const std::string& text) { print(text); }
  // Notes (files written, notices in machine formats): not with --quiet.
  void Note(const std::string& text) {
    if (!quiet_) print(text);
  }

 private:
  void print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    // What stdout holds so far comes first, where both share a terminal.
    std::fflush(stdout);
    std::string line = redact_(text);
    // The prefix wipes the progress line. It is left out when standard error is no terminal, as
    // the control bytes would end up in the captured text.
    if (tty_) line = "\r\x1b[K" + line;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // A reference, not a copy: Run::prepare assigns a new Redactor to the same object once the
  // secrets are known, and messages printed after that are redacted with it. The Redactor must
  // outlive this object.
  const Redactor& redact_;
  bool quiet_;
  bool tty_;
  std::mutex mu_;
};

// Goes through stdio's buffer and reports nothing itself; a failed write shows up in the ferror
// check at the end of Run::Execute.
void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A file name part: letters, digits, '.', '_' and '-' kept, the rest '_',
// at most 60 bytes.
std::string Slug(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The limit counts bytes written. A character of two UTF-8 bytes turns into two underscores,
    // so the cut cannot split one.
    if (out.size() == 60) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

// Refid "A", frame 0 and name "cpu load" with ext "csv" give "A-0-cpu_load.csv"; without a name it
// is "A-0.csv". The index keeps frames of one refId apart when their names are equal or become
// equal in Slug.
std::string FrameFileName(const std::string& refId, size_t frameIdx, const std::string& name, const char* ext) {
  std::string base = Slug(refId) + "-" + std::to_string(frameIdx);
  if (!name.empty()) base += "-" + Slug(name);
  return base + "." + ext;
}

Error WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so it has to come before the check. A failed open,
  // write or close leaves the stream in a failed state, and the one test below covers all three.
  out.close();
  if (!out) return Error::New("cannot write " + path.string());
  return Error();
}

// Zero takes the plural: "0 rows", "1 row", "2 rows".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Gives "severity: text (link)", with "notice" in place of an empty severity and no parentheses
// when there is no link.
std::string NoticeLine(const Notice& n) {
  std::string severity(String(n.Severity));
  if (severity.empty()) severity = "notice";
  std::string line = severity + ": " + n.Text;
  if (!n.Link.empty()) line += " (" + n.Link + ")";
  return line;
}

// ---- The call in flight and Ctrl-C -------------------------------------------

// The interrupt handler cancels the call in flight through its context; a
// second interrupt ends the process at once (the plugin, our child, is
// killed by the kernel with us: it was started with a parent-death signal).
class Canceller {
 public:
  // The handler captures this, so it has to be taken out before the members it uses are destroyed.
  ~Canceller() { Interrupts::Get().SetHandler(nullptr); }
  void Install() {
    Interrupts::Get().SetHandler([this](int count) {
      // Set before the lock is taken, which pairs with Guard: either Guard has stored its context
      // and the code below cancels it, or Guard comes later, finds the flag set and cancels the
      // context itself.
      interrupted_ = true;
      if (count >= 2) {
        // Written straight to descriptor 2 and before mu_ is taken, so a lock held elsewhere, in
        // stdio or here, cannot delay the message. The -1 leaves out the terminating NUL.
        static const char kMsg[] = "\r\x1b[Kombrel-query: interrupted again, ending now\n";
        (void)!::write(2, kMsg, sizeof kMsg - 1);
        // _exit runs no destructors, so the plugin and its socket file are dealt with by hand.
        std::lock_guard<std::mutex> lock(mu_);
        // The test matters: kill with -1, the value for "no plugin", would signal every process
        // the user is allowed to signal.
        if (plugin_pid_ > 0) ::kill(plugin_pid_, SIGKILL);
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
        ::_exit(kExitInterrupted);
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Makes the blocking call in invoke return early. With no call in flight only the flag
      // remains, for later checks to find.
      if (ctx_ != nullptr) ctx_->TryCancel();
    });
  }
  bool interrupted() const { return interrupted_; }
  // What a second interrupt must clean up: the plugin we started and its socket.
  void SetPlugin(pid_t pid, std::string socketPath) {
    std::lock_guard<std::mutex> lock(mu_);
    plugin_pid_ = pid;
    socket_path_ = std::move(socketPath);
  }

  // Marks ctx as the call in flight for the guard's life.
  class Guard {
   public:
    Guard(Canceller& c, grpc::ClientContext* ctx) : c_(c) {
      std::lock_guard<std::mutex> lock(c_.mu_);
      c_.ctx_ = ctx;
      // An interrupt that came before the call started cancels it too.
      if (c_.interrupted_) ctx->TryCancel();
    }
    ~Guard() {
      // Clearing the pointer under the lock keeps the handler from cancelling a context that is
      // gone. For this to hold, the guard must end before the context does, as the inner block in
      // invoke ensures.
      std::lock_guard<std::mutex> lock(c_.mu_);
      c_.ctx_ = nullptr;
    }

   private:
    Canceller& c_;
  };

 private:
  // Guards ctx_, plugin_pid_ and socket_path_, which the interrupt handler reads. interrupted_ is
  // atomic instead, since it is read without the lock.
  std::mutex mu_;
  grpc::ClientContext* ctx_ = nullptr;
  std::atomic<bool> interrupted_{false};
  pid_t plugin_pid_ = -1;
  std::string socket_path_;
};

// ---- Requests --------------------------------------------------------------

pluginv2::PluginContext MakePluginContext(const DataSource& ds, int64_t nowMs) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid(kPluginId);
  auto* user = ctx.mutable_user();
  user->set_login("ombrel-query");
  auto* s = ctx.mutable_datasourceinstancesettings();
  s->set_id(ds.id);
  s->set_uid(ds.uid);
  s->set_name(ds.name);
  s->set_jsondata(ds.json_data.dump());
  // Secrets travel in a map of their own, apart from the settings sent as JSON text above.
  for (const auto& [key, value] : ds.secure_json_data) (*s->mutable_decryptedsecurejsondata())[key] = value;
  // A copy of the plugin that keeps running (standalone) replaces its cached
  // instance when this changes: every run counts as freshly saved settings.
  s->set_lastupdatedms(nowMs);
  return ctx;
}

// The deadline is a fixed point in time counted from this call, so the context is made right
// before the RPC. Without a timeout no deadline is set. gRPC allows a context to serve one call
// only, hence a new one each time.
std::unique_ptr<grpc::ClientContext> NewContext(const Options& o) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (o.timeout_ms) ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(*o.timeout_ms));
  return ctx;
}

std::string StatusText(const grpc::Status& st) {
  // Indexed by the numeric code, so the order must remain that of gRPC's codes 0 to 16. Code 14
  // with the message "refused" reads "UNAVAILABLE: refused"; a number outside the table is printed
  // as digits.
  static const char* kNames[] = {"OK",
                                 "CANCELLED",
                                 "UNKNOWN",
                                 "INVALID_ARGUMENT",
                                 "DEADLINE_EXCEEDED",
                                 "NOT_FOUND",
                                 "ALREADY_EXISTS",
                                 "PERMISSION_DENIED",
                                 "RESOURCE_EXHAUSTED",
                                 "FAILED_PRECONDITION",
                                 "ABORTED",
                                 "OUT_OF_RANGE",
                                 "UNIMPLEMENTED",
                                 "INTERNAL",
                                 "UNAVAILABLE",
                                 "DATA_LOSS",
                                 "UNAUTHENTICATED"};
  const int code = st.error_code();
  std::string name = code >= 0 && code < 17 ? kNames[code] : std::to_string(code);
  return name + (st.error_message().empty() ? "" : ": " + st.error_message());
}

// ---- The run ---------------------------------------------------------------

struct Decoded {
  std::string ref_id;
  // Stays 0 when the response has no entry for this refId.
  int status = 0;
  std::string error;
  // At most one longer than frames: the bytes of a frame are stored before it is decoded, and
  // decoding stops at the first failure. Equal indexes in both therefore mean the same frame.
  std::vector<std::string> files;  // Arrow bytes, as received
  Frames frames;                   // the same, decoded
  std::string decode_error;        // a frame that could not be read
};

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}
  int Execute();

 private:
  int prepare();
  int connect();
  int call();
  // Prints the message and hands the status back, so that callers can write "return fail(...)".
  // Needs msgs_, which Execute creates before anything else.
  int fail(int status, const std::string& message) {
    msgs_->Error("ombrel-query: " + message);
    return status;
  }
  template <class Resp, class F>
  int invoke(const char* what, const std::string& progressText, F&& rpc, Resp& resp);
  int outputHealth(const pluginv2::CheckHealthResponse& resp);
  int outputQueries(const pluginv2::QueryDataResponse& resp);
  void tableOutput(const std::vector<Decoded>& results);
  Error fileOutput(const std::vector<Decoded>& results, const char* ext);
  Error jsonOutput(const std::vector<Decoded>& results);

  Options o_;
  // The two streams are tested apart, as either may be redirected alone: this one decides the
  // table's default width and cell limit, the next one the progress line and its wiping.
  bool stdout_tty_ = IsTerminal(1);
  bool stderr_tty_ = IsTerminal(2);
  Redactor redact_;
  std::unique_ptr<Messages> msgs_;
  std::unique_ptr<Progress> progress_;
  Canceller canceller_;
  int64_t now_ms_ = 0;
  int64_t from_ms_ = 0;
  int64_t to_ms_ = 0;
  int64_t interval_ms_ = 0;
  DataSource ds_;
  std::vector<QuerySpec> queries_;
  // As the last member it is destroyed first, while msgs_, which the plugin's log callback uses,
  // still exists.
  std::unique_ptr<PluginConnection> conn_;
};

int Run::Execute() {
  msgs_ = std::make_unique<Messages>(redact_, o_.quiet, stderr_tty_);
  progress_ = std::make_unique<Progress>(stderr_tty_ && !o_.quiet);
  // Installed before prepare, which may wait for input, so that Ctrl-C is already noticed there.
  canceller_.Install();
  if (int st = prepare(); st != kExitOk) return st;
  if (int st = connect(); st != kExitOk) return st;
  // The status is kept rather than returned at once, because the plugin has to be stopped whether
  // the call succeeded or not.
  const int st = call();
  progress_->Stop();
  // The plugin goes down through the protocol; after an interrupt it gets
  // little time, so that the tool ends within a second.
  const auto grace = canceller_.interrupted() ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000);
  const std::optional<int> exitStatus = conn_->Stop(grace);
  // Once the plugin is gone the kernel may give its pid to another process, which a second
  // interrupt must not kill.
  canceller_.SetPlugin(-1, "");
  if (o_.verbose && exitStatus) msgs_->Note("plugin exited with status " + std::to_string(*exitStatus));
  // Flushing comes first, as a full disk or a closed pipe may show only when buffered output is
  // really written. An earlier failure keeps its own status.
  std::fflush(stdout);
  if (std::ferror(stdout) && st == kExitOk) return kExitQueryFailed;
  return st;
}

int Run::prepare() {
  // One reading of the clock serves both ends of the range, so "now-6h" to "now" spans exactly six
  // hours.
  now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Metrics belong to the plugin as a whole: that request carries the plugin id alone, so no data
  // source is built and no secret is asked for.
  if (o_.command != Command::kMetrics) {
    auto env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      // An unset variable gives nullopt, an empty one an empty string, so the two remain distinct
      // for BuildDataSource.
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    auto ds = BuildDataSource(o_.source, env, ReadSecret);
    if (!ds.ok()) {
      // After Ctrl-C the failure is reported as an interrupt, not as a bad argument.
      if (canceller_.interrupted()) return fail(kExitInterrupted, "interrupted");
      return fail(kExitBadArguments, ds.error().message());
    }
    ds_ = std::move(*ds);
    redact_ = Redactor(ds_);
  }

  // The range is checked for all commands, so a malformed time also ends a health or metrics run
  // here.
  auto from = ParseTimePoint(o_.from, now_ms_);
  if (!from.ok()) return fail(kExitBadArguments, "--from: " + from.error().message());
  auto to = ParseTimePoint(o_.to, now_ms_);
  if (!to.ok()) return fail(kExitBadArguments, "--to: " + to.error().message());
  if (*from >= *to) return fail(kExitBadArguments, "--from must come before --to");
  from_ms_ = *from;
  to_ms_ = *to;
  // Without a given interval the range is shared out over the points: 6 hours (21600000 ms) at
  // 1000 points make 21600 ms. The division rounds down, so 500 ms at 1000 points would give 0,
  // which max raises to 1. value_or evaluates its argument even when an interval was given, so
  // max_points must not be 0.
  interval_ms_ = o_.interval_ms.value_or(std::max<int64_t>(1, (to_ms_ - from_ms_) / o_.max_points));

  switch (o_.command) {
    case Command::kQuery:
      if (!o_.query_file.empty()) {
        std::string contents;
        // "-" reads standard input to its end. Empty input leaves contents empty, and
        // ParseQueryFile decides what that means.
        if (o_.query_file == "-") {
          std::stringstream ss;
          ss << std::cin.rdbuf();
          contents = ss.str();
        } else {
          std::ifstream in(o_.query_file, std::ios::binary);
          // Tested before parsing, so that a file that cannot be opened is not taken for an empty
          // one.
          if (!in) return fail(kExitBadArguments, "-f: cannot read " + o_.query_file);
          std::stringstream ss;
          ss << in.rdbuf();
          contents = ss.str();
        }
        auto parsed = ParseQueryFile(contents);
        if (!parsed.ok()) return fail(kExitBadArguments, "-f " + o_.query_file + ": " + parsed.error().message());
        queries_ = std::move(*parsed);
      } else {
        // The ref option names this single query; it is not applied to queries from a file.
        queries_.push_back(TextQuery(o_.ref.empty() ? "A" : o_.ref, o_.query_text));
      }
      break;
    case Command::kDatabases: {
      QuerySpec q;
      q.ref_id = o_.ref.empty() ? "A" : o_.ref;
      // The type tells the plugin what to list, and the JSON carries no more than the refId. From
      // here on this is handled like an ordinary query.
      q.query_type = "databases";
      q.json = json{{"refId", q.ref_id}}.dump();
      queries_.push_back(std::move(q));
      break;
    }
    case Command::kCollections: {
      // The database named on the command line wins over the one in the connection string; with
      // neither, the command is refused before a plugin is started.
      std::string db = o_.database;
      if (db.empty()) {
        auto it = ds_.json_data.find("connection");
        // The type is tested first, as get would throw on a JSON value that is not a string.
        if (it != ds_.json_data.end() && it->is_string()) db = DatabaseOf(it->get<std::string>());
      }
      if (db.empty()) {
        return fail(kExitBadArguments,
                    "collections: name the database (collections DB) or put it in the connection string");
      }
      QuerySpec q;
      q.ref_id = o_.ref.empty() ? "A" : o_.ref;
      q.query_type = "collections";
      q.json = json{{"refId", q.ref_id}, {"database", db}}.dump();
      queries_.push_back(std::move(q));
      break;
    }
    case Command::kHealth:
    case Command::kMetrics: break;
  }

  // Done before connecting, so that a directory that cannot be made is reported before a query has
  // run. One that already exists is no error.
  if (!o_.out_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o_.out_dir, ec);
    if (ec) return fail(kExitBadArguments, "--out " + o_.out_dir + ": " + ec.message());
  }
  return kExitOk;
}

int Run::connect() {
  // A plugin reached by address was not started here. SetPlugin is not called for it, so a second
  // interrupt neither kills it nor removes its socket.
  if (!o_.addr.empty()) {
    auto conn = PluginConnection::Connect(o_.addr);
    if (!conn.ok()) return fail(kExitConnectionFailed, conn.error().message());
    conn_ = std::move(*conn);
    if (o_.verbose) msgs_->Note("using the " + conn_->description());
    return kExitOk;
  }
  StartOptions start;
  start.executable = o_.plugin.empty() ? DefaultPluginPath() : o_.plugin;
  start.tls = o_.tls;
  // The plugin gets our environment (proxy, tracing and sanitizer settings
  // pass through) without the variables that held secrets (nor our own
  // resolver choice).
  std::set<std::string> withheld = {kDefaultPasswordEnv};
  // Only the value set by Main is withheld; one that the user exported reaches the plugin.
  if (g_chose_resolver) withheld.insert("GRPC_DNS_RESOLVER");
  if (!o_.source.password_env.empty()) withheld.insert(o_.source.password_env);
  // The second part of the pair is the name of the variable, which is what the loop below
  // compares.
  for (const auto& [key, var] : o_.source.secret_envs) withheld.insert(var);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name ends at the first '=', so a value may contain more of them. An entry without any is
    // compared whole, since substr accepts npos as a length.
    if (withheld.count(entry.substr(0, entry.find('='))) == 0) start.environment.push_back(entry);
  }
  if (o_.verbose) {
    start.on_log_line = [this](const std::string& line) { msgs_->Note("plugin: " + line); };
  }
  progress_->Start("starting the plugin");
  auto conn = PluginConnection::Start(start);
  // Stopped on success and failure alike, before any of the messages below is printed.
  progress_->Stop();
  if (!conn.ok()) return fail(kExitConnectionFailed, conn.error().message());
  conn_ = std::move(*conn);
  // From here on a second interrupt can kill the plugin and remove its socket.
  canceller_.SetPlugin(conn_->pid(), conn_->socket_path());
  if (o_.verbose) {
    msgs_->Note("started the " + conn_->description());
    // The server certificate (the last field) is long: its start is enough.
    std::string line = conn_->handshake_line();
    // Keeps the bar and the 16 characters after it. With the bar at 40 in a line of 1000, substr
    // keeps indexes 0 to 56. A last field of up to 23 characters is shown whole.
    if (const size_t bar = line.rfind('|'); bar != std::string::npos && line.size() - bar > 24) {
      line = line.substr(0, bar + 17) + "\xe2\x80\xa6";
    }
    msgs_->Note("handshake: " + line);
  }
  // An interrupt during the start found no call to cancel and just set the flag, so it takes
  // effect here. Execute returns without stopping the plugin when this stage fails, hence the
  // Stop.
  if (canceller_.interrupted()) {
    conn_->Stop(std::chrono::milliseconds(500));
    return fail(kExitInterrupted, "interrupted");
  }
  return kExitOk;
}

// Makes one blocking call with the deadline and Ctrl-C applied, and turns its gRPC status into an
// exit status. rpc receives the context and the response to fill. Callers use resp only after
// kExitOk; in other cases the message has already been printed.
template <class Resp, class F>
int Run::invoke(const char* what, const std::string& progressText, F&& rpc, Resp& resp) {
  auto ctx = NewContext(o_);
  grpc::Status st;
  {
    Canceller::Guard guard(canceller_, ctx.get());
    progress_->Start(progressText);
    st = rpc(ctx.get(), &resp);
    progress_->Stop();
  }
  if (st.ok()) return kExitOk;
  // Both tests are needed: a plugin may answer CANCELLED without any Ctrl-C, and a call may fail
  // for a reason of its own just as an interrupt arrives.
  if (canceller_.interrupted() && st.error_code() == grpc::StatusCode::CANCELLED) {
    return fail(kExitInterrupted, std::string("interrupted: ") + what + " was cancelled");
  }
  std::string msg = std::string(what) + " failed: " + StatusText(st);
  // This code often means that the connection was lost, and the plugin's last log lines may tell
  // why.
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
    for (const std::string& line : conn_->RecentLog()) msg += "\n  plugin: " + line;
  }
  return fail(kExitConnectionFailed, msg);
}

int Run::call() {
  switch (o_.command) {
    case Command::kHealth: {
      auto stub = pluginv2::Diagnostics::NewStub(conn_->channel());
      pluginv2::CheckHealthRequest req;
      *req.mutable_plugincontext() = MakePluginContext(ds_, now_ms_);
      pluginv2::CheckHealthResponse resp;
      // The lambda refers to stub and req on this stack frame, which works because invoke runs it
      // before returning.
      const int st = invoke(
          "CheckHealth", "checking health",
          [&](grpc::ClientContext* ctx, pluginv2::CheckHealthResponse* r) { return stub->CheckHealth(ctx, req, r); },
          resp);
      if (st != kExitOk) return st;
      return outputHealth(resp);
    }
    case Command::kMetrics: {
      auto stub = pluginv2::Diagnostics::NewStub(conn_->channel());
      pluginv2::CollectMetricsRequest req;
      req.mutable_plugincontext()->set_pluginid(kPluginId);
      pluginv2::CollectMetricsResponse resp;
      const int st = invoke(
          "CollectMetrics", "collecting metrics",
          [&](grpc::ClientContext* ctx, pluginv2::CollectMetricsResponse* r) {
            return stub->CollectMetrics(ctx, req, r);
          },
          resp);
      if (st != kExitOk) return st;
      // The metrics text goes out as received, whatever the output format.
      Out(resp.metrics().prometheus());
      return kExitOk;
    }
    case Command::kQuery:
    case Command::kDatabases:
    case Command::kCollections: {
      auto stub = pluginv2::Data::NewStub(conn_->channel());
      pluginv2::QueryDataRequest req;
      *req.mutable_plugincontext() = MakePluginContext(ds_, now_ms_);
      // All queries travel in one request with the same range, interval and point limit. The
      // response is keyed by refId, which is how outputQueries finds the answers again.
      for (const QuerySpec& q : queries_) {
        auto* dq = req.add_queries();
        dq->set_refid(q.ref_id);
        dq->set_querytype(q.query_type);
        dq->set_json(q.json);
        dq->set_maxdatapoints(o_.max_points);
        dq->set_intervalms(interval_ms_);
        dq->mutable_timerange()->set_fromepochms(from_ms_);
        dq->mutable_timerange()->set_toepochms(to_ms_);
      }
      if (o_.verbose) {
        msgs_->Note("QueryData: " + Plural(queries_.size(), "query", "queries") + ", time range " +
                    Instant::FromUnixMillis(from_ms_).Rfc3339Nano() + " to " +
                    Instant::FromUnixMillis(to_ms_).Rfc3339Nano() + ", interval " + FormatDuration(interval_ms_) +
                    ", max points " + std::to_string(o_.max_points));
      }
      pluginv2::QueryDataResponse resp;
      const std::string progressText =
          queries_.size() == 1 ? "running query " + queries_[0].ref_id
                               : "running " + Plural(queries_.size(), "query", "queries");
      const int st = invoke(
          "QueryData", progressText,
          [&](grpc::ClientContext* ctx, pluginv2::QueryDataResponse* r) { return stub->QueryData(ctx, req, r); },
          resp);
      if (st != kExitOk) return st;
      return outputQueries(resp);
    }
  }
  return kExitOk;
}

int Run::outputHealth(const pluginv2::CheckHealthResponse& resp) {
  // The generated name function returns an empty string for a number it does not know; the number
  // itself is shown then.
  const std::string status = pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()).empty()
                                 ? std::to_string(resp.status())
                                 : pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status());
  const bool ok = resp.status() == pluginv2::CheckHealthResponse::OK;
  // The JSON document is printed for an unhealthy result too, so a script can read the reason. In
  // the other formats standard output stays empty in that case and the lines below go to standard
  // error.
  if (o_.format == Format::kJson) {
    json doc{{"status", status}, {"message", redact_(resp.message())}};
    if (!resp.jsondetails().empty()) {
      // With exceptions turned off, invalid JSON gives a discarded value, and the details are then
      // passed on as a plain string.
      json details = json::parse(resp.jsondetails(), nullptr, false);
      doc["jsonDetails"] = details.is_discarded() ? json(resp.jsondetails()) : details;
    }
    Out(doc.dump() + "\n");
  } else if (ok) {
    Out(status + ": " + resp.message() + "\n");
    if (!resp.jsondetails().empty()) Out("details: " + resp.jsondetails() + "\n");
  }
  if (!ok) {
    msgs_->Error("health: " + status + ": " + resp.message());
    if (o_.format != Format::kJson && !resp.jsondetails().empty()) msgs_->Error("details: " + resp.jsondetails());
    return kExitQueryFailed;
  }
  return kExitOk;
}

int Run::outputQueries(const pluginv2::QueryDataResponse& resp) {
  // One result per refId, in the order the queries were given.
  std::vector<Decoded> results;
  std::set<std::string> seen;
  for (const QuerySpec& q : queries_) {
    // A repeated refId is skipped, since the response map can hold just one answer for it.
    if (!seen.insert(q.ref_id).second) continue;
    Decoded d;
    d.ref_id = q.ref_id;
    auto it = resp.responses().find(q.ref_id);
    if (it == resp.responses().end()) {
      // A missing answer counts as an error, so the run ends with kExitQueryFailed instead of
      // passing over it.
      d.error = "no response for this query";
      results.push_back(std::move(d));
      continue;
    }
    const pluginv2::DataResponse& r = it->second;
    d.status = r.status();
    d.error = r.error();
    for (int frameIdx = 0; frameIdx < r.frames_size(); ++frameIdx) {
      // Stored before decoding, so that Arrow output can still write a frame that cannot be read
      // here.
      d.files.push_back(r.frames(frameIdx));
      auto frame = UnmarshalArrow(r.frames(frameIdx));
      if (!frame.ok()) {
        d.decode_error = "frame " + std::to_string(frameIdx) + ": " + frame.error().message();
        break;
      }
      d.frames.push_back(std::move(*frame));
    }
    results.push_back(std::move(d));
  }

  // A failed write is held back until the errors of the queries have been reported.
  Error written;
  switch (o_.format) {
    case Format::kTable: tableOutput(results); break;
    case Format::kCsv:
      if (!o_.out_dir.empty()) {
        written = fileOutput(results, "csv");
      } else {
        bool first = true;
        for (const Decoded& d : results) {
          for (const Frame& frame : d.frames) {
            if (frame.Fields.empty()) continue;  // the error frame
            // The blank line separates tables. Skipped frames do not touch the flag, so they leave
            // no stray blank lines.
            if (!first) Out("\n");
            first = false;
            Out(RenderCsv(frame));
          }
        }
      }
      break;
    case Format::kJson: written = jsonOutput(results); break;
    case Format::kArrow: written = fileOutput(results, "arrow"); break;
  }

  // One failed query decides the exit status, but the loop goes on so that the others are reported
  // as well.
  int exit = kExitOk;
  for (const Decoded& d : results) {
    // Tables show the notices below their frames. In the other formats they go to standard error,
    // away from the data, and are dropped with --quiet.
    if (o_.format != Format::kTable) {
      for (size_t frameIdx = 0; frameIdx < d.frames.size(); ++frameIdx) {
        const Frame& frame = d.frames[frameIdx];
        if (!frame.Meta) continue;
        for (const Notice& n : frame.Meta->Notices) {
          msgs_->Note(d.ref_id + ": frame " + std::to_string(frameIdx) + ": " + NoticeLine(n));
        }
      }
    }
    if (!d.error.empty()) {
      msgs_->Error(d.ref_id + ": error (status " + std::to_string(d.status) + "): " + d.error);
      exit = kExitQueryFailed;
    }
    if (!d.decode_error.empty()) {
      msgs_->Error(d.ref_id + ": " + d.decode_error);
      exit = kExitQueryFailed;
    }
  }
  if (!written.ok()) return fail(kExitQueryFailed, written.message());
  return exit;
}

void Run::tableOutput(const std::vector<Decoded>& results) {
  TableStyle style;
  // A given value wins, then the terminal's own width, and 0 when standard output is redirected.
  style.width = o_.width.value_or(stdout_tty_ ? TerminalColumns(1) : 0);
  style.max_cell = o_.max_cell.value_or(stdout_tty_ ? 40 : 0);
  style.max_rows = o_.max_rows;
  bool first = true;
  for (const Decoded& d : results) {
    if (!first) Out("\n");
    first = false;
    std::string head = "== " + d.ref_id + ": ";
    if (!d.error.empty()) {
      head += "error, status " + std::to_string(d.status) + " (the message is on standard error)";
    } else {
      head += Plural(d.frames.size(), "frame", "frames") + ", status " + std::to_string(d.status);
    }
    Out(head + "\n");
    std::string executed;
    // The first frame that carries an executed query speaks for the whole refId.
    for (const Frame& frame : d.frames) {
      if (frame.Meta && !frame.Meta->ExecutedQueryString.empty()) {
        executed = frame.Meta->ExecutedQueryString;
        break;
      }
    }
    // Three columns go to the indent, so a width of 80 leaves 77, and widths up to 3 give 0 rather
    // than a wrapped or negative number. Escaping comes before cutting because it can lengthen the
    // text.
    if (!executed.empty()) Out("   " + CutToWidth(EscapeForTerminal(executed), style.width > 3 ? style.width - 3 : 0) + "\n");
    for (const Frame& frame : d.frames) {
      // A failed query's only frame, the empty "error" frame, says nothing more.
      if (!d.error.empty() && frame.Fields.empty()) continue;
      // Frame names come from the plugin's answer; escaping keeps control characters in them from
      // acting on the terminal.
      Out("\n-- frame \"" + EscapeForTerminal(frame.Name) + "\": " + Plural(frame.Rows(), "row", "rows") + ", " +
          Plural(frame.Fields.size(), "field", "fields") + "\n");
      Out(RenderTable(frame, style));
      if (frame.Meta) {
        for (const Notice& n : frame.Meta->Notices) Out(EscapeForTerminal(NoticeLine(n)) + "\n");
      }
    }
  }
}

Error Run::fileOutput(const std::vector<Decoded>& results, const char* ext) {
  // ext is the file suffix and also selects what is written: the received bytes or rendered CSV.
  const bool arrow = std::string_view(ext) == "arrow";
  for (const Decoded& d : results) {
    // Runs over files rather than frames, so that it reaches a last frame that was not decoded.
    // Such a frame has neither a name nor a row count, which the index tests below allow for.
    for (size_t frameIdx = 0; frameIdx < d.files.size(); ++frameIdx) {
      const std::string name = frameIdx < d.frames.size() ? d.frames[frameIdx].Name : "";
      // CSV has nothing to say for the fieldless error frame.
      if (!arrow && (frameIdx >= d.frames.size() || d.frames[frameIdx].Fields.empty())) continue;
      const std::filesystem::path path = std::filesystem::path(o_.out_dir) / FrameFileName(d.ref_id, frameIdx, name, ext);
      // The first failure ends the output; files written before it remain.
      OMBREL_RETURN_IF_ERROR(WriteFile(path, arrow ? d.files[frameIdx] : RenderCsv(d.frames[frameIdx])));
      std::string note = "wrote " + path.string();
      if (frameIdx < d.frames.size()) note += " (" + Plural(d.frames[frameIdx].Rows(), "row", "rows") + ")";
      msgs_->Note(note);
    }
  }
  return Error();
}

Error Run::jsonOutput(const std::vector<Decoded>& results) {
  QueryDataResponse model;
  for (const Decoded& d : results) {
    DataResponse r;
    r.Frames = d.frames;
    // The error is stored beside the frames, so a failed query keeps those it returned. A decoding
    // failure is not part of this document and is reported by outputQueries.
    if (!d.error.empty()) r.Error = Error::New(d.error);
    r.Status = ombrel::Status{d.status};
    model.Responses[d.ref_id] = std::move(r);
  }
  auto [text, err] = MarshalJSON(model);
  if (!err.ok()) return Error::Wrap("response as JSON", err);
  text += '\n';
  // All results form a single document, so one fixed file name is enough here, unlike the file per
  // frame in fileOutput.
  if (o_.out_dir.empty()) {
    Out(text);
    return Error();
  }
  const std::filesystem::path path = std::filesystem::path(o_.out_dir) / "response.json";
  OMBREL_RETURN_IF_ERROR(WriteFile(path, text));
  msgs_->Note("wrote " + path.string());
  return Error();
}

}  // namespace

// Prepares the process, parses the arguments and returns the exit status. The signal and resolver
// steps must stay ahead of Run, which may start threads and open channels. With SIGPIPE ignored,
// writing to a closed pipe fails with an error that Execute can turn into a status, where the
// default would end the process at once.
int Main(const std::vector<std::string>& args) {
  // Before any thread exists, so that every later thread inherits the mask.
  Interrupts::Get().Start();
  // Host names (--addr localhost:PORT) are resolved by the system's resolver
  // (getaddrinfo, /etc/hosts) as every other command-line tool does, rather
  // than by c-ares, which also leaves a small allocation behind at exit that
  // the leak checker of the sanitizer builds reports. Read by gRPC when it
  // starts, so set before any channel exists; a user's own choice stays.
  if (std::getenv("GRPC_DNS_RESOLVER") == nullptr) {
    ::setenv("GRPC_DNS_RESOLVER", "native", 1);
    // Tells Run::connect to leave the variable out of the plugin's environment.
    g_chose_resolver = true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto options = ParseArgs(args);
  if (!options.ok()) {
    // Printed directly, as Messages exists only once Run::Execute has begun.
    std::fprintf(stderr, "ombrel-query: %s\nRun ombrel-query --help for the commands and options.\n",
                 options.error().message().c_str());
    return kExitBadArguments;
  }
  if (options->help) {
    Out(HelpText());
    return kExitOk;
  }
  Run run(std::move(*options));
  return run.Execute();
}

}  // namespace ombrel::querytool

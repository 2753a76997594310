#include "mongo/client.h"

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "mongo/client_internal.h"
#include "mongo/driver.h"
#include "mongo/messages.h"
#include "mongo/pool_internal.h"
#include "mongo/proxy.h"

namespace ombrel::mongo {
namespace {

constexpr auto kConnectDeadline = std::chrono::seconds(20);

struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;

struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;

// Collects every document of the cursor, which is destroyed on every way out.
// The command that opens the cursor runs with the first next(): its failure
// is the operation's error. A failure while fetching a later batch is an
// error too ("result cut short after N documents: ..."): a partial result is
// never passed off as the whole one.
//
// The context is asked again whenever a document arrives more than
// kCancelCheckInterval after the last question: once it is done (cancelled,
// or past its deadline), reading stops with its error and the cursor is
// closed. A batch already in memory is read in far less than the interval,
// and the first document after a fetch of the next batch comes later than
// that, so a cancelled query fetches at most the one batch that was in
// flight. Asking per document would be too dear: the gRPC call's
// cancellation probe polls its completion queue.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(2);

Error tooDeep() {
  return Error::New("result document nested too deeply: more than " + std::to_string(kMaxDocumentDepth) +
                    " levels");
}

bool withinDepth(const bson_t* doc) { return WithinDepth(bson_get_data(doc), doc->len); }


Error collect(const Context& ctx, CursorPtr cursor, ConnSet& conns, DocSink& sink) {
  size_t count = 0;
  const bson_t* doc = nullptr;
  auto lastCheck = std::chrono::steady_clock::now();
  FetchSizer sizer(cursor.get());
  sink.Expect(sizer.Expected());
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck >= kCancelCheckInterval) {
      OMBREL_RETURN_IF_ERROR(ctx.Err());
      lastCheck = now;
    }
    if (!withinDepth(doc)) return tooDeep();
    OMBREL_RETURN_IF_ERROR(sink.Add(*doc));
    // After the document: the size set now is that of the batches after the
    // one being read, and the sink sized its storage for this one already.
    if (sizer.Saw(doc->len)) sink.Expect(sizer.Expected());
    ++count;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) {
    Error failed = callError(ctx, err, conns);
    if (count == 0 || ctx.Done()) return failed;
    // A result cut short (the connection dropped while fetching a later
    // batch) is an error, not a smaller result.
    return Error::New("result cut short after " + std::to_string(count) + " documents: " + err.message);
  }
  return Error();
}

// The driver stops the process on a find without a collection name; the
// server answers this for every other operation on such a namespace.
Error checkNamespace(const std::string& database, const std::string& collection) {
  if (!database.empty() && !collection.empty()) return Error();
  return Error::New("Invalid namespace specified '" + database + "." + collection + "'");
}

class mongoClient final : public Client {
 public:
  mongoClient(std::shared_ptr<ClientPool> pool, std::string database)
      : pool_(std::move(pool)), database_(std::move(database)) {}

  using Client::Aggregate;
  using Client::Find;

  Error Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                  const bson_t& pipeline, const bson_t* options, DocSink& sink) override {
    OMBREL_ASSIGN_OR_RETURN(Lease lease, Lease::Acquire(*pool_, ctx, checkNamespace(database, collection)));
    CollectionPtr coll(mongoc_client_get_collection(lease.get(), database.c_str(), collection.c_str()));
    CursorPtr cursor(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline, options, nullptr));
    return collect(ctx, std::move(cursor), lease.conns(), sink);
  }

  Error Disconnect(const Context&) override {
    pool_->DropIdle();
    return Error();
  }

  Error Find(const Context& ctx, const std::string& database, const std::string& collection,
             const bson_t& filter, const bson_t* options, DocSink& sink) override {
    OMBREL_ASSIGN_OR_RETURN(Lease lease, Lease::Acquire(*pool_, ctx, checkNamespace(database, collection)));
    CollectionPtr coll(mongoc_client_get_collection(lease.get(), database.c_str(), collection.c_str()));
    return collect(ctx, CursorPtr(mongoc_collection_find_with_opts(coll.get(), &filter, options, nullptr)),
                   lease.conns(), sink);
  }

  std::string GetDatabase() const override { return database_; }

  Result<std::vector<std::string>> ListCollections(const Context& ctx, const std::string& database) override {
    OMBREL_ASSIGN_OR_RETURN(Lease lease, Lease::Acquire(*pool_, ctx));
    mongoc_database_t* db = mongoc_client_get_database(lease.get(), database.c_str());
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_database_get_collection_names_with_opts(db, opts, &err);
    bson_destroy(opts);
    mongoc_database_destroy(db);
    return takeNames(ctx, names, err, lease.conns());
  }

  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override {
    OMBREL_ASSIGN_OR_RETURN(Lease lease, Lease::Acquire(*pool_, ctx));
    bson_t* opts = emptyFilterOptions();
    bson_error_t err;
    char** names = mongoc_client_get_database_names_with_opts(lease.get(), opts, &err);
    bson_destroy(opts);
    return takeNames(ctx, names, err, lease.conns());
  }

  Error Ping(const Context& ctx) override {
    OMBREL_ASSIGN_OR_RETURN(Lease lease, Lease::Acquire(*pool_, ctx));
    lease.pooled().failure = {};
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    bson_error_t err;
    bool ok = mongoc_client_command_simple(lease.get(), "admin", &cmd, mongoc_client_get_read_prefs(lease.get()),
                                           nullptr, &err);
    bson_destroy(&cmd);
    return ok ? Error() : pingError(ctx, err, lease.pooled());
  }

  SingleResult RunCommand(const Context& ctx, const std::string& database, const bson_t& command) override {
    Result<Lease> acquired = Lease::Acquire(*pool_, ctx);
    if (!acquired.ok()) return SingleResult(acquired.error());
    Lease& lease = *acquired;
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(lease.get(), database.c_str(), &command, nullptr, &reply, &err);
    SingleResult result = !ok                  ? SingleResult(callError(ctx, err, lease.conns()))
                          : withinDepth(&reply) ? SingleResult(&reply)
                                                : SingleResult(tooDeep());
    bson_destroy(&reply);
    return result;
  }

 private:
  // A failed ping as a message that names its cause, decided by the driver's
  // error domain and code and by the step of our own connection set-up that
  // failed (never by the driver's text, which may quote the connection string).
  // Other failures keep the driver's error.
  Error pingError(const Context& ctx, const bson_error_t& err, PooledClient& pc) const {
    Error failed = callError(ctx, err, pc.conns);
    if (ctx.Done()) return failed;
    // The message for the user, with the driver's error as its cause (for
    // the logs of whoever calls, never in the message).
    auto named = [&](const Error& message) {
      return Error::WithCause(message.message(), Error::WithCause(failed.message(), message));
    };
    if (err.domain == MONGOC_ERROR_CLIENT && err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
      return named(MessageError(kInvalidUsernameOrPassword));
    }
    switch (pc.failure.step) {
      case ConnectFailure::kResolve:
        return named(MessageError(kHostNotResolved, pc.failure.where));
      case ConnectFailure::kConnect:
        return named(MessageError(kServerUnreachable, pc.failure.where));
      case ConnectFailure::kTls:
        return named(MessageError(kTlsHandshakeFailed, pc.failure.where));
      case ConnectFailure::kNone:
        break;
    }
    if (err.domain == MONGOC_ERROR_SERVER_SELECTION) return named(MessageError(kServerSelectionTimeout));
    if (err.domain == MONGOC_ERROR_STREAM) return named(MessageError(kServerUnreachable, pool_->hosts()));
    return failed;
  }

  // {"filter": {}}: listings are made with an empty filter document.
  static bson_t* emptyFilterOptions() { return BCON_NEW("filter", "{", "}"); }

  static Result<std::vector<std::string>> takeNames(const Context& ctx, char** names, const bson_error_t& err,
                                                    ConnSet& conns) {
    if (names == nullptr) return callError(ctx, err, conns);
    std::vector<std::string> out;
    for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
    bson_strfreev(names);
    return out;
  }

  std::shared_ptr<ClientPool> pool_;
  std::string database_;
};

// Creates the first client with a deadline of its own: for "mongodb+srv"
// connection strings the driver looks up DNS records here. If the deadline
// passes, the worker finishes (and frees what it made) in the background.
Result<std::unique_ptr<PooledClient>> createWithDeadline(std::shared_ptr<ClientPool> pool) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Result<std::unique_ptr<PooledClient>> result = Error::New("not started");
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, pool] {
    auto r = pool->Acquire();
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->abandoned) {
      if (r.ok()) pool->Release(std::move(*r));
      return;
    }
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->cv.wait_for(lock, kConnectDeadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return Error::Timeout("context deadline exceeded");
  }
  return std::move(shared->result);
}

}  // namespace

Doc SingleResult::Raw() const {
  OMBREL_CHECK(err_.ok(), "single result has no document");
  return reply_[0];
}

Result<Docs> Client::Aggregate(const Context& ctx, const std::string& database, const std::string& collection,
                               const bson_t& pipeline, const bson_t* options) {
  DocsSink sink;
  OMBREL_RETURN_IF_ERROR(Aggregate(ctx, database, collection, pipeline, options, sink));
  return std::move(sink.docs);
}

Result<Docs> Client::Find(const Context& ctx, const std::string& database, const std::string& collection,
                          const bson_t& filter, const bson_t* options) {
  DocsSink sink;
  OMBREL_RETURN_IF_ERROR(Find(ctx, database, collection, filter, options, sink));
  return std::move(sink.docs);
}

Result<std::unique_ptr<Client>> NewMongoClient(const Settings& settings) {
  InitDriver();
  ConnectionTarget target = buildConnectionTarget(settings);
  OMBREL_ASSIGN_OR_RETURN(ClientOptions options, getClientOptions(settings));

  // Every connection goes through the secure SOCKS proxy when both the
  // settings and the host's environment ask for it.
  std::shared_ptr<SecureSocksDialer> dialer;
  Options proxy_options;
  proxy_options.Enabled = settings.SecureSocksProxyEnabled;
  proxy_options.Auth = AuthOptions{settings.DatasourceUID, ""};
  if (SecureSocksProxyEnabled(&proxy_options)) {
    OMBREL_ASSIGN_OR_RETURN(dialer, NewSecureSocksProxyContextDialer(&proxy_options));
  }

  // The driver's error text is not passed on: it may quote the connection
  // string, password included. A missing host list is told apart by meaning.
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(target.uri.c_str(), &err);
  if (uri == nullptr) {
    return MessageError(target.hosts.empty() ? kMissingConfigInformation : kInvalidConnection);
  }
  auto pool = std::make_shared<ClientPool>(uri, target.hosts, std::move(options), std::move(dialer));
  OMBREL_ASSIGN_OR_RETURN(std::unique_ptr<PooledClient> first, createWithDeadline(pool));
  pool->Release(std::move(first));
  return std::unique_ptr<Client>(new mongoClient(std::move(pool), std::move(target.database)));
}

}  // namespace ombrel::mongo

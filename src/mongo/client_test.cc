// The client against a real MongoDB-wire server (FerretDB).
#include "mongo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "base/check.h"
#include "mongo/client_internal.h"
#include "mongo/messages.h"
#include "test_server.h"

namespace ombrel::mongo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testmongo::ServerOptions;
using testmongo::TestServer;
using testmongo::TlsMode;

// Short server selection so that failures show quickly.
constexpr char kFast[] = "?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000";

// The caller owns the result and frees it with bson_destroy. The length -1 tells libbson to stop
// at the terminating NUL. Malformed JSON records a test failure and returns null, so the literals
// passed here must be valid. err is filled in only on failure, which is also the only time its
// message is streamed.
bson_t* fromJson(const char* json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  EXPECT_NE(b, nullptr) << err.message;
  return b;
}

// Keeps the order of the result, so an ElementsAre on the strings checks sorting as well as
// content.
std::vector<std::string> toJson(const Docs& docs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < docs.size(); ++i) out.push_back(docs[i].ToJson());
  return out;
}

// Returns null after recording a failure, so callers assert on the pointer before using it.
// Success does not show that a server is reachable, because NewMongoClient does not wait for one;
// tests of refused connections rely on that.
std::unique_ptr<Client> mustConnect(const Settings& s) {
  auto c = NewMongoClient(s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

class MongoClientTest : public ::testing::Test {
 protected:
  // Each test gets a server of its own with the same data, so a test may add collections or stop
  // the server without affecting others. The quantities 5, 1 and 9 are what the filter, sort and
  // sum expectations below are worked out from.
  void SetUp() override {
    auto s = TestServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_
                    ->Insert("shop", "orders",
                             {R"({"_id": 1, "item": "pen", "qty": 5, "at": {"$date": "2024-01-01T00:00:00Z"}})",
                              R"({"_id": 2, "item": "ink", "qty": 1})", R"({"_id": 3, "item": "pad", "qty": 9})"})
                    .ok());
    ASSERT_TRUE(server_->Insert("shop", "customers", {R"({"_id": 1})"}).ok());
    settings_.Connection = server_->address() + "/shop" + kFast;
    client_ = mustConnect(settings_);
    ASSERT_NE(client_, nullptr);
  }

  // Members are destroyed in reverse order, so the client closes its connections before the server
  // goes away. Keep server_ declared ahead of client_.
  std::unique_ptr<TestServer> server_;
  Settings settings_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(MongoClientTest, PingAndDatabase) {
  EXPECT_TRUE(client_->Ping(ctx_).ok());
  // The database is the last "/" piece taken verbatim, so the query string stays attached:
  // "shop?serverSelectionTimeoutMS=2000" and the rest of kFast.
  EXPECT_EQ(client_->GetDatabase(), std::string("shop") + kFast);
}

TEST_F(MongoClientTest, FindWithFilterAndOptions) {
  bson_t* filter = fromJson(R"({"qty": {"$gt": 2}})");
  bson_t* opts = fromJson(R"({"sort": {"qty": -1}, "limit": 5})");
  // The filter drops _id 2, whose qty is 1. The descending sort then puts qty 9 before qty 5, and
  // the limit of 5 cuts nothing.
  auto docs = client_->Find(ctx_, "shop", "orders", *filter, opts);
  bson_destroy(filter);
  bson_destroy(opts);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  EXPECT_THAT(toJson(*docs), ElementsAre(R"({ "_id" : 3, "item" : "pad", "qty" : 9 })",
                                         R"({ "_id" : 1, "item" : "pen", "qty" : 5, "at" : { "$date" : )"
                                         R"("2024-01-01T00:00:00Z" } })"));
}

TEST_F(MongoClientTest, FindAcrossBatchesKeepsEveryDocument) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("{\"_id\": " + std::to_string(i) + ", \"v\": " + std::to_string(i) + "}");
  ASSERT_TRUE(server_->Insert("shop", "many", many).ok());
  bson_t filter = BSON_INITIALIZER;
  // With 7 documents a batch, 250 documents take 36 batches: 35 full ones and a last one of 5. The
  // sort makes index 249 the last document of the last batch.
  bson_t* opts = fromJson(R"({"sort": {"_id": 1}, "batchSize": 7})");
  auto docs = client_->Find(ctx_, "shop", "many", filter, opts);
  bson_destroy(opts);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  ASSERT_EQ(docs->size(), 250u);
  EXPECT_EQ((*docs)[249].ToJson(), R"({ "_id" : 249, "v" : 249 })");
}

// The batch sizes a cursor asks for after its first batch, recorded from the
// driver's own command events.
struct GetMoreLog {
  std::vector<int64_t> batchSizes;  // -1: none asked for
  // The driver calls this as a plain C function, so it is static and finds its log through the
  // event's context, the pointer given to mongoc_client_set_apm_callbacks. Commands other than
  // getMore are skipped, which leaves out the find that brings the first batch.
  static void Started(const mongoc_apm_command_started_t* event) {
    if (std::string_view(mongoc_apm_command_started_get_command_name(event)) != "getMore") return;
    auto* self = static_cast<GetMoreLog*>(mongoc_apm_command_started_get_context(event));
    bson_iter_t it;
    const bson_t* cmd = mongoc_apm_command_started_get_command(event);
    // bson_iter_as_int64 reads the size whether the driver encoded it as a 32-bit or a 64-bit
    // integer.
    self->batchSizes.push_back(bson_iter_init_find(&it, cmd, "batchSize") ? bson_iter_as_int64(&it) : -1);
  }
};

TEST_F(MongoClientTest, LaterBatchesAreSizedUnlessTheQuerySetsASize) {
  // 3,000 documents of about 2 KiB: a server left to choose sends all but
  // the first 101 in one batch.
  const std::string pad(2000, 'x');
  std::vector<std::string> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back("{\"_id\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}");
  ASSERT_TRUE(server_->InsertMany("shop", "wide", docs).ok());
  struct Case {
    const char* options;
    size_t documents;
    size_t first;  // the documents expected of the first batch
    // Of every getMore, given the documents kFetchBatchBytes hold.
    std::function<bool(int64_t asked, int64_t perBatch)> ok;
  };
  // After the first 101 documents, 2,899 remain in the first case, more than one sized batch
  // holds, so several getMores are seen. The limit of 2,500 leaves a smaller last request, hence
  // "at most" instead of "equal". A limit of 40 fits the first batch, and its empty function means
  // that no getMore is expected.
  const Case cases[] = {
      {R"({"sort": {"_id": 1}})", 3000, 101, [](int64_t n, int64_t per) { return n == per; }},
      {R"({"sort": {"_id": 1}, "batchSize": 700})", 3000, 700, [](int64_t n, int64_t) { return n == 700; }},
      // The driver asks for no more than the limit leaves.
      {R"({"sort": {"_id": 1}, "limit": 2500})", 2500, 101, [](int64_t n, int64_t per) { return n <= per; }},
      {R"({"sort": {"_id": 1}, "limit": 40})", 40, 40, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    GetMoreLog log;
    // The test drives the driver directly, as it needs the command events and the cursor itself,
    // which the Client interface does not expose. log must outlive this client, since the callback
    // writes into it.
    mongoc_client_t* raw = mongoc_client_new(("mongodb://" + server_->address() + "/shop").c_str());
    ASSERT_NE(raw, nullptr);
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(cbs, &GetMoreLog::Started);
    mongoc_client_set_apm_callbacks(raw, cbs, &log);
    mongoc_collection_t* coll = mongoc_client_get_collection(raw, "shop", "wide");
    bson_t filter = BSON_INITIALIZER;
    bson_t* opts = fromJson(c.options);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
    FetchSizer sizer(cursor);
    // Nothing has been read yet, so this is the size expected of the first batch.
    EXPECT_EQ(sizer.Expected(), c.first);
    const bson_t* doc = nullptr;
    size_t n = 0;
    int64_t perBatch = 0;
    bool inOrder = true;
    while (mongoc_cursor_next(cursor, &doc)) {
      // With _id as a 32-bit integer a document takes 2,024 bytes, so this is 2097152 / 2024 =
      // 1036, rounded down. The padding makes all documents equally long, so the value left after
      // the loop holds for the whole result.
      perBatch = static_cast<int64_t>(FetchSizer::kFetchBatchBytes / doc->len);
      // What the sink is told to expect is what the cursor asks for next.
      if (sizer.Saw(doc->len) && c.ok) {
        // Reached only when Saw has just reset the size, at documents 1, 2, 4, 8 and so on. The
        // limit of 2,500 is above the computed size, so it does not lower the expectation here.
        EXPECT_EQ(sizer.Expected(), static_cast<size_t>(std::min<int64_t>(perBatch, c.documents))) << n;
      }
      bson_iter_t it;
      // The ids run from 0 in sorted order, so document n must have _id n. A document lost or
      // repeated where two batches meet breaks this even if the total happens to be right.
      inOrder = inOrder && bson_iter_init_find(&it, doc, "_id") && bson_iter_as_int64(&it) == static_cast<int64_t>(n);
      ++n;
    }
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on an error, so only this check tells a
    // complete result from a broken one.
    EXPECT_FALSE(mongoc_cursor_error(cursor, &err)) << err.message;
    // The cursor and the collection were made from the client and must be destroyed before it.
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(raw);
    mongoc_apm_callbacks_destroy(cbs);
    EXPECT_EQ(n, c.documents);
    EXPECT_TRUE(inOrder);
    if (!c.ok) {
      EXPECT_TRUE(log.batchSizes.empty());
      continue;
    }
    ASSERT_FALSE(log.batchSizes.empty());
    for (int64_t asked : log.batchSizes) EXPECT_TRUE(c.ok(asked, perBatch)) << asked << " of " << perBatch;
  }
}

// What a sink is told to expect, in order with the documents it is given.
class ExpectLog final : public DocSink {
 public:
  // Returns success each time, so that Find reads the cursor to its end.
  Error Add(const bson_t&) override {
    ++added;
    return Error();
  }
  // Pairs the announced size with the number of documents received so far, which shows when in the
  // stream the announcement came.
  void Expect(size_t docs) override { told.emplace_back(added, docs); }
  size_t added = 0;
  std::vector<std::pair<size_t, size_t>> told;  // (documents added before, expected)
};

// The sink sizes its storage by what it is told: the first batch before its
// first document, the later batches only once documents of the first have
// come (told earlier, a 1-document result would be sized for thousands).
TEST_F(MongoClientTest, SinkIsToldTheBatchesAsTheyCome) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("{\"_id\": " + std::to_string(i) + "}");
  ASSERT_TRUE(server_->Insert("shop", "batches", many).ok());
  struct Case {
    const char* options;
    size_t documents;
    size_t first;
  };
  // Without options the first batch is expected to hold 101 documents, a limit of 1 lowers that to
  // 1, and an explicit batch size of 7 replaces it.
  const Case cases[] = {
      {R"({"sort": {"_id": 1}})", 250, 101},
      {R"({"sort": {"_id": 1}, "limit": 1})", 1, 1},
      {R"({"sort": {"_id": 1}, "batchSize": 7})", 250, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    bson_t filter = BSON_INITIALIZER;
    bson_t* opts = fromJson(c.options);
    ExpectLog sink;
    Error err = client_->Find(ctx_, "shop", "batches", filter, opts, sink);
    bson_destroy(opts);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(sink.added, c.documents);
    ASSERT_FALSE(sink.told.empty());
    // The first announcement must come before any document, so its count of added documents is 0.
    EXPECT_EQ(sink.told.front(), std::make_pair(size_t{0}, c.first));
    for (size_t i = 1; i < sink.told.size(); ++i) EXPECT_GT(sink.told[i].first, 0u) << i;
  }
}

// A first batch is never expected larger than a server's, whatever limit the
// query sets (the most negative int64 included: its magnitude is read
// without overflow).
TEST_F(MongoClientTest, FirstBatchExpectedWithinTheLimit) {
  mongoc_client_t* raw = mongoc_client_new(("mongodb://" + server_->address() + "/shop").c_str());
  ASSERT_NE(raw, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(raw, "shop", "orders");
  // In MongoDB a negative limit asks for a single batch of at most its magnitude, so -5 counts as
  // 5. The magnitude of the smallest int64, 9223372036854775808, does not fit an int64, so plain
  // negation would overflow. Both extreme limits are far above 101 and leave the first batch at
  // that size.
  const std::pair<const char*, size_t> cases[] = {
      {R"({})", 101},
      {R"({"limit": 5})", 5},
      {R"({"limit": -5})", 5},
      {R"({"limit": {"$numberLong": "-9223372036854775808"}})", 101},
      {R"({"limit": {"$numberLong": "9223372036854775807"}})", 101},
  };
  for (const auto& [options, expected] : cases) {
    SCOPED_TRACE(options);
    bson_t filter = BSON_INITIALIZER;
    bson_t* opts = fromJson(options);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
    // The cursor is not advanced, so the expected size comes from the query's options alone. The
    // temporary sizer holds a pointer to the cursor and is gone before the cursor is destroyed.
    EXPECT_EQ(FetchSizer(cursor).Expected(), expected);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(raw);
}

TEST_F(MongoClientTest, MissingDatabaseOrCollectionIsEmpty) {
  bson_t filter = BSON_INITIALIZER;
  // MongoDB answers a find on a name that does not exist with an empty result, and the client must
  // not turn that into an error.
  auto docs = client_->Find(ctx_, "nowhere", "nothing", filter, nullptr);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  EXPECT_TRUE(docs->empty());
}

TEST_F(MongoClientTest, FailingFindIsAnError) {
  bson_t* filter = fromJson(R"({"qty": {"$nosuchoperator": 1}})");
  auto docs = client_->Find(ctx_, "shop", "orders", *filter, nullptr);
  bson_destroy(filter);
  ASSERT_FALSE(docs.ok());
  // The server's own text has to reach the caller, so that the user can see which part of the
  // query was refused.
  EXPECT_THAT(docs.error().message(), HasSubstr("nosuchoperator"));
}

TEST_F(MongoClientTest, Aggregate) {
  // The array is wrapped in a document so that it can be written as a JSON object; Aggregate takes
  // the bare array, which is cut out below.
  bson_t* pipeline = fromJson(
      R"({"pipeline": [{"$match": {"qty": {"$lt": 9}}}, {"$group": {"_id": null, "total": {"$sum": "$qty"}}}]})");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, pipeline, "pipeline"));
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_array(&it, &len, &data);
  bson_t stages;
  // stages is a view of the bytes inside pipeline, not a copy. It needs no bson_destroy of its
  // own, and pipeline must stay alive until Aggregate has returned.
  bson_init_static(&stages, data, len);
  auto docs = client_->Aggregate(ctx_, "shop", "orders", stages, nullptr);
  bson_destroy(pipeline);
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  // The match drops the document with qty 9, which leaves 5 + 1 = 6.
  EXPECT_THAT(toJson(*docs), ElementsAre(R"({ "_id" : null, "total" : 6 })"));
}

TEST_F(MongoClientTest, Listings) {
  auto dbs = client_->ListDatabases(ctx_);
  ASSERT_TRUE(dbs.ok()) << dbs.error().message();
  // Only membership is checked, as the server may list other databases too.
  EXPECT_THAT(*dbs, Contains("shop"));
  auto colls = client_->ListCollections(ctx_, "shop");
  ASSERT_TRUE(colls.ok()) << colls.error().message();
  std::vector<std::string> sorted = *colls;
  // Sorting keeps the test independent of the order in which the server lists collections.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre("customers", "orders"));
}

TEST_F(MongoClientTest, RunCommand) {
  bson_t* cmd = fromJson(R"({"count": "orders"})");
  SingleResult r = client_->RunCommand(ctx_, "shop", *cmd);
  bson_destroy(cmd);
  ASSERT_TRUE(r.Err().ok()) << r.Err().message();
  EXPECT_THAT(r.Raw().ToJson(), HasSubstr(R"("n" : 3)"));

  bson_t* bad = fromJson(R"({"noSuchCommand": 1})");
  SingleResult e = client_->RunCommand(ctx_, "shop", *bad);
  bson_destroy(bad);
  ASSERT_FALSE(e.Err().ok());
  EXPECT_THAT(e.Err().message(), HasSubstr("noSuchCommand"));
  // Raw requires a successful result; calling it on a failed one throws instead of returning an
  // empty document.
  EXPECT_THROW(e.Raw(), ProgrammingError);
}

TEST_F(MongoClientTest, StoppedServerFailsPing) {
  // This ping leaves a working connection behind, so the second one tests the loss of a server
  // that had been reached, not a failed first connection.
  ASSERT_TRUE(client_->Ping(ctx_).ok());
  server_->Stop();
  EXPECT_FALSE(client_->Ping(ctx_).ok());
}

TEST(NewMongoClientTest, WrongPortConnectsButPingFails) {
  auto port = testmongo::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  Settings s;
  // Creating the client succeeds because it does not wait for a server. The ping then fails, and
  // the timeouts in kFast keep that wait short.
  s.Connection = "mongodb://127.0.0.1:" + std::to_string(*port) + "/" + kFast;
  auto c = mustConnect(s);
  ASSERT_NE(c, nullptr);
  Error err = c->Ping(Context::Background());
  ASSERT_FALSE(err.ok());
}

TEST(NewMongoClientTest, SettingsErrorsMapToMessages) {
  struct Case {
    const char* connection;
    const char* user;
    const char* want_key;
  };
  // A missing host is reported as missing configuration, with or without a user and even when a
  // database is given. A port that is not a number and an empty replicaSet are rejections of the
  // connection string.
  const Case cases[] = {
      {"", "", kMissingConfigInformation},
      {"", "ann", kMissingConfigInformation},
      {"mongodb:///db", "", kMissingConfigInformation},
      {"h:notaport/db", "", kInvalidConnection},
      {"mongodb://h/db?replicaSet=", "", kInvalidConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    Settings s;
    s.Connection = c.connection;
    s.User = c.user;
    s.Password = "hunter2";
    auto r = NewMongoClient(s);
    ASSERT_FALSE(r.ok());
    // The whole text is compared, so a message that also contained the password or the connection
    // string would fail.
    EXPECT_EQ(r.error().message(), MessageText(c.want_key));
  }
}

TEST(NewMongoClientTest, CertificateErrorsComeFirst) {
  Settings s;  // no host either: the certificate is checked before the connection string
  s.TLSAuthWithCACert = true;
  s.TLSCACert = "nope";
  auto r = NewMongoClient(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), MessageText(kInvalidCACert));
  // With the CA switch off, the bad TLSCACert no longer matters, and the empty client pair becomes
  // the error.
  s.TLSAuthWithCACert = false;
  s.TLSAuth = true;
  r = NewMongoClient(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), MessageText(kInvalidClientCert));
}

TEST(AuthTest, PasswordWithUriCharactersAndRefusedCredentials) {
  ServerOptions options;
  options.user = "tester";
  // Unencoded, "@", ":", "/" and "?" would end a part of the connection string early. A successful
  // ping shows that the password reaches the server intact.
  options.password = "p@ss:w/rd?x";
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Settings s;
  s.Connection = (*server)->address() + "/admin" + kFast + "&authSource=admin";
  s.User = "tester";
  s.Password = options.password;
  auto good = mustConnect(s);
  ASSERT_NE(good, nullptr);
  EXPECT_TRUE(good->Ping(Context::Background()).ok());

  s.Password = "wrong";
  // Making the client still succeeds with the wrong password; the credentials are checked once a
  // connection is opened by the ping.
  auto bad = mustConnect(s);
  ASSERT_NE(bad, nullptr);
  Error err = bad->Ping(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("wrong")));
}

// TLS against the server's TLS listener with test-generated certificates.
class TlsTest : public ::testing::TestWithParam<TlsMode> {};

// The rows below fill these fields by position, so a reordered or inserted field changes their
// meaning. The last two give the expected ping result for each server mode, as the same client
// settings can pass one and fail the other.
struct TlsCase {
  const char* name;
  bool ca_switch;
  bool use_other_ca;
  bool skip_verify;
  bool client_switch;
  bool other_client;
  const char* server_name;
  bool want_ok_server_only;
  bool want_ok_mutual;
};

TEST(TlsTest, Matrix) {
  // Skip-verify turns the failure with another CA into a success. A client certificate from
  // another CA matters only to the server that asks for one, so that row passes the server-only
  // mode and fails the mutual one.
  const TlsCase cases[] = {
      {"CA verification", true, false, false, false, false, "", true, false},
      {"CA verification and client certificate", true, false, false, true, false, "", true, true},
      {"another CA fails", true, true, false, true, false, "", false, false},
      {"another CA with skip-verify", true, true, true, true, false, "", true, true},
      {"client certificate of another CA", true, false, false, true, true, "", true, false},
      {"server name matching the certificate", true, false, false, true, false, testmongo::kServerName, true, true},
      {"server name not in the certificate", true, false, false, true, false, "wrong.example", false, false},
  };
  for (TlsMode mode : {TlsMode::kServerOnly, TlsMode::kMutual}) {
    ServerOptions options;
    options.tls = mode;
    auto server = TestServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    const auto& certs = (*server)->certs();
    for (const TlsCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == TlsMode::kMutual ? " (mutual)" : " (server only)"));
      Settings s;
      s.Connection = (*server)->tls_address() + "/" + kFast;
      s.TLSAuthWithCACert = c.ca_switch;
      s.TLSCACert = c.use_other_ca ? certs.other_ca.cert_pem : certs.ca.cert_pem;
      s.InsecureSkipVerify = c.skip_verify;
      s.TLSAuth = c.client_switch;
      const auto& pair = c.other_client ? certs.other_client : certs.client;
      s.TLSClientCert = pair.cert_pem;
      s.TLSClientKey = pair.key_pem;
      // The server name takes effect only together with the client certificate switch, so the rows
      // that set a name also turn that switch on.
      s.ServerName = c.server_name;
      auto client = mustConnect(s);
      // The client must be created even in rows that expect failure, because a failed handshake
      // shows only at the first call.
      ASSERT_NE(client, nullptr);
      bool want = mode == TlsMode::kMutual ? c.want_ok_mutual : c.want_ok_server_only;
      Error err = client->Ping(Context::Background());
      EXPECT_EQ(err.ok(), want) << err.message();
      if (want && err.ok()) {
        auto dbs = client->ListDatabases(Context::Background());
        EXPECT_TRUE(dbs.ok()) << "a second call reuses or reopens a TLS connection";
      }
    }
  }
}

TEST(TlsTest, PlainClientToTlsListenerFails) {
  ServerOptions options;
  options.tls = TlsMode::kServerOnly;
  auto server = TestServer::Start(options);
  ASSERT_TRUE(server.ok());
  // No TLS switch is set, so the client speaks the plain protocol to a listener that waits for a
  // handshake. The ping must return an error within its timeouts.
  Settings s;
  s.Connection = (*server)->tls_address() + "/" + kFast;
  auto client = mustConnect(s);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Ping(Context::Background()).ok());
}

}  // namespace
}  // namespace ombrel::mongo

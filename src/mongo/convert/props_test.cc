/*
 * Checks how columns are discovered, typed, probed for dates and ordered. Documents written as
 * JSON text become Docs, findProps turns them into columns, and the results are compared as
 * "name:kind" strings where order matters. The discovery tests also run getDocProps over the same
 * documents, so the trie walk and the member-by-member rules must give the same list. Date
 * detection runs against a fake client that records each find as text, which lets the tests check
 * what was asked, in which order, and where the asking stopped.
 */
#include "mongo/convert/props.h"
#include "mongo/convert/reference_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "mongo/convert/testing_internal.h"

namespace ombrel::mongo {
namespace {

using testing::DocsOf;

// "name:kind" per column, in order.
std::vector<std::string> Describe(const std::vector<PropInfo>& props) {
  std::vector<std::string> out;
  // A column without a kind leaves a bare colon, as in "a:", and the empty key holding a number
  // gives ":float64".
  for (const PropInfo& p : props) out.push_back(p.name + ":" + p.kind);
  return out;
}

// What getDocProps alone gives, document by document.
std::vector<PropInfo> LiteralProps(const Docs& docs) {
  // One set has to serve the whole result: a fresh one per document would list a path again each
  // time it recurs.
  SeenNames seen;
  std::vector<PropInfo> out;
  for (size_t i = 0; i < docs.size(); ++i) getDocProps(docs[i], seen, "", out);
  return out;
}

// The name in what goes into the failure trace, so a mismatch shows which row of the table it came
// from.
struct DiscoveryCase {
  const char* what;
  std::vector<std::string> docs;
  std::vector<std::string> want;  // name:kind
};

const DiscoveryCase kDiscoveryCases[] = {
    {"first value types the column",
     {R"({"a": 1, "b": "x"})", R"({"a": 2.5, "c": true})"},
     {"a:float64", "b:string", "c:bool"}},
    {"null first gives text", {R"({"a": null})", R"({"a": 5})"}, {"a:"}},
    {"nested members",
     {R"({"m": {"x": 1, "y": {"z": "q"}}})", R"({"k": 1})"},
     {"m.x:float64", "m.y.z:string", "k:float64"}},
    {"a later document adds nested members",
     {R"({"m": {"x": 1}})", R"({"m": {"x": "s", "w": {"$date": {"$numberLong": "0"}}}})"},
     {"m.x:float64", "m.w:date"}},
    {"an object first, then a scalar at its path", {R"({"m": {"x": 1}})", R"({"m": "s"})"}, {"m.x:float64", "m:string"}},
    {"a scalar first hides later nested members", {R"({"m": "s"})", R"({"m": {"x": 1}})"}, {"m:string"}},
    {"other kinds are text without a kind",
     {R"({"id": {"$oid": "5f1d7a3b9c1e4a2b3c4d5e6f"}, "arr": [1], "dec": {"$numberDecimal": "1"},
          "l": {"$numberLong": "1"}, "ts": {"$timestamp": {"t": 1, "i": 1}}})"},
     {"id:", "arr:", "dec:", "l:float64", "ts:"}},
    {"document order within a document", {R"({"z": 1, "a": 1, "m": 1})"}, {"z:float64", "a:float64", "m:float64"}},
    {"a top-level key with a dot shares the name of a nested path",
     {R"({"a.b": 1})", R"({"a": {"b": "x", "c": 2}})"},
     {"a.b:float64", "a.c:float64"}},
    {"the nested path first, then the dotted key", {R"({"a": {"b": "x"}})", R"({"a.b": 1, "c": 1})"}, {"a.b:string", "c:float64"}},
    {"empty and dotted keys below the root",
     {R"({"": 1, "x": {"y.z": 1, "": {"q": true}}})", R"({"x": {"y": {"z": "s"}, "": {"q": 1, "r": 1}}})"},
     {":float64", "x.y.z:float64", "x..q:bool", "x..r:float64"}},
    {"repeated keys: the first value counts", {R"({"a": "s", "a": 1})"}, {"a:string"}},
};

TEST(FindPropsTest, DiscoversColumnsInResultOrder) {
  for (const DiscoveryCase& c : kDiscoveryCases) {
    SCOPED_TRACE(c.what);
    Docs docs = DocsOf(c.docs);
    std::vector<PropInfo> props = findProps(docs);
    EXPECT_THAT(Describe(props), ::testing::ElementsAreArray(c.want));
    // The trie walk of findProps must agree with the member-by-member rules.
    EXPECT_THAT(Describe(props), ::testing::ElementsAreArray(Describe(LiteralProps(docs))));
  }
}

// Members of m come out where m stands in the document, so m.y.z is column 0, ahead of d, b, f and
// o. The null in o gets the text converter but an empty kind, which separates it from a real
// string.
TEST(FindPropsTest, PropIsTheOwnKeyAndConvertersFollowTheKind) {
  std::vector<PropInfo> props = findProps(DocsOf(
      {R"({"m": {"y": {"z": "q"}}, "d": {"$date": {"$numberLong": "0"}}, "b": true, "f": 1, "o": null})"}));
  // An assertion rather than an expectation, because the lines below index up to props[4].
  ASSERT_EQ(props.size(), 5u);
  EXPECT_EQ(props[0].prop, "z");
  EXPECT_EQ(props[0].name, "m.y.z");
  EXPECT_EQ(props[0].converter, &NullableStringOfAny);
  EXPECT_EQ(props[1].converter, &NullableTimeOfDateTime);
  EXPECT_EQ(props[2].converter, &NullableBoolOfBool);
  EXPECT_EQ(props[3].converter, &NullableFloat64OfNumber);
  EXPECT_EQ(props[4].converter, &NullableStringOfAny);
  EXPECT_EQ(props[4].kind, "");
}

TEST(FindPropsTest, ManyDistinctKeysAndShapes) {
  // Enough members at one level to leave the scanned child list, and
  // documents of alternating shapes, against the literal rules.
  std::vector<std::string> jsons;
  for (int i = 0; i < 40; ++i) {
    std::string j = "{";
    for (int k = 0; k < 12; ++k) {
      // Since 3 and 20 share no factor, the 12 keys within one document are distinct, while the
      // start shifts by 7 per document. Document 0 begins k0, k3, k6 and document 1 begins k7,
      // k10, k13, so the predicted next child often misses.
      int key = (i * 7 + k * 3) % 20;
      if (k) j += ", ";
      j += "\"k" + std::to_string(key) + "\": ";
      // The same key changes between object and scalar across documents: k0 holds {"n": 0} in
      // document 0 and the number 2 in document 2, giving the column k0.n first and k0 later.
      j += (i + k) % 3 == 0 ? "{\"n\": " + std::to_string(k) + "}" : (i % 2 ? "\"s\"" : std::to_string(k));
    }
    jsons.push_back(j + "}");
  }
  Docs docs = DocsOf(jsons);
  EXPECT_THAT(Describe(findProps(docs)), ::testing::ElementsAreArray(Describe(LiteralProps(docs))));
}

// The expected order follows from byte values: "Z" sorts before "a", and "_" before "a", so the
// prefixes rank "a_", "aa_", "aaa_". Text columns sort by their bare names, which puts Zed and a
// ahead of the date groups and x after them.
TEST(ByNameTest, DateColumnsFirstInThreeGroups) {
  auto date = [](std::string name) { return PropInfo{name, name, &NullableTimeOfDateTime, "date"}; };
  auto text = [](std::string name) { return PropInfo{name, name, &NullableStringOfAny, "string"}; };
  std::vector<PropInfo> props = {text("x"), date("timestamp"), date("time"), date("logtime"), date("when"),
                                 date("m.time"), text("Zed"), text("a")};
  byName(props);
  std::vector<std::string> names;
  for (const PropInfo& p : props) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::ElementsAre("Zed", "a", "m.time", "when", "logtime", "time", "timestamp", "x"));
  EXPECT_EQ(norm(date("time")), "aaa_time");
  EXPECT_EQ(norm(date("logtime")), "aa_logtime");
  EXPECT_EQ(norm(date("m.time")), "a_m.time");
  EXPECT_EQ(norm(text("time")), "time");
}

// The one double: a Client that answers finds from a table and records them.
class FakeClient : public Client {
 public:
  std::set<std::string> dateKeys;
  std::string failOn;  // a key whose find fails
  std::vector<std::string> calls;

  Error Find(const Context&, const std::string& database, const std::string& collection, const bson_t& filter,
             const bson_t* options, DocSink& sink) override {
    char* f = bson_as_relaxed_extended_json(&filter, nullptr);
    char* o = options ? bson_as_relaxed_extended_json(options, nullptr) : nullptr;
    // Recorded before the outcome is decided, so a find that fails is counted in calls too.
    calls.push_back(database + "." + collection + " " + f + " " + (o ? o : "null"));
    // The JSON strings are allocated by libbson and belong to the caller; calls keeps its own copy
    // of the text.
    bson_free(f);
    bson_free(o);
    bson_iter_t it;
    // The first key of the filter is taken as the member being probed, which fits the one-key
    // filter of isDateType.
    if (!bson_iter_init(&it, &filter) || !bson_iter_next(&it)) return Error::New("empty filter");
    std::string key = bson_iter_key(&it);
    if (key == failOn) return Error::New("connection refused");
    if (dateKeys.count(key)) {
      // The document lacks the probed key, so a column turns into a date because a document
      // arrived, not because of what it holds.
      Docs one = DocsOf({R"({"_id": 1})"});
      bson_t b = one[0].View();
      return sink.Add(b);
    }
    // Success with nothing added to the sink stands for no match, and the column keeps its type.
    return Error();
  }
  Error Aggregate(const Context&, const std::string&, const std::string&, const bson_t&, const bson_t*,
                  DocSink&) override {
    // The operations that detection has no use for return errors, so a stray call to one does not
    // pass for an empty result.
    return Error::New("unexpected");
  }
  Error Disconnect(const Context&) override { return Error(); }
  std::string GetDatabase() const override { return "db0"; }
  Result<std::vector<std::string>> ListCollections(const Context&, const std::string&) override {
    return Error::New("unexpected");
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return Error::New("unexpected"); }
  Error Ping(const Context&) override { return Error(); }
  SingleResult RunCommand(const Context&, const std::string&, const bson_t&) override {
    return SingleResult(Error::New("unexpected"));
  }
};

// The nested column m.t is probed as "t", its own key, not by its path. A hit overrides the type
// found in the documents: when was null and t was text, yet both end as date, while x stays
// float64.
TEST(SetDateTypesTest, OneFindPerColumnByOwnKey) {
  FakeClient client;
  client.dateKeys = {"when", "t"};
  std::vector<PropInfo> props = findProps(DocsOf({R"({"when": null, "x": 1, "m": {"t": "2024"}})"}));
  Result<std::vector<PropInfo>> got = setDateTypes(Context::Background(), client, "shop", "orders", props);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(Describe(*got), ::testing::ElementsAre("when:date", "x:float64", "m.t:date"));
  EXPECT_EQ((*got)[0].converter, &NullableTimeOfDateTime);
  EXPECT_EQ((*got)[2].converter, &NullableTimeOfDateTime);
  EXPECT_THAT(client.calls,
              ::testing::ElementsAre(
                  R"(shop.orders { "when" : { "$type" : 9 } } { "projection" : { "when" : 1 }, "limit" : 1 })",
                  R"(shop.orders { "x" : { "$type" : 9 } } { "projection" : { "x" : 1 }, "limit" : 1 })",
                  R"(shop.orders { "t" : { "$type" : 9 } } { "projection" : { "t" : 1 }, "limit" : 1 })"));
}

TEST(SetDateTypesTest, FirstFailureEndsDetection) {
  FakeClient client;
  client.failOn = "b";
  std::vector<PropInfo> props = findProps(DocsOf({R"({"a": 1, "b": 1, "c": 1})"}));
  Result<std::vector<PropInfo>> got = setDateTypes(Context::Background(), client, "d", "c", props);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "connection refused");
  // The find for a succeeded and the one for b failed, so c was never asked. This count must come
  // before the direct isDateType call below, which adds a third entry.
  EXPECT_EQ(client.calls.size(), 2u);
  Result<bool> one = isDateType(Context::Background(), client, "d", "c", "b");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), "connection refused");
}

}  // namespace
}  // namespace ombrel::mongo

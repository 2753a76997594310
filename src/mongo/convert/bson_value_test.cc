/*
 * Pins the type names and display forms of BSON values, and the typed accessors of BsonAnyValue. A
 * table of Extended JSON values drives the first test, which parses each one as member "v" of a
 * small document and checks both the free functions and the wrapper class against the same
 * expectations. The second test reads members of one mixed document, including type mismatches and
 * an absent member.
 */
#include "mongo/convert/bson_value.h"

#include <gtest/gtest.h>

#include "mongo/convert/testing_internal.h"

namespace ombrel::mongo {
namespace {

struct DisplayCase {
  const char* json;  // the value, as member "v"
  const char* type;
  const char* display;
};

// The $number wrappers force a BSON type that plain JSON would not give, such as a long or a
// decimal. The nested array row shows that text loses its quotes and null turns into <nil> at
// depth; "1.50" shows that a decimal keeps its trailing zero.
const DisplayCase kDisplayCases[] = {
    {R"("text")", "string", "text"},
    {R"(2.5)", "double", "2.5"},
    {R"({"$numberDouble": "1e21"})", "double", "1e+21"},
    {R"(7)", "int", "7"},
    {R"({"$numberLong": "-9000000000"})", "long", "-9000000000"},
    {R"(true)", "bool", "true"},
    {R"({"$date": {"$numberLong": "1714557600500"}})", "date", "2024-05-01 10:00:00.5 +0000 UTC"},
    {R"({"$oid": "5f1d7a3b9c1e4a2b3c4d5e6f"})", "objectId", R"(ObjectID("5f1d7a3b9c1e4a2b3c4d5e6f"))"},
    {R"([1, "x", {"$oid": "5f1d7a3b9c1e4a2b3c4d5e6f"}, [true, null]])", "array",
     R"([1 x ObjectID("5f1d7a3b9c1e4a2b3c4d5e6f") [true <nil>]])"},
    {R"([])", "array", "[]"},
    {R"(null)", "null", "<nil>"},
    {R"({"a": 1, "b": "x"})", "object", R"({ "a" : 1, "b" : "x" })"},
    {R"({"$numberDecimal": "1.50"})", "decimal", "1.50"},
    {R"({"$timestamp": {"t": 1700000000, "i": 3}})", "timestamp", "Timestamp(1700000000, 3)"},
    {R"({"$binary": {"base64": "AQID", "subType": "00"}})", "binData", R"(BinData(0, "AQID"))"},
    {R"({"$binary": {"base64": "AQ==", "subType": "04"}})", "binData", R"(BinData(4, "AQ=="))"},
    {R"({"$regularExpression": {"pattern": "a.c", "options": "i"}})", "regex", "/a.c/i"},
    {R"({"$minKey": 1})", "minKey", "MinKey"},
};

TEST(BsonValueTest, TypeNamesAndDisplayForms) {
  for (const DisplayCase& c : kDisplayCases) {
    // Names the failing row, since all rows share the same assertion lines.
    SCOPED_TRACE(c.json);
    Docs docs = testing::DocsOf({std::string(R"({"v": )") + c.json + "}"});
    ASSERT_EQ(docs.size(), 1u);
    bson_t b = docs[0].View();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &b, "v"));
    EXPECT_EQ(BsonTypeName(bson_iter_type(&it)), c.type);
    EXPECT_EQ(BsonDisplay(it), c.display);
    BsonAnyValue any(it);
    EXPECT_EQ(any.TypeName(), c.type);
    EXPECT_EQ(any.DefaultText(), c.display);
  }
}

TEST(BsonValueTest, AnyValueAccessors) {
  Docs docs = testing::DocsOf({R"({"s": "x", "n": null, "i": 3, "l": {"$numberLong": "4"}, "d": 0.5, "b": false,
                                  "t": {"$date": {"$numberLong": "-1000"}}})"});
  bson_t b = docs[0].View();
  auto at = [&](const char* key) {
    // EXPECT is used because ASSERT returns without a value, which a lambda returning BsonAnyValue
    // cannot do.
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init_find(&it, &b, key));
    return BsonAnyValue(it);
  };
  // The pointer from Text() refers into a temporary that lives until this statement ends; storing
  // it for later would leave it dangling.
  EXPECT_EQ(*at("s").Text(), "x");
  EXPECT_TRUE(at("n").IsNull());
  EXPECT_TRUE(BsonAnyValue().IsNull());
  EXPECT_EQ(BsonAnyValue().TypeName(), "<nil>");
  EXPECT_EQ(at("i").Number(), 3.0);
  EXPECT_EQ(at("l").Number(), 4.0);
  EXPECT_EQ(at("d").Number(), 0.5);
  EXPECT_EQ(at("s").Number(), std::nullopt);
  EXPECT_EQ(at("b").Bool(), false);
  EXPECT_EQ(at("i").Bool(), std::nullopt);
  EXPECT_EQ(at("t").DateMillis(), -1000);
  EXPECT_EQ(at("i").DateMillis(), std::nullopt);
}

}  // namespace
}  // namespace ombrel::mongo

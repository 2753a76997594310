/*
 * Checks the Extended JSON reader by comparing whole results, either the canonical JSON of a
 * document or the full error text, with tables of expected strings. Cases for single documents
 * come from a function that builds the table, and a parameterised test runs them one at a time
 * under names taken from it. Lists of documents go through one plain test that loops over a local
 * table. In both tables the error string decides which outcome is expected, so a case that should
 * succeed must leave it empty.
 */
#include "mongo/query/ext_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::mongo {
namespace {

// One text, the member order to read it with and the expected outcome. Exactly one of want and
// error is filled in.
struct DocCase {
  // Becomes the suffix of the test name, so it must stay distinct from the others even after its
  // spaces have turned into underscores.
  const char* name;
  std::string text;
  DocOrder order;
  // Canonical Extended JSON of the result, or empty when error is set.
  std::string want;
  // When not empty, the read must fail with exactly this message, and want is not looked at.
  std::string error;
};

// The offset cases share one instant: 05:04:05+02:00 on 2 January 2024 and 21:34:05-05:30 on 1
// January are both 03:04:05 UTC on 2 January, which is 1704164645000 ms after 1970. The date half
// a millisecond before 1970 gives -1, because rounding goes down and not towards zero. Integer
// cases sit at the limits: -2147483648 is still an int32, while 2147483648 needs an int64.
std::vector<DocCase> docCases() {
  const DocOrder kO = DocOrder::kOrdered;
  const DocOrder kU = DocOrder::kUnordered;
  return {
      // Integer sizes.
      {"int32", R"({"a": 1, "b": -2147483648})", kO, R"({ "a" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "-2147483648" } })", ""},
      {"int64", R"({"a": 2147483648, "b": -9223372036854775808})", kO,
       R"({ "a" : { "$numberLong" : "2147483648" }, "b" : { "$numberLong" : "-9223372036854775808" } })", ""},
      {"beyond int64 is a double", R"({"a": 9223372036854775808, "b": 99999999999999999999})", kO,
       R"({ "a" : { "$numberDouble" : "9223372036854775808.0" }, "b" : { "$numberDouble" : "1e+20" } })", ""},
      {"fraction and exponent", R"({"a": 1.0, "b": 1e3, "c": -1.5E-1})", kO,
       R"({ "a" : { "$numberDouble" : "1.0" }, "b" : { "$numberDouble" : "1000.0" }, "c" : { "$numberDouble" : "-0.14999999999999999445" } })", ""},
      {"numbers in arrays and strings", R"({"a": [1, 99999999999999999999], "s": "99999999999999999999"})", kO,
       R"({ "a" : [ { "$numberInt" : "1" }, { "$numberDouble" : "1e+20" } ], "s" : "99999999999999999999" })", ""},
      // Dates.
      {"date with colon offset", R"({"d": {"$date": "2024-01-02T05:04:05+02:00"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645000" } } })", ""},
      {"date with negative offset", R"({"d": {"$date": "2024-01-01T21:34:05-05:30"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645000" } } })", ""},
      {"date with offset without colon", R"({"d": {"$date": "2024-01-02T05:04:05+0200"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645000" } } })", ""},
      {"date in UTC", R"({"d": {"$date":"2024-01-02T03:04:05Z"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645000" } } })", ""},
      {"date fraction kept to the millisecond", R"({"d": {"$date": "2024-01-02T03:04:05.123999Z"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645123" } } })", ""},
      {"date before 1970 rounds down", R"({"d": {"$date": "1969-12-31T23:59:59.9995Z"}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "-1" } } })", ""},
      {"canonical date", R"({"d": {"$date": {"$numberLong": "-5"}}})", kO,
       R"({ "d" : { "$date" : { "$numberLong" : "-5" } } })", ""},
      {"date text inside a string stays", R"({"s": "{\"$date\": \"2024-01-02T05:04:05+02:00\"}", "t": "}"})", kO,
       R"({ "s" : "{\"$date\": \"2024-01-02T05:04:05+02:00\"}", "t" : "}" })", ""},
      {"escapes in strings", R"({"s": "a\"}\\", "d": {"$date": "2024-01-02T03:04:05Z"}, "e": "\u0041"})", kO,
       R"({ "s" : "a\"}\\", "d" : { "$date" : { "$numberLong" : "1704164645000" } }, "e" : "A" })", ""},
      {"bad date", R"({"d": {"$date": "yesterday"}})", kO, "",
       R"(Could not parse "yesterday" as date: use ISO8601 format yyyy-mm-ddThh:mm plus timezone, either "Z" or like "+0500")"},
      // First value only.
      {"second value ignored", R"({"a": 1} {"b": 2})", kO, R"({ "a" : { "$numberInt" : "1" } })", ""},
      {"options after a comma ignored", R"({"a": 1}, {"allowDiskUse": true})", kO, R"({ "a" : { "$numberInt" : "1" } })", ""},
      {"trailing text ignored", "  {\"a\": 1} x)", kO, R"({ "a" : { "$numberInt" : "1" } })", ""},
      // Shapes.
      {"array is not a document", R"([{"a": 1}])", kO, "", "cannot decode an array into a document"},
      {"number is not a document", "5", kO, "", "cannot decode a number into a document"},
      {"string is not a document", R"("x")", kO, "", "cannot decode a string into a document"},
      {"empty", "  ", kO, "", "unexpected end of JSON input"},
      {"unquoted key", "{a: 1}", kO, "", R"(Got parse error at "a", position 1: "SPECIAL_EXPECTED")"},
      {"shell constructor", R"({"a": ObjectId("x")})", kO, "", R"(Got parse error at "O", position 6: "SPECIAL_EXPECTED")"},
      {"unterminated", R"({"a": [1, 2})", kO, "", R"(Got parse error at "}", position 11: "BRACKET_MISMATCH")"},
      {"cut short", R"({"a": [1, 2)", kO, "", "Incomplete JSON"},
      // "$type" with any value.
      {"type number", R"({"a": {"$type": 2}})", kO, R"({ "a" : { "$type" : { "$numberInt" : "2" } } })", ""},
      {"type list", R"({"a": {"$type": [2, "string"]}, "b": {"$type": "date"}})", kU,
       R"({ "a" : { "$type" : [ { "$numberInt" : "2" }, "string" ] }, "b" : { "$type" : "date" } })", ""},
      {"type operator beside others", R"({"a": {"$exists": true, "$type": "string", "$ne": "x"}})", kO,
       R"({ "a" : { "$exists" : true, "$type" : "string", "$ne" : "x" } })", ""},
      {"legacy binary type first", R"({"a": {"$type": "00", "$binary": "AAAA"}})", kO,
       R"({ "a" : { "$binary" : { "base64" : "AAAA", "subType" : "00" } } })", ""},
      {"legacy binary", R"({"a": {"$binary": "AAAA", "$type": "00"}})", kO,
       R"({ "a" : { "$binary" : { "base64" : "AAAA", "subType" : "00" } } })", ""},
      // Extended JSON types.
      {"extended types",
       R"({"o": {"$oid": "5f0000000000000000000001"}, "l": {"$numberLong": "7"}, "r": {"$regularExpression": {"pattern": "^a", "options": "i"}}, "m": {"$minKey": 1}})",
       kO,
       R"({ "o" : { "$oid" : "5f0000000000000000000001" }, "l" : { "$numberLong" : "7" }, "r" : { "$regularExpression" : { "pattern" : "^a", "options" : "i" } }, "m" : { "$minKey" : 1 } })",
       ""},
      // Repeated keys.
      {"ordered keeps repeats", R"({"a": 1, "b": 2, "a": 3})", kO,
       R"({ "a" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "2" }, "a" : { "$numberInt" : "3" } })", ""},
      {"unordered merges repeats", R"({"a": 1, "b": {"x": 1, "x": 2}, "a": 3, "c": [{"y": 1, "y": 2}]})", kU,
       R"({ "a" : { "$numberInt" : "3" }, "b" : { "x" : { "$numberInt" : "2" } }, "c" : [ { "y" : { "$numberInt" : "2" } } ] })", ""},
  };
}

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.text; }

class ReadDocumentTest : public ::testing::TestWithParam<DocCase> {};

TEST_P(ReadDocumentTest, Reads) {
  const DocCase& c = GetParam();
  Result<BsonDoc> doc = ReadExtJsonDocument(c.text, c.order);
  if (!c.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, that is when doc does hold a
    // document, so the dereference is valid.
    ASSERT_FALSE(doc.ok()) << doc->ToCanonicalJson();
    EXPECT_EQ(doc.error().message(), c.error);
    return;
  }
  // This has to be an ASSERT: the comparison below dereferences doc, and an EXPECT would carry on
  // without a value.
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->ToCanonicalJson(), c.want);
}

// The last argument turns a case into its test name; without it the cases would be numbered, and a
// failure harder to trace to its row.
INSTANTIATE_TEST_SUITE_P(Cases, ReadDocumentTest, ::testing::ValuesIn(docCases()),
                         [](const ::testing::TestParamInfo<DocCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "beyond int64 is a double" becomes beyond_int64_is_a_double. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Covers what a list adds to single documents: null elements, text after the closing bracket, and
// one unsuitable element failing the whole list.
TEST(ReadDocumentListTest, ElementsMustBeDocuments) {
  struct Case {
    std::string text;
    // Canonical JSON of the elements in order. It is empty for the failing cases and also for
    // "[]", so error has to tell the two apart.
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"a": 1}, {"b": 2.5}])", {R"({ "a" : { "$numberInt" : "1" } })", R"({ "b" : { "$numberDouble" : "2.5" } })"}, ""},
      {"[]", {}, ""},
      {"[null, {}]", {"{ }", "{ }"}, ""},
      {R"([{"a": 1}], [{"b": 2}])", {R"({ "a" : { "$numberInt" : "1" } })"}, ""},
      {R"([{"a": 1}, 5])", {}, "cannot decode a 32-bit integer into a document"},
      {R"([{"a": 1}, "x"])", {}, "cannot decode a string into a document"},
      {R"([[1]])", {}, "cannot decode an array into a document"},
      {R"({"a": 1})", {}, "cannot decode an object into an array of documents"},
      {R"([{"a": 1},])", {}, R"(Got parse error at "]", position 10: "TRAILING_COMMA")"},
  };
  for (const Case& c : cases) {
    // The cases share one test, so the input is attached to a failure to show which case it came
    // from.
    SCOPED_TRACE(c.text);
    Result<std::vector<BsonDoc>> docs = ReadExtJsonDocumentList(c.text, DocOrder::kOrdered);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test and the later cases do not run, whereas a failed
      // EXPECT goes on to the next case.
      ASSERT_FALSE(docs.ok());
      EXPECT_EQ(docs.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(docs.ok()) << docs.error().message();
    std::vector<std::string> got;
    for (const BsonDoc& d : *docs) got.push_back(d.ToCanonicalJson());
    // Comparing whole vectors checks the number and order of the documents as well as their
    // content.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ombrel::mongo

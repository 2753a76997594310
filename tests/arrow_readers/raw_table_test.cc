// Hand-built Arrow tables written by the IPC file writer (no frames involved)
// and read back by both independent readers: every type the writer emits,
// nulls, sliced offsets, extreme values, and a file without record batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encode/arrow_ipc.h"
#include "reader_harness.h"

namespace ombrel::arrowipc {
namespace {

using ::ombrel::testing::ArrowReader;
using ::ombrel::testing::DoubleBits;
using ::ombrel::testing::FloatBits;
using ::ombrel::testing::ReadWithReader;
using ::ombrel::testing::ReaderName;
using json = nlohmann::json;

// Views a vector's memory as bytes without copying, so the span is valid only while the vector
// lives and is not resized. The count is scaled to bytes: three int16_t values give a span of 6.
template <typename T>
std::span<const uint8_t> Bytes(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Storage that must outlive WriteFile.
struct RawTable {
  // The members below hold three rows per column. They are initialised in declaration order before
  // the constructor body runs, so the spans built there see filled vectors.
  SchemaDesc schema;
  std::vector<int8_t> i8{-128, 0, 127};
  std::vector<int16_t> i16{-32768, 0, 32767};
  std::vector<int64_t> i64{std::numeric_limits<int64_t>::min(), -1, std::numeric_limits<int64_t>::max()};
  std::vector<uint8_t> u8{0, 255, 0};
  std::vector<uint64_t> u64{0, 1, std::numeric_limits<uint64_t>::max()};
  std::vector<float> f32{1.5f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  std::vector<double> f64{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -0.0};
  // Row i spans offsets[i] to offsets[i+1], so row 0 is empty, row 1 is null through the bitmap,
  // and row 2 is bytes 3 to 10, the 7 bytes of "h\xc3\xa9llo!". The leading "zzz" must not show up
  // in what a reader returns.
  std::vector<int32_t> str_offsets{3, 3, 3, 10};  // a slice starting at byte 3
  std::string str_data = "zzzh\xc3\xa9llo!";
  // Row 0 takes all 7 bytes. Rows 1 and 2 both have zero length, and only the validity bitmap
  // tells the empty value in row 1 from the null in row 2.
  std::vector<int32_t> bin_offsets{0, 7, 7, 7};
  std::string bin_data = "{\"a\":1}";
  std::vector<uint8_t> bools{0b001};  // true, (null), false
  std::vector<int64_t> ts{-1, 0, int64_t{4102444800} * 1000000000};
  // Validity bits run from the lowest bit up, a set bit meaning present: 0b101 makes row 1 null
  // and 0b011 makes row 2 null.
  std::vector<uint8_t> middle_null{0b101}, last_null{0b011};
  std::vector<ColumnData> columns;

  RawTable() {
    schema.metadata = {{"name", "raw"}, {"refId", ""}};
    // Gives each field its own name as metadata, so metadata attached to the wrong field would
    // fail the comparison.
    auto field = [&](const char* name, TypeId type, bool nullable) {
      schema.fields.push_back({name, type, nullable, {{"k", name}}});
    };
    field("i8", TypeId::kInt8, false);
    field("i16", TypeId::kInt16, true);
    field("i64", TypeId::kInt64, false);
    field("u8", TypeId::kUInt8, true);
    field("u64", TypeId::kUInt64, false);
    field("f32", TypeId::kFloat32, false);
    field("f64", TypeId::kFloat64, false);
    field("utf8", TypeId::kUtf8, true);
    field("binary", TypeId::kBinary, true);
    field("bool", TypeId::kBool, true);
    field("ts", TypeId::kTimestampNanos, false);
    const std::span<const uint8_t> none;
    auto u8span = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // Entries must follow the order of the field calls above. Each starts with the row count and
    // the validity bitmap; the nullable fields get a bitmap with one null, the others an empty
    // span. Fixed-width values go in the third slot, while utf8 and binary leave it empty and fill
    // the offsets and data slots instead.
    columns = {
        {3, none, Bytes(i8), {}, {}},
        {3, middle_null, Bytes(i16), {}, {}},
        {3, none, Bytes(i64), {}, {}},
        {3, last_null, Bytes(u8), {}, {}},
        {3, none, Bytes(u64), {}, {}},
        {3, none, Bytes(f32), {}, {}},
        {3, none, Bytes(f64), {}, {}},
        {3, middle_null, {}, str_offsets, u8span(str_data)},
        {3, last_null, {}, bin_offsets, u8span(bin_data)},
        {3, middle_null, bools, {}, {}},
        {3, none, Bytes(ts), {}, {}},
    };
  }
};

// Mirrors the field calls in RawTable's constructor; a field added or moved there needs the same
// change here, and in the expected columns of MakeCases.
json ExpectedFields() {
  json fields = json::array();
  auto field = [&](const char* name, const char* type, bool nullable) {
    // The explicit json::array calls matter: nlohmann would turn a plain braced list of
    // string-keyed pairs into an object, but metadata is compared as a list of pairs.
    fields.push_back({{"name", name}, {"type", type}, {"nullable", nullable},
                      {"metadata", json::array({json::array({"k", name})})}});
  };
  field("i8", "int8", false);
  field("i16", "int16", true);
  field("i64", "int64", false);
  field("u8", "uint8", true);
  field("u64", "uint64", false);
  field("f32", "float32", false);
  field("f64", "float64", false);
  field("utf8", "utf8", true);
  field("binary", "binary", true);
  field("bool", "bool", true);
  field("ts", "timestamp[ns]", false);
  return fields;
}

struct Case {
  const char* name;
  std::string bytes;
  json expected;
};

std::vector<Case> MakeCases() {
  std::vector<Case> cases;
  RawTable t;
  Result<std::string> full = WriteFile(t.schema, 3, t.columns);
  Result<std::string> empty = WriteFile(t.schema, 0, {});
  // Returning no cases lets the test's size assertion report a failed write, instead of
  // dereferencing a failed Result.
  if (!full.ok() || !empty.ok()) return cases;
  const json header_metadata = json::array({json::array({"name", "raw"}), json::array({"refId", ""})});
  // Integers are expected as decimal text, since a value such as 18446744073709551615 has no exact
  // double. Floats are expected as hex of their bits, which lets NaN compare equal to itself and
  // keeps -0.0 distinct from 0.0.
  cases.push_back({"all_types", *full, {
      {"metadata", header_metadata},
      {"fields", ExpectedFields()},
      {"batches", 1},
      {"rows", 3},
      {"columns", json::array({
          {"-128", "0", "127"},
          {"-32768", nullptr, "32767"},
          {"-9223372036854775808", "-1", "9223372036854775807"},
          {"0", "255", nullptr},
          {"0", "1", "18446744073709551615"},
          {FloatBits(1.5f), FloatBits(std::numeric_limits<float>::quiet_NaN()),
           FloatBits(-std::numeric_limits<float>::infinity())},
          {DoubleBits(std::numeric_limits<double>::quiet_NaN()),
           DoubleBits(std::numeric_limits<double>::infinity()), DoubleBits(-0.0)},
          {"", nullptr, "h\xc3\xa9llo!"},
          {::ombrel::testing::Hex("{\"a\":1}"), "", nullptr},
          {true, nullptr, false},
          {"-1", "0", "4102444800000000000"},
      })},
  }});
  // With no batch, each field is still expected to have a column, just an empty one.
  json no_columns = json::array();
  for (size_t i = 0; i < t.schema.fields.size(); ++i) no_columns.push_back(json::array());
  cases.push_back({"schema_only", *empty, {
      {"metadata", header_metadata},
      {"fields", ExpectedFields()},
      {"batches", 0},
      {"rows", 0},
      {"columns", no_columns},
  }});
  return cases;
}

class RawTableRead : public ::testing::TestWithParam<ArrowReader> {};

TEST_P(RawTableRead, ReaderSeesWhatWasWritten) {
  const std::vector<Case> cases = MakeCases();
  ASSERT_EQ(cases.size(), 2u) << "writing the files failed";
  std::map<std::string, std::string> files;
  for (const Case& c : cases) files[std::string(c.name) + ".arrow"] = c.bytes;
  const json seen = ReadWithReader(GetParam(), files);
  // When a reader could not run, the harness returns a JSON string with the reason. Stopping here
  // prints it; looking up a file name in a string would throw.
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json& got = seen[std::string(c.name) + ".arrow"];
    EXPECT_EQ(got, c.expected) << "got:      " << got.dump() << "\nexpected: " << c.expected.dump();
  }
}

// The generated name becomes part of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Readers, RawTableRead,
                         ::testing::Values(ArrowReader::kPyArrow, ArrowReader::kArrowJs),
                         [](const auto& info) { return ReaderName(info.param); });

}  // namespace
}  // namespace ombrel::arrowipc

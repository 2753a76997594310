// The served path of a result (client, builder, sorting, wide and per-series
// frames, Arrow pieces, the wire bytes gRPC sends) against the reference
// conversion and the plain Arrow writer.
#include "mongo/exec/served_testing.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ombrel::mongo::testing {
namespace {

// n documents, each written by fill(doc, row).
template <class Fill>
Docs Rows(size_t n, const Fill& fill) {
  Docs docs;
  for (size_t row = 0; row < n; ++row) {
    bson_t doc = BSON_INITIALIZER;
    fill(&doc, row);
    docs.Append(&doc);
    bson_destroy(&doc);
  }
  return docs;
}

void Text(bson_t* doc, const char* key, const std::string& s) {
  bson_append_utf8(doc, key, -1, s.data(), static_cast<int>(s.size()));
}

ServedCase Find(Docs docs, std::string sortJson = "") {
  ServedCase c;
  c.docs = std::move(docs);
  c.sortJson = std::move(sortJson);
  c.query = "db.c.find({})";
  if (!c.sortJson.empty()) c.query += ".sort(" + c.sortJson + ")";
  return c;
}

// Columns that end in empty or null cells, on both sides of the allocator's
// mmap threshold (more than 32,768 text offsets or JSON cells is more than
// 128 KiB): plain, sorted (the rows are written anew in another order),
// wide and per-series frames.
TEST(ServedPathTest, ColumnsEndingInEmptyOrNullCells) {
  struct Case {
    const char* what;
    std::function<ServedCase()> make;
  };
  const Case cases[] = {
      {"8 empty texts", [] { return Find(Rows(8, [](bson_t* d, size_t) { Text(d, "s", ""); })); }},
      {"8 nulls", [] { return Find(Rows(8, [](bson_t* d, size_t) { bson_append_null(d, "s", -1); })); }},
      {"text in the first document only",
       [] { return Find(Rows(8, [](bson_t* d, size_t i) { if (i == 0) Text(d, "s", "only"); })); }},
      {"100,000 sorted, text missing from the last 40%",
       [] {
         return Find(Rows(100000,
                          [](bson_t* d, size_t i) {
                            bson_append_int32(d, "n", -1, static_cast<int32_t>(i));
                            if (i < 60000) Text(d, "s", "text-" + std::to_string(i));
                          }),
                     R"({"n": 1})");
       }},
      {"40,000 sorted by a member of the first document, another only in the last",
       [] {
         return Find(Rows(40000,
                          [](bson_t* d, size_t i) {
                            if (i == 0) Text(d, "a", "first");
                            bson_append_int32(d, "n", -1, static_cast<int32_t>(i));
                            if (i == 39999) Text(d, "b", "last");
                          }),
                     R"({"a": -1})");
       }},
      {"JSON and nullable numbers ending in nulls, sorted descending",
       [] {
         return Find(Rows(50000,
                          [](bson_t* d, size_t i) {
                            bson_append_int32(d, "n", -1, static_cast<int32_t>(i));
                            if (i < 30000) {
                              bson_t arr;
                              bson_append_array_begin(d, "j", -1, &arr);
                              bson_append_int32(&arr, "0", -1, static_cast<int32_t>(i));
                              bson_append_array_end(d, &arr);
                              bson_append_double(d, "x", -1, static_cast<double>(i) / 2);
                            } else {
                              bson_append_null(d, "x", -1);
                            }
                          }),
                     R"({"n": -1})");
       }},
      {"wide frame whose label text ends empty",
       [] {
         return Find(Rows(70000,
                          [](bson_t* d, size_t i) {
                            bson_append_date_time(d, "time", -1, 1714555800000 + static_cast<int64_t>(i / 2) * 1000);
                            Text(d, "host", i % 2 ? "b" : "a");
                            bson_append_double(d, "v", -1, static_cast<double>(i));
                            // A text column is a label of the wide frame.
                            Text(d, "note", i < 40000 ? "n" + std::to_string(i % 3) : "");
                          }),
                     R"({"time": 1})");
       }},
      {"per-series frames whose text ends empty",
       [] {
         return Find(Rows(70000,
                          [](bson_t* d, size_t i) {
                            bson_append_date_time(d, "time", -1, 1714555800000 + static_cast<int64_t>(i) * 1000);
                            Text(d, "__metric", i % 3 ? "cpu" : "mem");
                            bson_append_double(d, "value", -1, static_cast<double>(i));
                            if (i < 50000) Text(d, "s", "t" + std::to_string(i % 2));
                          }),
                     R"({"time": 1})");
       }},
      {"long series with labels, sorted descending",
       [] {
         return Find(Rows(40000,
                          [](bson_t* d, size_t i) {
                            bson_append_date_time(d, "time", -1, 1714555800000 + static_cast<int64_t>(i) * 1000);
                            Text(d, "__metric", i % 2 ? "cpu" : "mem");
                            if (i < 20000) Text(d, "s", "t" + std::to_string(i));
                          }),
                     R"({"time": -1})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several runs: what freed memory holds differs from run to run.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(CheckServed(c.make()), "");
  }
}

// Random results (members of every kind, sparse, prefix- and suffix-only,
// nested, drifting, series, facets; sorts and limits), each checked whole.
// OMBREL_SERVED_CASES sets how many (default 300), OMBREL_SERVED_SEED the
// first seed.
TEST(ServedPathTest, RandomResults) {
  const char* casesEnv = std::getenv("OMBREL_SERVED_CASES");
  const char* seedEnv = std::getenv("OMBREL_SERVED_SEED");
  const int cases = casesEnv ? std::atoi(casesEnv) : 300;
  const uint64_t first = seedEnv ? std::strtoull(seedEnv, nullptr, 10) : 1;
  for (int i = 0; i < cases; ++i) {
    const uint64_t seed = first + static_cast<uint64_t>(i);
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // Mostly small results; one in 16 up to 45,000 rows.
    ServedCase c = CaseFromBytes(bytes.data(), bytes.size(), i % 16 == 0 ? 45000 : 3000);
    std::string diff = CheckServed(c);
    if (!diff.empty()) {
      std::string docs;
      for (size_t d = 0; d < c.docs.size() && d < 30; ++d) {
        bson_t b = c.docs[d].View();
        char* json = bson_as_relaxed_extended_json(&b, nullptr);
        docs += std::to_string(d) + ": " + (json ? json : "?") + "\n";
        bson_free(json);
      }
      FAIL() << "seed " << seed << ": " << diff << "\n" << c.describe << "\nthe first documents:\n" << docs;
    }
  }
}

}  // namespace
}  // namespace ombrel::mongo::testing

// BsonReader held to libbson's iterator (tests and fuzz targets only): both
// read the same bytes, and every element, typed value, nested document and
// stopping point must agree.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mongo/bson_reader.h"

namespace ombrel::mongo::testing {

// How far below the top level the comparison descends (the fuzzer's inputs
// could nest deeper than the stack likes).
inline constexpr int kMaxCompareDepth = 200;

namespace bson_reader_testing_internal {

inline std::string At(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

// The first difference between reading the document at ours and at theirs
// (both positioned before its first element), or "".
inline std::string CompareDocument(BsonReader& ours, bson_iter_t& theirs, const std::string& path, int depth) {
  size_t index = 0;
  for (;; ++index) {
    const bool a = ours.Next();
    const bool b = bson_iter_next(&theirs);
    if (a != b) {
      return At(path, index) + ": the reader " + (a ? "yields an element" : "stops") + ", libbson " +
             (b ? "yields one" : "stops");
    }
    if (!a) break;
    const std::string here = At(path, index);
    if (ours.type() != bson_iter_type(&theirs)) return here + ": type differs";
    if (ours.key_data() != bson_iter_key(&theirs) || ours.key_size() != bson_iter_key_len(&theirs)) {
      return here + ": key differs";
    }
    if (ours.offset() != theirs.off) return here + ": offset differs";
    if (ours.value() != theirs.raw + theirs.d1 || ours.value_size() != theirs.next_off - theirs.d1) {
      return here + ": value bytes differ";
    }
    if (ours.element() != theirs.raw + theirs.off || ours.element_size() != theirs.next_off - theirs.off) {
      return here + ": element bytes differ";
    }
    // Typed reads, asked of every element (each accessor must also refuse
    // the other types as libbson does). Doubles compare by bits (NaN).
    const double d1 = ours.Double(), d2 = bson_iter_double(&theirs);
    if (std::memcmp(&d1, &d2, sizeof d1) != 0) return here + ": double differs";
    if (ours.Int32() != bson_iter_int32(&theirs)) return here + ": int32 differs";
    if (ours.Int64() != bson_iter_int64(&theirs)) return here + ": int64 differs";
    if (ours.DateTime() != bson_iter_date_time(&theirs)) return here + ": date-time differs";
    if (ours.Bool() != bson_iter_bool(&theirs)) return here + ": bool differs";
    uint32_t n1 = 7, n2 = 7;
    const char* s1 = ours.Utf8(&n1);
    const char* s2 = bson_iter_utf8(&theirs, &n2);
    if (s1 != s2 || n1 != n2) return here + ": text differs";
    if (ours.Oid() != bson_iter_oid(&theirs)) return here + ": object id differs";
    // The rare paths make a libbson iterator on demand: it must be on the
    // same element.
    const bson_iter_t at = IterAt(ours);
    if (at.raw != theirs.raw || at.len != theirs.len || at.off != theirs.off || at.d1 != theirs.d1 ||
        at.d2 != theirs.d2 || at.d3 != theirs.d3 || at.d4 != theirs.d4 || at.next_off != theirs.next_off ||
        at.err_off != 0) {
      return here + ": the iterator made at the element differs";
    }
    BsonReader ourChild;
    bson_iter_t theirChild;
    const bool ra = ours.Recurse(ourChild);
    const bool rb = bson_iter_recurse(&theirs, &theirChild);
    if (ra != rb) return here + ": entering differs";
    if (ra && depth < kMaxCompareDepth) {
      std::string diff = CompareDocument(ourChild, theirChild, here, depth + 1);
      if (!diff.empty()) return diff;
    }
  }
  if (ours.failed() != (theirs.err_off != 0)) {
    return At(path, index) + ": the reader " + (ours.failed() ? "fails" : "ends cleanly") + ", libbson " +
           (theirs.err_off != 0 ? "fails" : "ends cleanly");
  }
  // Once stopped, both stay stopped.
  if (ours.Next() || bson_iter_next(&theirs)) return At(path, index) + ": reading goes on after the stop";
  return "";
}

}  // namespace bson_reader_testing_internal

// The first difference between BsonReader and libbson reading the image
// data[0, size), at every nesting level, or "" when they agree. Paths name
// elements by index: "[2][0]" is the first element of the third's document.
inline std::string CompareWithLibbson(const uint8_t* data, size_t size) {
  BsonReader ours;
  bson_iter_t theirs;
  const bool a = ours.Init(data, size);
  const bool b = bson_iter_init_from_data(&theirs, data, size);
  if (a != b) return std::string("the reader ") + (a ? "takes" : "refuses") + " the document, libbson does not";
  if (!a) return ours.Next() ? "a refused document yields an element" : "";
  return bson_reader_testing_internal::CompareDocument(ours, theirs, "", 0);
}

}  // namespace ombrel::mongo::testing

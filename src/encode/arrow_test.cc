// MarshalArrow: the type table, the failure paths and the byte-level column
// properties that Arrow readers do not show. Values and metadata as readers
// see them are checked in tests/arrow_readers.
#include "encode/arrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/file_view_testing.h"

namespace ombrel {
namespace {

using arrowipc::TypeId;

// The range runs past both ends on purpose: -1, 0, 31 and 32 name no field type and must give an
// empty string. Inside it each kind takes two neighbouring values, plain and nullable, which share
// one display kind, so 21 and 22 are both "string".
TEST(ArrowTypes, DisplayKindOfEveryFieldTypeValue) {
  for (int t = -1; t <= 32; ++t) {
    SCOPED_TRACE(t);
    const char* want = t >= 1 && t <= 20   ? "number"
                       : t == 21 || t == 22 ? "string"
                       : t == 23 || t == 24 ? "boolean"
                       : t == 25 || t == 26 ? "time"
                       : t == 27 || t == 28 ? "other"
                       : t == 29 || t == 30 ? "enum"
                                            : "";
    EXPECT_EQ(getTypeScriptTypeString(static_cast<FieldType>(t)), want);
  }
}

// Each row is tried with the plain type and its nullable partner; both must give the same Arrow
// type and differ in the nullable flag alone. Enum and Uint16 both map to kUInt16, so the Arrow
// type by itself does not tell them apart.
TEST(ArrowTypes, ArrowTypeOfEveryKind) {
  struct Case {
    FieldType plain;
    TypeId arrow;
  };
  const Case cases[] = {
      {FieldTypeInt8, TypeId::kInt8},       {FieldTypeInt16, TypeId::kInt16},
      {FieldTypeInt32, TypeId::kInt32},     {FieldTypeInt64, TypeId::kInt64},
      {FieldTypeUint8, TypeId::kUInt8},     {FieldTypeUint16, TypeId::kUInt16},
      {FieldTypeUint32, TypeId::kUInt32},   {FieldTypeUint64, TypeId::kUInt64},
      {FieldTypeFloat32, TypeId::kFloat32}, {FieldTypeFloat64, TypeId::kFloat64},
      {FieldTypeString, TypeId::kUtf8},     {FieldTypeBool, TypeId::kBool},
      {FieldTypeTime, TypeId::kTimestampNanos}, {FieldTypeJSON, TypeId::kBinary},
      {FieldTypeEnum, TypeId::kUInt16},
  };
  // Ties the table to the field type list: 15 kinds times plain and nullable make 30. A kind added
  // without a row here stops the test before the loop.
  ASSERT_EQ(std::size(cases) * 2, static_cast<size_t>(kFieldTypeCount));
  for (const Case& c : cases) {
    for (FieldType t : {c.plain, NullableType(c.plain)}) {
      SCOPED_TRACE(String(t));
      auto got = arrow_internal::fieldToArrow(NewFieldFromFieldType(t, 2));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->type, c.arrow);
      EXPECT_EQ(got->nullable, t != c.plain);
    }
  }
  // A default-made Field has no storage and so no type to map; the error prints the type as <nil>.
  auto none = arrow_internal::fieldToArrow(Field());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unsupported type for conversion to arrow: <nil>");
}

// ---- failures --------------------------------------------------------------

Frame Uneven() {
  // Lengths 3 and 2: the error texts expected below quote these numbers and the field indices, so
  // a change here has to be made there too.
  return NewFrame("f", NewField("a", std::nullopt, std::vector<int64_t>{1, 2, 3}),
                  NewField("b", std::nullopt, std::vector<double>{1, 2}));
}

TEST(MarshalArrow, FailuresReturnTheStepsErrorAndNoBytes) {
  // The storage-less field comes second, so the expected message also shows that the index of the
  // offending field is reported, not just the first one.
  Frame missing = NewFrame("f", NewField("a", std::nullopt, std::vector<int64_t>{1}), Field());
  Frame bad_config = NewFrame("f", NewField("a", std::nullopt, std::vector<int64_t>{1}));
  FieldConfig nan_interval;
  // JSON has no form for NaN or infinity, so the failure arises while the config or meta is turned
  // into JSON metadata, although the column data itself is fine.
  nan_interval.Interval = std::numeric_limits<double>::quiet_NaN();
  bad_config.Fields[0].SetConfig(nan_interval);
  Frame bad_meta = NewFrame("f");
  FrameMeta meta;
  QueryStat stat;
  stat.Value = std::numeric_limits<double>::infinity();
  meta.Stats.push_back(stat);
  bad_meta.SetMeta(meta);

  struct Case {
    const char* name;
    // Null stands for the uneven frame, which is built after the table and put in by the loop.
    const Frame* frame;
    const char* error;
  };
  const Case cases[] = {
      {"uneven", nullptr, "frame has different field lengths, field 0 is len 3 but field 1 is len 2"},
      {"field without storage", &missing, "frame's field at index 1 is nil"},
      {"NaN interval in a field config", &bad_config, "json: unsupported value: NaN"},
      {"infinite stat in the frame meta", &bad_meta, "json: unsupported value: +Inf"},
  };
  const Frame uneven = Uneven();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame& frame = c.frame ? *c.frame : uneven;
    Result<std::string> got = MarshalArrow(frame);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Errors must come in list order. With a good frame, an uneven one and then a null, the length
// error is expected; a check for nulls made ahead of the marshalling would report the null
// instead.
TEST(MarshalArrow, ListStopsAtTheFirstFailureAndReturnsNothingElse) {
  const Frame good = NewFrame("g", NewField("a", std::nullopt, std::vector<int64_t>{1}));
  const Frame uneven = Uneven();
  struct Case {
    const char* name;
    std::vector<const Frame*> frames;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"null after a good frame", {&good, nullptr, &good}, "frame can not be nil"},
      {"null first", {nullptr}, "frame can not be nil"},
      {"bad frame before a null one", {&good, &uneven, nullptr},
       "frame has different field lengths, field 0 is len 3 but field 1 is len 2"},
      {"all good", {&good, &good}, nullptr},
      {"empty list", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> got = MarshalArrow(std::span<const Frame* const>(c.frames));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), c.frames.size());
      // Each file in the list must equal what the single-frame form writes, so the list form adds
      // nothing of its own. For the empty list the result is a success with no files and this loop
      // does not run.
      for (const std::string& file : *got) EXPECT_EQ(file, *MarshalArrow(good));
    }
  }
  // The overload taking frames by value must stop in the same way: the first frame, with no
  // fields, is valid, and the second gives the error.
  Frames values;
  values.push_back(NewFrame("x"));
  values.push_back(Uneven());
  Result<std::vector<std::string>> got = MarshalArrow(values);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
}

// ---- byte-level column properties --------------------------------------

arrowipc::testing::BatchView Batch(const Frame& frame) {
  // A failed marshal is recorded without ending the caller, which then gets an empty view. Callers
  // therefore assert the buffer count before they index into the buffers.
  Result<std::string> file = MarshalArrow(frame);
  arrowipc::testing::BatchView view;
  EXPECT_TRUE(file.ok()) << file.error().message();
  if (file.ok()) arrowipc::testing::ParseOnlyBatch(*file, view);
  return view;
}

TEST(MarshalArrow, ValidityOnlyForColumnsHoldingANull) {
  // A nullable column whose bitmap was materialised by a null that was later
  // overwritten still holds no null: no bitmap either.
  Field healed = NewField("healed", std::nullopt, std::vector<std::optional<int32_t>>{1, std::nullopt, 3});
  // Overwrites the one null, so the column is nullable and has held a null but holds none when it
  // is written.
  healed.SetConcrete(1, MakeCell<FieldTypeInt32>(2));
  Frame frame = NewFrame(
      "f", NewField("plain", std::nullopt, std::vector<int32_t>{1, 2, 3}),
      NewField("all", std::nullopt, std::vector<std::optional<int32_t>>{1, 2, 3}), std::move(healed),
      NewField("one", std::nullopt, std::vector<std::optional<int32_t>>{1, std::nullopt, 3}));
  arrowipc::testing::BatchView view = Batch(frame);
  // Four fixed-width columns give two buffers each, validity then values, so the even indices are
  // the validity buffers. In the last one rows 0 and 2 are valid: bits 0 and 2, 1 + 4 = 0x05.
  ASSERT_EQ(view.buffers.size(), 8u);
  EXPECT_EQ(view.null_counts, (std::vector<int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(view.buffers[0], "");
  EXPECT_EQ(view.buffers[2], "");
  EXPECT_EQ(view.buffers[4], "");
  EXPECT_EQ(view.buffers[6], std::string(1, '\x05'));
}

TEST(MarshalArrow, NullSlotsHoldZeroBytes) {
  // A null time cell holds the zero instant in storage; its slot must be 0,
  // not that instant's nanosecond count. A null string is an empty range.
  Field times = NewFieldFromFieldType(FieldTypeNullableTime, 70);
  for (size_t rowIdx = 0; rowIdx < 70; ++rowIdx) {
    if (rowIdx != 3 && rowIdx != 66) {
      times.SetConcrete(rowIdx, MakeCell<FieldTypeTime>(Instant::FromUnixNanos(-1)));
    }
  }
  Frame frame = NewFrame(
      "f", std::move(times),
      NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"ab", std::nullopt, "c"}));
  // Brings the text column from 3 to 70 rows to match the times, since uneven fields are refused.
  // The added rows are null, hence the expected count of 1 + 67 = 68.
  frame.Fields[1].Extend(67);
  arrowipc::testing::BatchView view = Batch(frame);
  // Two buffers for the times (validity, values) and three for the text (validity, offsets,
  // bytes), so index 1 holds the nanoseconds, 3 the offsets and 4 the characters.
  ASSERT_EQ(view.buffers.size(), 5u);
  EXPECT_EQ(view.null_counts, (std::vector<int64_t>{2, 68}));
  const std::string& nanos = view.buffers[1];
  ASSERT_EQ(nanos.size(), 70u * 8);
  for (size_t rowIdx = 0; rowIdx < 70; ++rowIdx) {
    // Copied out with memcpy because the buffer is a string of bytes, with no promise of int64_t
    // alignment or type.
    int64_t v;
    std::memcpy(&v, nanos.data() + rowIdx * 8, 8);
    EXPECT_EQ(v, rowIdx == 3 || rowIdx == 66 ? 0 : -1) << "row " << rowIdx;
  }
  // The first four offsets bound rows 0 to 2. Row 1 is null and runs from 2 to 2, taking no
  // characters, so "c" follows "ab" directly.
  int32_t offsets[4];
  std::memcpy(offsets, view.buffers[3].data(), sizeof offsets);
  EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4), (std::vector<int32_t>{0, 2, 2, 3}));
  EXPECT_EQ(view.buffers[4], "abc");
}

TEST(MarshalArrow, BoolsArePackedLsbFirstAcrossWordEdges) {
  std::vector<bool> pattern;
  // Row 20 breaks the every-third pattern, so the last, partly filled byte is not a plain
  // continuation of it.
  for (int i = 0; i < 21; ++i) pattern.push_back(i % 3 == 0 || i == 20);
  Field field = NewFieldFromFieldType(FieldTypeBool, 21);
  for (size_t i = 0; i < pattern.size(); ++i) field.Set(i, MakeCell<FieldTypeBool>(pattern[i]));
  arrowipc::testing::BatchView view = Batch(NewFrame("f", std::move(field)));
  ASSERT_EQ(view.buffers.size(), 2u);
  // rows 0,3,6 | 9,12,15 | 18,20
  EXPECT_EQ(view.buffers[1], std::string("\x49\x92\x14", 3));
}

// A frame with every column kind and sizes that leave padding after most
// buffers: nulls, odd string lengths, bools, times, JSON, enum indices.
Frame oddFrame(size_t rows, uint8_t seed) {
  Field u8 = NewFieldFromFieldType(FieldTypeNullableUint8, rows);
  Field i16 = NewFieldFromFieldType(FieldTypeInt16, rows);
  Field f32 = NewFieldFromFieldType(FieldTypeNullableFloat32, rows);
  Field flag = NewFieldFromFieldType(FieldTypeNullableBool, rows);
  Field when = NewFieldFromFieldType(FieldTypeNullableTime, rows);
  Field text = NewFieldFromFieldType(FieldTypeNullableString, rows);
  Field json = NewFieldFromFieldType(FieldTypeJSON, rows);
  for (size_t i = 0; i < rows; ++i) {
    // The two columns that cannot be null are filled before the skip below, so they have a value
    // in every row. The product wraps to 16 bits in the large frames, which does no harm as the
    // bytes are only compared with each other.
    i16.Set(i, MakeCell<FieldTypeInt16>(static_cast<int16_t>(i * seed)));
    json.Set(i, MakeCell<FieldTypeJSON>(JsonRaw{std::string(i % 5 + 1, '1')}));
    // Skipped rows stay null in all five nullable columns at once. With seed 1 the first is row 6,
    // as 6 + 1 = 7; another seed shifts the nulls.
    if ((i + seed) % 7 == 0) continue;
    u8.SetConcrete(i, MakeCell<FieldTypeUint8>(static_cast<uint8_t>(i + seed)));
    f32.SetConcrete(i, MakeCell<FieldTypeFloat32>(static_cast<float>(i) / 3));
    flag.SetConcrete(i, MakeCell<FieldTypeBool>(i % 3 == seed % 3));
    when.SetConcrete(i, MakeCell<FieldTypeTime>(Instant::FromUnixNanos(static_cast<int64_t>(i) * 1'000'003)));
    // Lengths cycle through 0 to 10, so rows such as 11 hold a valid empty string, which must stay
    // distinct from a null.
    text.SetConcrete(i, MakeCell<FieldTypeString>(std::string(i % 11, static_cast<char>('a' + seed % 26))));
  }
  return NewFrame("odd", std::move(u8), std::move(i16), std::move(f32), std::move(flag), std::move(when),
                  std::move(text), std::move(json));
}

// The pieces hold the bytes MarshalArrow writes, for every column kind, with
// text cells stored in row order (sent from the frame's own buffer) or not (a
// rewritten cell: copied in order); the consuming form takes the frame's
// storage, and the pieces outlive the frame and survive a move.
TEST(MarshalArrowPieces, SameBytesAsTheWholeFile) {
  struct Case {
    const char* name;
    size_t rows;
    bool rewriteText;
  };
  const Case cases[] = {{"no rows", 0, false},
                        {"small", 13, false},
                        {"small, a text cell rewritten", 13, true},
                        {"large", 300001, false},
                        {"large, a text cell rewritten", 300001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t seed : {1, 2, 3}) {
      SCOPED_TRACE(static_cast<int>(seed));
      Frame frame = oddFrame(c.rows, seed);
      // Field 5 is the text column. Row 1 must exist, so the case without rows leaves this off.
      if (c.rewriteText) frame.Fields[5].Set(1, MakeCell<FieldTypeNullableString>(std::string("a longer text")));
      Result<std::string> want = MarshalArrow(frame);
      ASSERT_TRUE(want.ok()) << want.error().message();
      // Field 1 is the int16 column. Its address is noted before the frame is moved, to be
      // compared later as an address.
      const char* numbers = c.rows ? reinterpret_cast<const char*>(frame.Fields[1].vector().As<FieldTypeInt16>().data())
                                   : nullptr;
      // Declared outside the inner block so that the consumed frame is destroyed before the pieces
      // are read; pieces pointing into a dead frame would show up in the comparison or under a
      // sanitizer.
      ArrowPieces kept;
      {
        Frame consumed = std::move(frame);
        Result<ArrowPieces> taken = MarshalArrowPieces(std::move(consumed));
        ASSERT_TRUE(taken.ok()) << taken.error().message();
        // A successful call strips the storage from every field, except that a frame without rows
        // keeps its storage.
        for (const Field& field : consumed.Fields) EXPECT_EQ(field.has_storage(), c.rows == 0) << field.Name;
        kept = std::move(*taken);
      }
      EXPECT_EQ(kept.size(), want->size());
      // Compared inside EXPECT_TRUE rather than with EXPECT_EQ so that a mismatch does not print
      // whole files of 300001 rows.
      EXPECT_TRUE(kept.ToString() == *want);
      if (numbers != nullptr) {
        const auto& pieces = kept.pieces();
        // Equal bytes would not reveal a copy; a piece that starts at the noted address does show
        // that the column was handed over in place.
        EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return p.data() == numbers; }))
            << "the numbers are sent from the frame's storage";
      }
    }
  }
}

// The frame is read again after std::move, which is itself only a cast. The test holds the call to
// failing before it takes any field's storage, so a caller can still use the frame after an error.
TEST(MarshalArrowPieces, ErrorLeavesTheFrameWhole) {
  Frame bad = NewFrame("bad", NewField("a", std::nullopt, std::vector<int64_t>{1, 2}),
                       NewField("b", std::nullopt, std::vector<int64_t>{1}));
  Result<ArrowPieces> file = MarshalArrowPieces(std::move(bad));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(bad.Fields[0].Len(), 2u);
  EXPECT_EQ(bad.Fields[1].Len(), 1u);
}

// The size the layout gives is the size of the file written, and of its pieces.
TEST(ArrowFileSize, IsTheSizeOfTheFileWritten) {
  std::vector<std::optional<std::string>> texts(5000);
  for (size_t rowIdx = 0; rowIdx < texts.size(); ++rowIdx) {
    // Every seventh row stays null, while rows such as 13 get a valid empty string: 13 % 7 is 6
    // but 13 % 13 is 0. Both add no characters.
    if (rowIdx % 7 != 0) texts[rowIdx] = std::string(rowIdx % 13, 'x');
  }
  struct Case {
    const char* name;
    // A maker rather than a frame, because the loop needs a fresh one for each of three calls and
    // the pieces form consumes its argument.
    std::function<Frame()> make;
  };
  const Case cases[] = {
      {"no fields", [] { return NewFrame("empty"); }},
      {"no rows", [] { return NewFrame("f", NewField("s", std::nullopt, std::vector<std::string>{})); }},
      {"fixed widths and bools", [] {
         // Three rows give 3 bytes of int8 and a single byte of packed bools, so the computed size
         // has to count padding as well as data.
         return NewFrame("f", NewField("i8", std::nullopt, std::vector<int8_t>{1, 2, 3}),
                         NewField("f64", std::nullopt, std::vector<double>{1.5, 2.5, 3.5}),
                         NewField("b", std::nullopt, std::vector<bool>{true, false, true}));
       }},
      {"nulls", [] {
         return NewFrame("f", NewField("i", std::nullopt, std::vector<std::optional<int32_t>>{1, std::nullopt, 3}),
                         NewField("b", std::nullopt, std::vector<std::optional<bool>>{std::nullopt, true, false}));
       }},
      {"many rows of text with nulls", [&] { return NewFrame("f", NewField("s", std::nullopt, texts)); }},
      {"an uneven frame fails", [] { return Uneven(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<size_t> size = ArrowFileSize(c.make());
    Result<std::string> file = MarshalArrow(c.make());
    // Size and file must agree on failure too, down to the message, so a caller who asks for the
    // size first learns of the same error.
    ASSERT_EQ(size.ok(), file.ok());
    if (!file.ok()) {
      EXPECT_EQ(size.error().message(), file.error().message());
      continue;
    }
    EXPECT_EQ(*size, file->size());
    Result<ArrowPieces> pieces = MarshalArrowPieces(c.make());
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(*size, pieces->size());
  }
}

}  // namespace
}  // namespace ombrel

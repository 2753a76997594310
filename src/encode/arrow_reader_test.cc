// UnmarshalArrow: frames come back from MarshalArrow's files as they went in,
// and damaged files give an error, never a crash or a read outside the file.
#include "encode/arrow_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "encode/arrow.h"
#include "encode/frame_json_testing.h"

namespace ombrel {
namespace {

using ::testing::HasSubstr;
using testing::AllKindsFrame;
using testing::ExpectSameFrame;

// The frame as the Arrow form keeps it: times as 64-bit nanoseconds since
// the epoch (instants outside 1678-2262 wrap around), shown in UTC.
Frame AsArrowKeepsIt(Frame frame) {
  for (Field& field : frame.Fields) {
    if (!Time(field.Type())) continue;
    for (size_t rowIdx = 0; rowIdx < field.Len(); ++rowIdx) {
      auto [cell, valid] = field.ConcreteAt(rowIdx);
      if (!valid) continue;
      const Instant t = Instant::FromUnixNanos(std::get<FieldTypeTime>(cell).UnixNanos());
      field.SetConcrete(rowIdx, MakeCell<FieldTypeTime>(t));
    }
  }
  return frame;
}

TEST(ArrowReader, FramesComeBackAsWritten) {
  struct Case {
    std::string what;
    Frame frame;
  };
  Frame noRows = AllKindsFrame();
  for (Field& field : noRows.Fields) field = Field(field.Name, field.Labels, Vector(field.Type(), 0));
  std::vector<Case> cases;
  cases.push_back({"every kind, nulls, labels, configs, meta", AllKindsFrame()});
  cases.push_back({"fields but no rows (no record batch)", std::move(noRows)});
  cases.push_back({"no fields, no name, no meta", NewFrame("")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = MarshalArrow(c.frame);
    ASSERT_TRUE(file.ok()) << file.error().message();
    auto back = UnmarshalArrow(*file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ExpectSameFrame(AsArrowKeepsIt(c.frame), *back);
  }
}

// The enum kind is told from UInt16 by the "tstype" metadata alone.
TEST(ArrowReader, EnumAndUint16StayApart) {
  Frame frame = NewFrame("", NewField("e", std::nullopt, std::vector<EnumItemIndex>{{3}}),
                         NewField("u", std::nullopt, std::vector<uint16_t>{3}));
  auto back = UnmarshalArrow(*MarshalArrow(frame));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Fields[0].Type(), FieldTypeEnum);
  EXPECT_EQ(back->Fields[1].Type(), FieldTypeUint16);
}

TEST(ArrowReader, DamagedFilesGiveErrors) {
  const std::string good = *MarshalArrow(AllKindsFrame());
  const size_t n = good.size();
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    std::string what;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "arrow file: not an Arrow IPC file"},
      {"no trailing magic", good.substr(0, n - 1), "arrow file: not an Arrow IPC file"},
      {"footer longer than the file", patched(n - 10, std::string("\xff\xff\xff\x7f", 4)),
       "arrow file: bad footer length"},
      {"footer length zero", patched(n - 10, std::string(4, '\0')), "arrow file: bad footer length"},
      {"footer bytes scrambled", patched(n - 40, std::string(24, '\x7f')), "arrow file:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = UnmarshalArrow(c.file);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

// Every shortened file, and files with bytes changed at random, read as an
// error or as some frame; the sanitizer builds catch any read outside.
TEST(ArrowReader, NoTruncationOrFlippedByteReadsOutside) {
  const std::string good = *MarshalArrow(AllKindsFrame());
  for (size_t len = 0; len < good.size(); ++len) {
    auto got = UnmarshalArrow(std::string_view(good).substr(0, len));
    EXPECT_FALSE(got.ok()) << "length " << len;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s = good;
    for (int flips = 1 + round % 3; flips > 0; --flips) {
      s[rng() % s.size()] = static_cast<char>(rng());
    }
    (void)UnmarshalArrow(s);
  }
}

}  // namespace
}  // namespace ombrel

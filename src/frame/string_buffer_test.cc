#include "frame/string_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/vector.h"

namespace ombrel {
namespace {

using ::testing::ThrowsMessage;

// A buffer and the cells it should hold, changed together.
struct Cells {
  StringBuffer buf;
  std::vector<std::string> model;

  void Push(const std::string& s) {
    buf.push_back(s);
    model.push_back(s);
  }
  void Set(size_t i, const std::string& s) {
    buf.assign(i, s);
    model[i] = s;
  }
  // Cell i rewritten from a view of cell j of the buffer itself.
  void Copy(size_t i, size_t j) {
    buf.assign(i, buf[j]);
    model[i] = model[j];
  }
  void Resize(size_t n) {
    buf.resize(n);
    model.resize(n);
  }
  void Insert(size_t i, const std::string& s) {
    buf.insert_at(i, s);
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), s);
  }
  void Erase(size_t i) {
    buf.erase_at(i);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

void ExpectCells(const StringBuffer& buf, const std::vector<std::string>& want) {
  ASSERT_EQ(buf.size(), want.size());
  size_t total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(buf[i], want[i]) << i;
    total += want[i].size();
  }
  ASSERT_EQ(buf.text_bytes(), total);
}

// Arrow's layout of want: offsets from 0, one per cell and one more, each
// cell's bytes between its two, and no byte after the last.
void ExpectArrowText(const ArrowText& text, const std::vector<std::string>& want) {
  ASSERT_EQ(text.offsets.size(), want.size() + 1);
  ASSERT_EQ(text.offsets[0], 0);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_LE(text.offsets[i], text.offsets[i + 1]) << i;
    ASSERT_LE(static_cast<size_t>(text.offsets[i + 1]), text.bytes.size()) << i;
    ASSERT_EQ(std::string_view(text.bytes.data() + text.offsets[i],
                               static_cast<size_t>(text.offsets[i + 1] - text.offsets[i])),
              want[i])
        << i;
  }
  ASSERT_EQ(text.bytes.size(), static_cast<size_t>(text.offsets[want.size()]));
}

std::string Text(size_t i) { return "text-" + std::to_string(i); }

// Every way a buffer's form changes, then the hand-over: cells in order come
// out in Arrow's layout and leave the buffer empty and usable; scattered
// cells stay where they are. The large cases pass the allocator's mmap
// threshold (more than 32,768 offsets), where a block that moves is unmapped.
TEST(StringBufferTest, TakeArrowAfterEveryChangeOfForm) {
  struct Case {
    const char* what;
    void (*build)(Cells&);
    bool inOrder;
  };
  const Case cases[] = {
      {"nothing written", [](Cells&) {}, true},
      {"appended in order",
       [](Cells& c) {
         for (const char* s : {"a", "bb", "", "ccc"}) c.Push(s);
       },
       true},
      {"presized, then filled in order with gaps",
       [](Cells& c) {
         c.Resize(6);
         c.Set(0, "a");
         c.Set(2, "bb");
         c.Set(3, "");
         c.Set(4, "ccc");
       },
       true},
      {"ending in cells never written",
       [](Cells& c) {
         c.Push("a");
         c.Resize(8);
       },
       true},
      {"ending in cells written empty",
       [](Cells& c) {
         c.Push("a");
         for (int k = 0; k < 7; ++k) c.Push("");
       },
       true},
      {"only empty cells written",
       [](Cells& c) {
         c.Resize(8);
         for (size_t i = 0; i < 8; ++i) c.Set(i, "");
       },
       true},
      {"rewritten in place with text of the same length",
       [](Cells& c) {
         for (const char* s : {"ab", "cd", "ef"}) c.Push(s);
         c.Set(0, "AB");
         c.Copy(2, 1);
       },
       true},
      {"truncated, then appended to",
       [](Cells& c) {
         for (const char* s : {"a", "bb", "ccc"}) c.Push(s);
         c.Resize(1);
         c.Push("dd");
       },
       true},
      {"truncated to nothing, then written past the end",
       [](Cells& c) {
         c.Push("a");
         c.Resize(0);
         c.Resize(3);
         c.Set(2, "x");
       },
       true},
      {"truncated among the empty cells after the last text",
       [](Cells& c) {
         c.Push("a");
         c.Resize(10);
         c.Resize(4);
         c.Set(3, "d");
       },
       true},
      {"written out of row order",
       [](Cells& c) {
         c.Resize(4);
         c.Set(2, "cc");
         c.Set(0, "a");
       },
       false},
      {"an earlier cell rewritten longer",
       [](Cells& c) {
         for (const char* s : {"a", "bb"}) c.Push(s);
         c.Set(0, "xyz");
       },
       false},
      {"the last cell rewritten shorter",
       [](Cells& c) {
         for (const char* s : {"a", "bbb"}) c.Push(s);
         c.Set(1, "b");
       },
       false},
      {"a cell rewritten from a longer cell of the buffer",
       [](Cells& c) {
         for (const char* s : {"a", "a longer cell"}) c.Push(s);
         c.Copy(0, 1);
       },
       false},
      {"inserted into",
       [](Cells& c) {
         for (const char* s : {"a", "c"}) c.Push(s);
         c.Insert(1, "b");
       },
       false},
      {"erased from",
       [](Cells& c) {
         for (const char* s : {"a", "b", "c"}) c.Push(s);
         c.Erase(1);
       },
       false},
      {"scattered, then truncated, grown and written",
       [](Cells& c) {
         for (const char* s : {"a", "b", "c"}) c.Push(s);
         c.Erase(0);
         c.Resize(1);
         c.Resize(3);
         c.Set(2, "z");
         c.Push("w");
       },
       false},
      {"a copy of scattered cells",
       [](Cells& c) {
         for (const char* s : {"a", "c", ""}) c.Push(s);
         c.Insert(1, "b");
         c.buf = StringBuffer(c.buf);
       },
       true},
      {"100,000 cells, the last 40,000 never written",
       [](Cells& c) {
         c.Resize(100000);
         for (size_t i = 0; i < 60000; ++i) c.Set(i, Text(i));
       },
       true},
      {"40,000 cells, only the first written",
       [](Cells& c) {
         c.Push("a");
         c.Resize(40000);
       },
       true},
      {"100,000 cells written empty after the first",
       [](Cells& c) {
         c.Push("a");
         for (size_t i = 1; i < 100000; ++i) c.Push("");
       },
       true},
      {"100,000 cells, one rewritten longer",
       [](Cells& c) {
         for (size_t i = 0; i < 100000; ++i) c.Push(Text(i));
         c.Set(5, "a much longer text than before");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cells cells;
    c.build(cells);
    ExpectCells(cells.buf, cells.model);
    Result<std::optional<ArrowText>> taken = cells.buf.TakeArrow();
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    ASSERT_EQ(taken->has_value(), c.inOrder);
    if (!c.inOrder) {
      ExpectCells(cells.buf, cells.model);
      continue;
    }
    ExpectArrowText(**taken, cells.model);
    ExpectCells(cells.buf, {});
    // The emptied buffer is in order again and takes new cells.
    cells.buf.push_back("again");
    Result<std::optional<ArrowText>> again = cells.buf.TakeArrow();
    ASSERT_TRUE(again.ok() && again->has_value());
    ExpectArrowText(**again, {"again"});
  }
}

// Arrow's limit on the bytes of a column, checked against a smaller limit:
// reaching it is fine, passing it is an error in either form, and an error
// leaves the cells as they were.
TEST(StringBufferTest, TakeArrowRefusesCellsPastTheLimit) {
  struct Case {
    const char* what;
    bool scattered;
    uint64_t maxBytes;
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"in order, at the limit", false, 5, nullptr},
      {"in order, past the limit", false, 4, "text cells hold 5 bytes, more than 32-bit offsets can address"},
      {"scattered, at the limit", true, 5, nullptr},
      {"scattered, past the limit", true, 4, "text cells hold 5 bytes, more than 32-bit offsets can address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cells cells;
    for (const char* s : {"abc", "", "de"}) cells.Push(s);
    if (c.scattered) cells.Insert(3, "");
    Result<std::optional<ArrowText>> taken = cells.buf.TakeArrow(c.maxBytes);
    if (c.error != nullptr) {
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error().message(), c.error);
      ExpectCells(cells.buf, cells.model);
      continue;
    }
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    ASSERT_EQ(taken->has_value(), !c.scattered);
    if (!c.scattered) ExpectArrowText(**taken, cells.model);
  }
  StringBuffer buf;
  EXPECT_THAT([&] { (void)buf.TakeArrow(kArrowTextMaxBytes + 1); },
              ThrowsMessage<ProgrammingError>("string buffer: Arrow's offsets cannot pass 2 GiB"));
}

// The text storage of a nullable column as the Arrow writer takes it: null
// cells are empty text, also at the end of the column.
TEST(StringBufferTest, NullableColumnsEndingInEmptyCells) {
  struct Case {
    const char* what;
    size_t rows;
    size_t written;     // cells 0..written-1 get text, the rest stay empty
    bool writeEmpties;  // the rest are set null
  };
  const Case cases[] = {
      {"one text cell, seven empty", 8, 1, false},
      {"only nulls written", 8, 0, true},
      {"no cell written", 8, 0, false},
      {"sparse end, small", 5000, 3000, false},
      {"sparse end, past the mmap threshold", 100000, 60000, true},
      {"one cell then 40,000 empty", 40000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NullableVector<std::string> v(c.rows);
    std::vector<std::string> want(c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      if (i < c.written) {
        want[i] = Text(i);
        v.SetValueUnchecked(i, want[i]);
      } else if (c.writeEmpties) {
        v.SetNullUnchecked(i);
      }
    }
    auto [cells, bits] = v.TakeStorage();
    Result<std::optional<ArrowText>> taken = cells.TakeArrow();
    ASSERT_TRUE(taken.ok() && taken->has_value());
    ExpectArrowText(**taken, want);
  }
}

}  // namespace
}  // namespace ombrel

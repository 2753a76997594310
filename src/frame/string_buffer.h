// StringBuffer: the cells of a text column, every cell's bytes in one growing
// buffer, so that filling a column allocates per column, not per cell.
//
// It keeps its cells in one of two forms:
//   * In order (as a column filled row by row is): the bytes of the cells lie
//     back to back in cell order, and cell i runs from ends_[i] to
//     ends_[i + 1] (ends_[0] is 0: Arrow's offsets, 4 bytes per cell). Only
//     the first `filled_` cells have ends; the cells after them are empty.
//   * Scattered: each cell found by its start and length (12 bytes per
//     cell). A cell rewritten with longer text takes fresh room at the end of
//     the buffer; the bytes it held before stay unused until the column is
//     copied.
// A buffer starts in order and is scattered by the first change that would
// break the order (a cell written before the last one written with text of
// another length, an insertion, an erasure) or when its bytes pass 4 GiB; a
// copy is in order again.
//
// The form shows only in TakeArrow: cells in order are handed over as Arrow's
// offsets and bytes without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "frame/pod_buffer.h"

namespace ombrel {

// The most bytes the cells of one Arrow text column may hold: Arrow's offsets
// are int32.
inline constexpr uint64_t kArrowTextMaxBytes = std::numeric_limits<int32_t>::max();

// A text column in Arrow's Utf8 layout: offsets.size() is the number of cells
// + 1, offsets[0] is 0, cell i is bytes [offsets[i], offsets[i + 1]), and
// bytes.size() is the last offset.
struct ArrowText {
  PodBuffer<int32_t> offsets;
  PodBuffer<char> bytes;
};

class StringBuffer {
 public:
  StringBuffer() = default;
  // A copy holds only the live bytes, in cell order.
  StringBuffer(const StringBuffer& o) { *this = o; }
  StringBuffer& operator=(const StringBuffer& o);
  StringBuffer(StringBuffer&& o) noexcept { *this = std::move(o); }
  StringBuffer& operator=(StringBuffer&& o) noexcept {
    if (this != &o) {
      chars_ = std::move(o.chars_);
      ends_ = std::move(o.ends_);
      starts_ = std::move(o.starts_);
      lens_ = std::move(o.lens_);
      size_ = std::exchange(o.size_, 0);
      filled_ = std::exchange(o.filled_, 0);
      scattered_ = std::exchange(o.scattered_, false);
    }
    return *this;
  }

  size_t size() const { return size_; }
  void reserve(size_t n) {
    if (scattered_) {
      starts_.reserve(n);
      lens_.reserve(n);
    } else {
      ends_.reserve(n + 1);
    }
  }
  // New cells are empty.
  void resize(size_t n) {
    if (scattered_) {
      starts_.resize(n, 0);
      lens_.resize(n, 0);
    } else if (n < filled_) {
      filled_ = n;
      ends_.resize(n + 1);
      chars_.resize(ends_[n]);
    }
    size_ = n;
  }
  // A view of cell i (const: a view is read, never assigned through).
  const std::string_view operator[](size_t i) const {
    if (!scattered_) {
      if (i >= filled_ || ends_[i] == ends_[i + 1]) return {};
      return std::string_view(chars_.data() + ends_[i], ends_[i + 1] - ends_[i]);
    }
    return lens_[i] == 0 ? std::string_view() : std::string_view(chars_.data() + starts_[i], lens_[i]);
  }
  // Writes s as cell i (s may view a cell of this buffer).
  void assign(size_t i, std::string_view s) {
    if (!scattered_) {
      if (i >= filled_) {
        if (s.empty()) return;  // cells after the filled ones are empty already
        if (fillTo(i, s)) return;
      } else if (s.size() == ends_[i + 1] - ends_[i]) {
        if (!s.empty()) std::memmove(chars_.data() + ends_[i], s.data(), s.size());
        return;
      }
      scatter();
    }
    if (s.size() <= lens_[i]) {
      // Fits where the cell is: rewrite in place (memmove: s may be a view
      // of this very cell).
      if (!s.empty()) std::memmove(chars_.data() + starts_[i], s.data(), s.size());
      lens_[i] = Length(s.size());
      return;
    }
    starts_[i] = Put(s);
    lens_[i] = Length(s.size());
  }
  void push_back(std::string_view s) {
    if (scattered_) {
      uint64_t start = Put(s);
      starts_.push_back(start);
      lens_.push_back(Length(s.size()));
      ++size_;
      return;
    }
    ++size_;
    assign(size_ - 1, s);
  }
  void insert_at(size_t i, std::string_view s);
  void erase_at(size_t i);

  // Moves the cells out in Arrow's layout when they are in order, leaving
  // this empty (no cells, in order): nothing is copied, only the offsets of
  // the empty cells after the filled ones are added. Otherwise this stays as
  // it was, and the result is
  //   * an error when the cells' bytes pass max_bytes (Arrow's limit; tests
  //     pass a smaller one), whatever their form;
  //   * nullopt when the cells are scattered: the caller writes the offsets
  //     and bytes from the cells.
  Result<std::optional<ArrowText>> TakeArrow(uint64_t max_bytes = kArrowTextMaxBytes);

  // The bytes of the buffer's blocks.
  size_t held_bytes() const {
    return chars_.held_bytes() + ends_.held_bytes() + starts_.held_bytes() + lens_.held_bytes();
  }
  // The sum of the cells' lengths.
  size_t text_bytes() const;

 private:
  static uint32_t Length(size_t n) {
    if (n > UINT32_MAX) [[unlikely]]
      PanicLength();
    return static_cast<uint32_t>(n);
  }
  [[noreturn]] static void PanicLength();
  // In order: writes s as cell i, after the filled cells (those between are
  // empty). False, changing nothing, when the bytes would pass 4 GiB.
  bool fillTo(size_t i, std::string_view s) {
    const uint64_t end = chars_.size() + s.size();
    if (end > UINT32_MAX) return false;
    if (ends_.empty()) ends_.push_back(0);
    ends_.resize(i + 1, static_cast<uint32_t>(chars_.size()), Growth::kQuarter);
    Put(s);
    ends_.push_back(static_cast<uint32_t>(end), Growth::kQuarter);
    filled_ = i + 1;
    return true;
  }
  // Moves to the scattered form.
  void scatter();
  // Appends the bytes of s (which may view this buffer) and returns their
  // start.
  uint64_t Put(std::string_view s) {
    const uint64_t start = chars_.size();
    if (s.empty()) return start;
    chars_.append(s.data(), s.size(), Growth::kQuarter);
    return start;
  }

  PodBuffer<char> chars_;
  PodBuffer<uint32_t> ends_;    // in order: filled_ + 1 entries (or none)
  PodBuffer<uint64_t> starts_;  // scattered
  PodBuffer<uint32_t> lens_;    // scattered
  size_t size_ = 0;
  size_t filled_ = 0;
  bool scattered_ = false;
};

}  // namespace ombrel

/*
 * Keeps text cells in one of two layouts. Packed, cell i spans ends_[i] to ends_[i + 1] of chars_,
 * and cells from filled_ up to size_ are empty. Scattered, each cell has its own start and length,
 * so cells can be inserted or erased without moving text. scatter() switches to the second layout,
 * and only the packed one can be handed to Arrow.
 */
#include "frame/string_buffer.h"

#include <string>

#include "base/check.h"

namespace ombrel {

StringBuffer& StringBuffer::operator=(const StringBuffer& o) {
  if (this != &o) {
    // Built aside and moved in last, so a failed allocation leaves this buffer unchanged.
    StringBuffer copy;
    copy.chars_.reserve(o.text_bytes());
    copy.ends_.reserve(o.size() + 1);
    for (size_t i = 0; i < o.size(); ++i) copy.push_back(o[i]);
    *this = std::move(copy);
  }
  return *this;
}

void StringBuffer::insert_at(size_t i, std::string_view s) {
  scatter();
  uint64_t start = Put(s);
  starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(i), start);
  lens_.insert(lens_.begin() + static_cast<std::ptrdiff_t>(i), Length(s.size()));
  ++size_;
}

// The cell's characters stay in chars_, which is why text_bytes() sums lengths once scattered.
void StringBuffer::erase_at(size_t i) {
  scatter();
  starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i));
  lens_.erase(lens_.begin() + static_cast<std::ptrdiff_t>(i));
  --size_;
}

// Returns an error when the text is too large and an empty optional when scattered; both leave the
// buffer intact. Success empties it.
Result<std::optional<ArrowText>> StringBuffer::TakeArrow(uint64_t max_bytes) {
  OMBREL_CHECK(max_bytes <= kArrowTextMaxBytes, "string buffer: Arrow's offsets cannot pass 2 GiB");
  const uint64_t bytes = text_bytes();
  if (bytes > max_bytes) {
    return Error::New("text cells hold " + std::to_string(bytes) + " bytes, more than 32-bit offsets can address");
  }
  if (scattered_) return std::optional<ArrowText>();
  // The cells after the filled ones are empty: they end where the last filled
  // one does. Every end is at most max_bytes, so the ends are int32 offsets.
  if (ends_.empty()) ends_.push_back(0);
  // With ends 0, 3, 5 and four cells, this gives 0, 3, 5, 5, 5.
  ends_.resize(size_ + 1, ends_[filled_]);
  ArrowText text{std::move(ends_).Reinterpret<int32_t>(), std::move(chars_)};
  *this = StringBuffer();
  return std::optional<ArrowText>(std::move(text));
}

size_t StringBuffer::text_bytes() const {
  if (!scattered_) return filled_ == 0 ? 0 : ends_[filled_];
  size_t total = 0;
  for (uint32_t n : lens_) total += n;
  return total;
}

void StringBuffer::PanicLength() { Panic("string cell longer than 4 GiB"); }

// With ends 0, 3, 5 and three cells, starts become 0, 3, 0 and lengths 3, 2, 0.
void StringBuffer::scatter() {
  if (scattered_) return;
  starts_.reserve(size_);
  lens_.reserve(size_);
  for (size_t i = 0; i < filled_; ++i) {
    starts_.push_back(ends_[i]);
    lens_.push_back(ends_[i + 1] - ends_[i]);
  }
  starts_.resize(size_, 0);
  lens_.resize(size_, 0);
  ends_ = {};
  filled_ = 0;
  scattered_ = true;
}

}  // namespace ombrel

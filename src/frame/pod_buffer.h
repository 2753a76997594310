// PodBuffer<T>: growable contiguous storage of a trivially copyable T in one
// malloc'd block, grown with realloc.
//
// The columns of a large result grow while its documents arrive. A
// std::vector grows by allocating a new block, copying and freeing the old
// one: for a moment both are resident, and every byte is copied again at each
// growth. realloc of a block the allocator took straight from the system
// (large blocks are, see process/allocator.h) asks the kernel to move its
// pages instead: no copy, and no second block.
//
// The subset of std::vector's interface the frame storage uses; new elements
// are value-initialised, growth by push_back/resize doubles as std::vector's.
//
// Like std::vector, every operation accepts an element or a range of this
// very buffer as its argument (`b.push_back(b[0])`, `b.resize(n, b.back())`,
// `b.append(b.data(), k)`): a growth may move the block, so what is passed is
// read before the block is touched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace ombrel {

// How a growth beyond a buffer's capacity sizes the new block: doubling (as
// std::vector), or by a quarter with at least 1,024 elements more (a large
// buffer filled piece by piece then carries at most a quarter of unused
// capacity, and a growth by copy holds 2.25 times the content, not 3).
enum class Growth { kDouble, kQuarter };

template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "PodBuffer holds trivially copyable elements");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  PodBuffer() = default;
  explicit PodBuffer(size_t n) { resize(n); }
  PodBuffer(const PodBuffer& o) { append(o.data_, o.size_); }
  PodBuffer& operator=(const PodBuffer& o) {
    if (this != &o) {
      size_ = 0;
      append(o.data_, o.size_);
    }
    return *this;
  }
  PodBuffer(PodBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~PodBuffer() { std::free(data_); }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  // The bytes of the block.
  size_t held_bytes() const { return cap_ * sizeof(T); }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
  }
  void resize(size_t n) { resize(n, T{}); }
  void resize(size_t n, const T& v, Growth g = Growth::kDouble) {
    const T fill = v;  // v may be an element of this buffer
    grow(n, g);
    if (n > size_) std::fill(data_ + size_, data_ + n, fill);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(const T& v, Growth g = Growth::kDouble) {
    const T copy = v;  // v may be an element of this buffer
    grow(size_ + 1, g);
    data_[size_++] = copy;
  }
  // Appends the n elements at p (which may lie in this buffer).
  void append(const T* p, size_t n, Growth g = Growth::kDouble) {
    if (n == 0) return;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(data_);
    if (data_ != nullptr && at >= base && at < base + size_ * sizeof(T)) {
      // The growth may move the elements p points at: follow them.
      const size_t from = (at - base) / sizeof(T);
      grow(size_ + n, g);
      p = data_ + from;
    } else {
      grow(size_ + n, g);
    }
    std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  T* insert(const T* pos, const T& v) {
    const size_t i = static_cast<size_t>(pos - data_);
    const T copy = v;  // v may be an element of this buffer
    push_back(copy);
    std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - 1 - i) * sizeof(T));
    data_[i] = copy;
    return data_ + i;
  }
  T* erase(const T* pos) {
    const size_t i = static_cast<size_t>(pos - data_);
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (size_ - 1 - i) * sizeof(T));
    --size_;
    return data_ + i;
  }
  // The block as a buffer of U, the same integer type but for its sign,
  // leaving this empty: the elements' bytes are kept, nothing is copied.
  template <class U>
  PodBuffer<U> Reinterpret() && {
    static_assert(std::is_integral_v<T> && std::is_integral_v<U> &&
                      std::is_same_v<std::make_unsigned_t<T>, std::make_unsigned_t<U>>,
                  "a block is handed over only between the signed and unsigned forms of one integer type");
    PodBuffer<U> out;
    out.data_ = reinterpret_cast<U*>(std::exchange(data_, nullptr));
    out.size_ = std::exchange(size_, 0);
    out.cap_ = std::exchange(cap_, 0);
    return out;
  }

 private:
  template <class U>
  friend class PodBuffer;

  // Makes room for need elements (the only growth besides reserve).
  void grow(size_t need, Growth g) {
    if (need <= cap_) return;
    size_t next = g == Growth::kDouble ? (cap_ ? cap_ * 2 : 8) : cap_ + cap_ / 4 + 1024;
    reserve(std::max(need, next));
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace ombrel

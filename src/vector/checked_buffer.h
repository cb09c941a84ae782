// CheckedBuffer: a heap array of trivial values whose allocation may be
// refused. Sizes that come from JavaScript (vector counts, degrees, list
// sizes) are allocated through it, so that a request the machine cannot
// serve is an ordinary error and not the process-wide out-of-memory exit
// that operator new leads to.
//
// Owns its memory; moved, never copied. Not thread-safe to resize; the
// elements are plain memory that disjoint threads may write.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "common/large_allocator.h"
#include "common/status.h"

namespace tavrin::vector {

template <class T>
class CheckedBuffer {
  static_assert(std::is_trivially_copyable_v<T> &&
                std::is_trivially_destructible_v<T>);

 public:
  CheckedBuffer() = default;
  ~CheckedBuffer() { std::free(data_); }
  CheckedBuffer(CheckedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  CheckedBuffer& operator=(CheckedBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  CheckedBuffer(const CheckedBuffer&) = delete;
  CheckedBuffer& operator=(const CheckedBuffer&) = delete;

  // `count` zeroed elements, or the I/O error of ENOMEM ("Cannot allocate
  // memory (os error 12)") when the size overflows or the system refuses.
  static Result<CheckedBuffer> zeroed(uint64_t count) {
    CheckedBuffer out;
    if (count == 0) return out;
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
      return Status::from_errno(ENOMEM);
    void* p = std::calloc(static_cast<size_t>(count), sizeof(T));
    if (p == nullptr) return Status::from_errno(ENOMEM);
    out.data_ = static_cast<T*>(p);
    out.size_ = static_cast<size_t>(count);
    // Large blocks are mapped by calloc and not touched yet: their whole
    // 2 MiB pages backed by huge pages as they are first written, the random
    // reads of a build miss the TLB far less.
    hint_huge_pages(p, out.size_ * sizeof(T));
    return out;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavrin::vector

// An owned byte text that keeps short texts inline. Entity UUID texts are 36
// bytes, so a hash-table slot holds them without a heap allocation and a
// lookup touches one slot instead of a slot and a separate string buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::id_mapping {

// Owns a copy of its bytes: inline up to kInlineCapacity bytes, on the heap
// above that. Movable and copyable; not thread-safe (plain value).
class CompactText {
 public:
  static constexpr size_t kInlineCapacity = 40;

  CompactText() = default;
  explicit CompactText(std::string_view text) { assign(text); }
  CompactText(const CompactText& other) { assign(other.view()); }
  CompactText(CompactText&& other) noexcept { steal(other); }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) {
      release();
      assign(other.view());
    }
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~CompactText() { release(); }

  std::string_view view() const { return {data(), size_}; }
  size_t size() const { return size_; }
  const char* data() const { return is_heap() ? heap_ptr() : inline_; }
  std::string to_string() const { return std::string(view()); }

  friend bool operator==(const CompactText& a, std::string_view b) {
    return a.size_ == b.size() &&
           std::memcmp(a.data(), b.data(), b.size()) == 0;
  }

 private:
  bool is_heap() const { return size_ > kInlineCapacity; }
  char* heap_ptr() const {
    char* p;
    std::memcpy(&p, inline_, sizeof p);
    return p;
  }
  void assign(std::string_view text) {
    size_ = text.size();
    if (is_heap()) {
      char* p = new char[size_];
      std::memcpy(p, text.data(), size_);
      std::memcpy(inline_, &p, sizeof p);
    } else if (size_ != 0) {
      std::memcpy(inline_, text.data(), size_);
    }
  }
  void steal(CompactText& other) {
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, is_heap() ? sizeof(char*) : size_);
    other.size_ = 0;
  }
  void release() {
    if (is_heap()) delete[] heap_ptr();
    size_ = 0;
  }

  // Inline bytes, or the heap pointer in the first eight bytes.
  alignas(8) char inline_[kInlineCapacity];
  size_t size_ = 0;
};

}  // namespace tavrin::id_mapping

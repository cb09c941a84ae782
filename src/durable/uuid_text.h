// UUID text <-> the 16 bytes the id stores keep. Byte i is the i-th pair of
// hexadecimal digits, the first digit in the high four bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::durable {

using UuidBytes = std::array<uint8_t, 16>;

// Parses UUID text: every '-' is skipped wherever it stands; exactly 32
// hexadecimal digits of either case must remain, and no other byte (space,
// brace, non-ASCII) may appear. Error (invalid_argument): "invalid UUID
// string <text>: expected 32 hex digits (hyphens optional)" with the whole
// input (ill-formed UTF-8 in it shown as U+FFFD).
Result<UuidBytes> parse_uuid_hex(std::string_view text);

// Parses the canonical form only: exactly 36 bytes, '-' at positions 8, 13,
// 18 and 23, a hexadecimal digit of either case at each of the other 32.
// Anything else (a further dash, a missing one, any other byte) is nullopt.
std::optional<UuidBytes> parse_canonical_uuid(std::string_view text);

// 36-character lowercase text, groups of 8-4-4-4-12 digits.
std::string format_uuid(std::span<const uint8_t, 16> bytes);

// Writes the same 36 characters to `out`, with no allocation.
void format_uuid_to(std::span<const uint8_t, 16> bytes, char out[36]);

// Receives UUIDs one at a time, in order: results written as they are
// produced, whoever holds them.
class UuidSink {
 public:
  virtual void append(std::span<const uint8_t, 16> bytes) = 0;
  // Receives many UUIDs at once as their texts (format_uuid_to's 36
  // characters each, back to back). REQUIRES: texts.size() is a multiple of
  // 36.
  virtual void append_texts(std::string_view texts) = 0;
  // A hint given before a run of appends: about `count` UUIDs follow (fewer
  // when some turn out unmapped).
  virtual void expect(size_t count) { (void)count; }

 protected:
  ~UuidSink() = default;
};

// Many UUID texts in one allocation: the 36-character texts back to back,
// nothing between them. For results of thousands of UUIDs, where a string
// per UUID costs an allocation each.
class UuidTextList final : public UuidSink {
 public:
  static constexpr size_t kWidth = 36;

  void append(std::span<const uint8_t, 16> bytes) override {
    push_back(bytes);
  }
  void append_texts(std::string_view texts) override { chars_.append(texts); }
  void expect(size_t count) override {
    chars_.reserve(chars_.size() + count * kWidth);
  }

  size_t size() const { return chars_.size() / kWidth; }
  bool empty() const { return chars_.empty(); }
  void reserve(size_t count) { chars_.reserve(count * kWidth); }
  // Formats `bytes` at the end.
  void push_back(std::span<const uint8_t, 16> bytes) {
    const size_t at = chars_.size();
    chars_.resize(at + kWidth);
    format_uuid_to(bytes, chars_.data() + at);
  }
  // REQUIRES: i < size(). Valid until the list changes.
  std::string_view operator[](size_t i) const {
    return std::string_view(chars_).substr(i * kWidth, kWidth);
  }
  // Every text, back to back.
  std::string_view chars() const { return chars_; }
  // One string per text, in order.
  std::vector<std::string> to_strings() const;

 private:
  std::string chars_;
};

}  // namespace tavrin::durable

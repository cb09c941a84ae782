// The "XDIC" column segment: the immutable, self-checking form of one
// field's rows of one value kind. Byte layout and every parse rule:
// docs/formats/xdic_segment.md. This file is the one parser and the one
// writer of these bytes.
//
// A parsed ColumnSegment owns its bytes (a read-only memory map of the
// segment file, or an owned copy) and never changes; its accessors only read
// and may run on any thread that holds the segment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/coding.h"
#include "common/large_allocator.h"
#include "common/prefetch.h"
#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::column_store {

// The value kind of a column (byte 40 of a segment; on disk: never renumber).
enum class ColumnValueKind : uint8_t { kNumeric = 0, kFloat = 1, kString = 2 };

inline constexpr uint32_t kSegmentMagic = 0x43494458;  // "XDIC"
inline constexpr uint16_t kSegmentVersion = 1;
inline constexpr size_t kSegmentHeaderSize = 64;
inline constexpr size_t kSegmentFooterSize = 16;
inline constexpr size_t kSegmentMinSize =
    kSegmentHeaderSize + kSegmentFooterSize;
inline constexpr size_t kSegmentNameBytes = 32;
// Value type 3 is read like the fixed-width kinds; no writer makes it.
inline constexpr uint8_t kValueTypeLimit = 4;

// The bytes a segment is parsed from: an owned copy or a read-only map.
class SegmentBytes {
 public:
  explicit SegmentBytes(LargeBytes owned) : backing_(std::move(owned)) {}
  explicit SegmentBytes(std::unique_ptr<durable::MappedRegion> map)
      : backing_(std::move(map)) {}

  std::span<const uint8_t> span() const;

 private:
  std::variant<LargeBytes, std::unique_ptr<durable::MappedRegion>> backing_;
};

class ColumnSegment {
 public:
  // Parses `bytes` (the ten checks of the format page, in order; the first
  // failing one's message). The segment takes the bytes; on failure they are
  // released.
  static Result<std::unique_ptr<ColumnSegment>> parse(SegmentBytes bytes);

  ColumnSegment(const ColumnSegment&) = delete;
  ColumnSegment& operator=(const ColumnSegment&) = delete;

  const std::string& field_name() const { return field_name_; }
  // The header's value type, 0 to 3.
  uint8_t value_type() const { return value_type_; }
  uint16_t tag() const { return tag_; }
  bool ids_are_u64() const { return ids_are_u64_; }
  uint64_t row_count() const { return row_count_; }
  uint64_t bitmap_cardinality() const { return bitmap_cardinality_; }
  uint64_t values_start() const { return kSegmentHeaderSize; }
  uint64_t ids_start() const { return ids_start_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Whether the rows' values ascend in the order of the segment's own kind
  // (as a flush writes them; ties in any entity order). Reads that may
  // skip over equal values use it; foreign segments need not be ordered.
  bool values_ascending() const { return values_ascending_; }

  // The first row of each run of equal values, for a segment whose values
  // ascend in its own kind, found once (by `find`, which takes the segment
  // and returns the starts) and kept while the runs are few (at most a
  // quarter of the rows); null when they are not kept. Thread-safe.
  template <class Find>
  const std::vector<uint64_t>* run_starts(Find find) const {
    std::call_once(runs_once_, [&] {
      std::vector<uint64_t> starts = find(*this);
      if (starts.size() <= row_count_ / 4) runs_ = std::move(starts);
      runs_kept_ = !runs_.empty() || row_count_ == 0;
    });
    return runs_kept_ ? &runs_ : nullptr;
  }

  // Row accessors. REQUIRES: row < row_count(). numeric_at and float_at read
  // the 8 bytes at 64 + 8 * row whatever the value type: in a string
  // segment every row takes at least 8 bytes of length prefix and id (plus
  // the 16-byte footer), so those bytes lie inside the segment too.
  uint64_t entity_id(uint64_t row) const {
    const uint8_t* p = data_ + ids_start_;
    return ids_are_u64_ ? load_u64(p + row * 8) : load_u32(p + row * 4);
  }
  int64_t numeric_at(uint64_t row) const {
    return static_cast<int64_t>(load_u64(data_ + kSegmentHeaderSize + row * 8));
  }
  double float_at(uint64_t row) const {
    return std::bit_cast<double>(
        load_u64(data_ + kSegmentHeaderSize + row * 8));
  }
  // The row's text, read in place; empty for a segment that holds no text
  // and for a row whose bytes are not valid UTF-8.
  std::string_view string_at(uint64_t row) const {
    if (string_offsets_.empty()) return {};
    const uint64_t at = string_offsets_[row];
    if (!invalid_rows_.empty() && invalid_rows_[row]) return {};
    return {reinterpret_cast<const char*>(data_ + at + 4),
            load_u32(data_ + at)};
  }
  // Start loading row's value into cache (for texts: where it lies, then
  // with prefetch_text the text itself), for reads of scattered rows.
  void prefetch_value(uint64_t row) const {
    if (string_offsets_.empty())
      prefetch_for_read(data_ + kSegmentHeaderSize + row * 8);
    else
      prefetch_for_read(&string_offsets_[row]);
  }
  void prefetch_text(uint64_t row) const {
    if (!string_offsets_.empty()) prefetch_for_read(data_ + string_offsets_[row]);
  }
  // The accessor of value type V: int64_t, double or std::string_view.
  template <class V>
  V value_at(uint64_t row) const {
    if constexpr (std::is_same_v<V, int64_t>) {
      return numeric_at(row);
    } else if constexpr (std::is_same_v<V, double>) {
      return float_at(row);
    } else {
      static_assert(std::is_same_v<V, std::string_view>);
      return string_at(row);
    }
  }

 private:
  explicit ColumnSegment(SegmentBytes bytes);
  Status parse_header();
  Status parse_body();
  Status walk_strings(uint64_t values_end);
  void note_fixed_order();

  SegmentBytes backing_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string field_name_;
  uint8_t value_type_ = 0;
  uint16_t tag_ = 0;
  bool ids_are_u64_ = true;
  bool values_ascending_ = true;
  uint64_t row_count_ = 0;
  uint64_t bitmap_cardinality_ = 0;
  uint64_t ids_start_ = kSegmentHeaderSize;
  // String segments: the offset of each row's length prefix.
  std::vector<uint64_t> string_offsets_;
  // String segments with a row that is not UTF-8: true for such rows.
  std::vector<bool> invalid_rows_;
  mutable std::once_flag runs_once_;
  mutable std::vector<uint64_t> runs_;
  mutable bool runs_kept_ = false;
};

// Writes a segment in place: the constructor lays out the header and sizes
// the buffer once; the caller fills values() and ids() (u64 ids), then
// finish() adds the checksum and footer.
class SegmentBuilder {
 public:
  // `values_bytes`: the size of the values column (8 * rows for the fixed
  // kinds). The field name is cut to its first 32 bytes.
  SegmentBuilder(std::string_view field, ColumnValueKind kind, uint8_t tag,
                 uint64_t rows, uint64_t values_bytes);

  uint8_t* values() { return out_.data() + kSegmentHeaderSize; }
  uint8_t* ids() { return out_.data() + kSegmentHeaderSize + values_bytes_; }
  LargeBytes finish();

 private:
  LargeBytes out_;
  uint64_t values_bytes_;
};

// The three writers: rows in the order given (they never sort), u64 ids,
// no bitmap section. Fail only when the two lists differ in length (and
// the string writer on a text of 4 GiB or more).
Result<LargeBytes> write_u64_numeric_segment(
    std::string_view field, std::span<const int64_t> values,
    std::span<const uint64_t> entity_ids, uint8_t tag);
Result<LargeBytes> write_u64_float_segment(
    std::string_view field, std::span<const double> values,
    std::span<const uint64_t> entity_ids, uint8_t tag);
Result<LargeBytes> write_u64_string_segment(
    std::string_view field, std::span<const std::string> values,
    std::span<const uint64_t> entity_ids, uint8_t tag);

// The refusal of a text too long for the u32 length prefix.
Status string_value_too_long(uint64_t bytes);

}  // namespace tavrin::column_store

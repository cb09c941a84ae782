/*
 * Turns segment bytes into a checked, readable ColumnSegment, and turns values with their entity
 * ids into such bytes. Reading runs parse_header, then parse_body, which relies on the value type,
 * id width and row count stored by the header step and hands string columns to walk_strings. The
 * first failing step ends the parse, so callers never hold a half-read segment. Writing goes
 * through SegmentBuilder: its constructor fixes where header, values, ids and footer lie, the
 * caller fills the two columns, and finish adds the checksum.
 */
#include "column_store/segment/xdic_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/roaring_portable.h"
#include "column_store/segment/value_order.h"
#include "common/crc32.h"
#include "common/format_head.h"
#include "common/text.h"

namespace tavrin::column_store {
namespace {

// Header offsets.
constexpr size_t kVersionAt = 4;
constexpr size_t kNameLengthAt = 6;
constexpr size_t kNameAt = 8;
constexpr size_t kValueTypeAt = 40;
constexpr size_t kTagAt = 41;
constexpr size_t kFlagsAt = 43;
constexpr size_t kRowCountAt = 48;
constexpr uint8_t kFlagU64Ids = 1;

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

Status past_footer() {
  return Status::corruption("Segment data extends past footer boundary");
}

// Compares each row with the one before it, so equal neighbours pass. The caller must already know
// that 8 * rows bytes are readable.
bool fixed_values_ascending(const uint8_t* values, uint64_t rows,
                            uint8_t value_type) {
  if (value_type == static_cast<uint8_t>(ColumnValueKind::kNumeric)) {
    for (uint64_t i = 1; i < rows; ++i)
      if (static_cast<int64_t>(load_u64(values + i * 8)) <
          static_cast<int64_t>(load_u64(values + (i - 1) * 8)))
        return false;
    return true;
  }
  if (value_type == static_cast<uint8_t>(ColumnValueKind::kFloat)) {
    // Keys are compared because plain < on doubles is false whenever a NaN takes part and treats
    // -0 and +0 as equal. Here +0 followed by -0 is a descent: key 0x8000000000000000, then
    // 0x7fffffffffffffff.
    for (uint64_t i = 1; i < rows; ++i)
      if (float_order_key(std::bit_cast<double>(load_u64(values + i * 8))) <
          float_order_key(std::bit_cast<double>(load_u64(values + (i - 1) * 8))))
        return false;
    return true;
  }
  return false;  // type 3 has no order of its own
}

}  // namespace

std::span<const uint8_t> SegmentBytes::span() const {
  if (const auto* owned = std::get_if<LargeBytes>(&backing_))
    return {owned->data(), owned->size()};
  const auto& map = std::get<std::unique_ptr<durable::MappedRegion>>(backing_);
  return {reinterpret_cast<const uint8_t*>(map->data()), map->size()};
}

// The span is taken from backing_ because bytes has been moved from by then. data_ points into
// backing_, so backing_ must not be replaced while the segment lives.
ColumnSegment::ColumnSegment(SegmentBytes bytes) : backing_(std::move(bytes)) {
  const std::span<const uint8_t> s = backing_.span();
  data_ = s.data();
  size_ = s.size();
}

Result<std::unique_ptr<ColumnSegment>> ColumnSegment::parse(
    SegmentBytes bytes) {
  std::unique_ptr<ColumnSegment> segment(new ColumnSegment(std::move(bytes)));
  TAVRIN_RETURN_IF_ERROR(segment->parse_header());
  TAVRIN_RETURN_IF_ERROR(segment->parse_body());
  return segment;
}

// Steps 1 to 5: size, magic, version, name, value type.
Status ColumnSegment::parse_header() {
  // Must come first: with 80 bytes present, the fixed-offset loads from the header, and those from
  // the 16-byte footer in parse_body, stay in bounds.
  if (size_ < kSegmentMinSize)
    return Status::corruption("Segment too small: " + std::to_string(size_) +
                              " < " + std::to_string(kSegmentMinSize));
  const uint32_t magic = load_u32(data_);
  if (magic != kSegmentMagic)
    return Status::corruption("Invalid segment magic: 0x" + hex8(magic) +
                              " (expected 0x" + hex8(kSegmentMagic) + ")");
  const uint16_t version = load_u16(data_ + kVersionAt);
  if (version != kSegmentVersion)
    return Status::corruption("Unsupported segment version: " +
                              std::to_string(version) + " (expected " +
                              std::to_string(kSegmentVersion) + ")");
  // A stored length above 32 is cut rather than refused, so the name cannot run into the value
  // type at byte 40.
  const size_t name_length =
      std::min<size_t>(load_u16(data_ + kNameLengthAt), kSegmentNameBytes);
  const std::string_view name(reinterpret_cast<const char*>(data_ + kNameAt),
                              name_length);
  if (!is_valid_utf8(name))
    return Status::corruption("Invalid field name UTF-8: " +
                              utf8_error_text(name));
  field_name_.assign(name);
  value_type_ = data_[kValueTypeAt];
  if (value_type_ >= kValueTypeLimit)
    return Status::corruption("Unknown value type: " +
                              std::to_string(value_type_));
  tag_ = load_u16(data_ + kTagAt);
  ids_are_u64_ = (data_[kFlagsAt] & kFlagU64Ids) != 0;
  row_count_ = load_u64(data_ + kRowCountAt);
  return Status::ok();
}

// Steps 6 to 10: bounds, checksum, bitmap section, string column.
Status ColumnSegment::parse_body() {
  const uint64_t bitmap_bytes = load_u64(data_ + size_ - kSegmentFooterSize);
  const uint32_t stored_crc = load_u32(data_ + size_ - 8);
  const uint64_t footer_at = size_ - kSegmentFooterSize;
  SectionRun ids(0);
  const uint64_t id_bytes = ids.add_array(row_count_, ids_are_u64_ ? 8 : 4);
  // The id column's size is tested for wrapping on its own: 2^61 rows of 8-byte ids come to 2^64
  // bytes, which is 0 in a u64 and could pass the bounds test below.
  if (ids.wrapped()) return past_footer();
  const bool strings =
      value_type_ == static_cast<uint8_t>(ColumnValueKind::kString);
  uint64_t values_end = 0;
  uint64_t data_end = 0;
  if (!strings) {
    // Fixed-width columns are laid out forwards from the header: 3 rows with u64 ids give
    // values_end 88 and, with no bitmap, data_end 112.
    SectionRun run(kSegmentHeaderSize);
    values_end = run.add_array(row_count_, 8);
    run.add(id_bytes);
    data_end = run.add(bitmap_bytes);
    if (!run.ends_within(footer_at)) return past_footer();
  } else {
    // No field stores the length of a string column, so its end is found backwards from the
    // footer: with the footer at 108, 3 u64 ids and no bitmap, values_end is 84. Wrong counts can
    // put it below 64, which walk_strings then refuses.
    SectionRun tail(id_bytes);
    const uint64_t tail_bytes = tail.add(bitmap_bytes);
    if (!tail.ends_within(footer_at)) return past_footer();
    values_end = footer_at - tail_bytes;
    data_end = footer_at;
  }

  // Summed only after the bounds checks, which keep data_end inside the buffer, and before the
  // bitmap and the text lengths are used.
  const uint32_t crc = crc32_ieee(data_, data_end);
  if (crc != stored_crc)
    return Status::corruption("CRC32 mismatch: computed 0x" + hex8(crc) +
                              " != stored 0x" + hex8(stored_crc));

  if (bitmap_bytes > 0) {
    // A section that does not decode counts as an empty bitmap.
    auto bitmap = codecs::read_validated_32(
        {data_ + values_end + id_bytes, static_cast<size_t>(bitmap_bytes)});
    if (bitmap.is_ok()) bitmap_cardinality_ = bitmap->bitmap.cardinality();
  }

  if (strings) {
    TAVRIN_RETURN_IF_ERROR(walk_strings(values_end));
  } else {
    values_ascending_ =
        fixed_values_ascending(data_ + kSegmentHeaderSize, row_count_,
                               value_type_);
  }
  ids_start_ = values_end;
  return Status::ok();
}

// Records each row's offset, checking room before each row, so that a row
// count larger than the column can hold fails on the first row that does
// not fit (the offsets grow with the walk, never from the count alone).
Status ColumnSegment::walk_strings(uint64_t values_end) {
  // A row takes at least its 4-byte prefix, so the column's size caps the reservation: a claimed
  // 2^40 rows in a 100-byte column reserve 25 entries. The test against the header size keeps the
  // subtraction from wrapping.
  string_offsets_.reserve(static_cast<size_t>(
      std::min<uint64_t>(row_count_, values_end > kSegmentHeaderSize
                                         ? (values_end - kSegmentHeaderSize) / 4
                                         : 0)));
  uint64_t p = kSegmentHeaderSize;
  for (uint64_t row = 0; row < row_count_; ++row) {
    // Only the prefix is checked here. A text that runs past the end pushes p beyond values_end,
    // and the next row's check or the final comparison then fails.
    if (p + 4 > values_end)
      return Status::corruption("String values column overruns its bounds");
    string_offsets_.push_back(p);
    p += 4 + uint64_t{load_u32(data_ + p)};
  }
  if (p != values_end)
    return Status::corruption("String values column size mismatch: ended at " +
                              std::to_string(p) + ", expected " +
                              std::to_string(values_end));
  // Every row now lies inside the column: note rows that are not UTF-8
  // (they read as empty text) and whether the texts ascend.
  for (uint64_t row = 0; row < row_count_; ++row) {
    const uint64_t at = string_offsets_[row];
    const std::string_view text(reinterpret_cast<const char*>(data_ + at + 4),
                                load_u32(data_ + at));
    if (!is_valid_utf8(text)) {
      // Allocated at the first bad row only; string_at takes an empty vector to mean that no row
      // is invalid.
      if (invalid_rows_.empty()) invalid_rows_.assign(row_count_, false);
      invalid_rows_[row] = true;
    }
  }
  // Runs after the loop above because string_at needs the finished invalid_rows_. A bad row
  // compares as empty text, so one that follows "a" breaks the order.
  for (uint64_t row = 1; row < row_count_ && values_ascending_; ++row)
    values_ascending_ = !(string_at(row) < string_at(row - 1));
  return Status::ok();
}

// Three numeric rows give 80 + 24 + 24 = 128 bytes: values at 64, ids at 88, footer at 112.
// values_bytes must be exact, since it places the ids and a reader derives a string column's end
// from these sizes.
SegmentBuilder::SegmentBuilder(std::string_view field, ColumnValueKind kind,
                               uint8_t tag, uint64_t rows,
                               uint64_t values_bytes)
    : values_bytes_(values_bytes) {
  // Allocated once at its final size. The caller writes every value and id
  // byte; the header (reserved bytes and the name's padding included) and
  // the footer are zeroed here.
  out_.resize(kSegmentMinSize + values_bytes + rows * 8);
  uint8_t* h = out_.data();
  std::memset(h, 0, kSegmentHeaderSize);
  std::memset(out_.data() + out_.size() - kSegmentFooterSize, 0,
              kSegmentFooterSize);
  const size_t name_length = std::min(field.size(), kSegmentNameBytes);
  store_u32(h, kSegmentMagic);
  store_u16(h + kVersionAt, kSegmentVersion);
  store_u16(h + kNameLengthAt, static_cast<uint16_t>(name_length));
  if (name_length > 0) std::memcpy(h + kNameAt, field.data(), name_length);
  h[kValueTypeAt] = static_cast<uint8_t>(kind);
  h[kTagAt] = tag;
  h[kFlagsAt] = kFlagU64Ids;
  store_u64(h + kRowCountAt, rows);
}

// Call once, after values() and ids() are filled: the checksum covers the header and both columns,
// and the buffer leaves the builder here. The checksum lands 8 bytes before the end, where
// parse_body reads it.
LargeBytes SegmentBuilder::finish() {
  const size_t data_end = out_.size() - kSegmentFooterSize;
  const uint32_t crc = crc32_ieee(out_.data(), data_end);
  store_u32(out_.data() + data_end + 8, crc);  // L = 0: no bitmap section
  return std::move(out_);
}

namespace {

Status length_mismatch(const char* what, size_t values, size_t ids) {
  return Status::invalid_argument(std::string(what) + " (" +
                                  std::to_string(values) +
                                  ") and entity_ids (" + std::to_string(ids) +
                                  ") must have the same length");
}

template <class V>
Result<LargeBytes> write_fixed(const char* what,
                                         std::string_view field,
                                         ColumnValueKind kind,
                                         std::span<const V> values,
                                         std::span<const uint64_t> ids,
                                         uint8_t tag) {
  if (values.size() != ids.size())
    return length_mismatch(what, values.size(), ids.size());
  SegmentBuilder builder(field, kind, tag, values.size(), values.size() * 8);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) {
    std::memcpy(builder.values(), values.data(), values.size() * 8);
    std::memcpy(builder.ids(), ids.data(), ids.size() * 8);
  }
  return builder.finish();
}

}  // namespace

Status string_value_too_long(uint64_t bytes) {
  return Status::invalid_argument(
      "XDIC segment: a string value of " + std::to_string(bytes) +
      " bytes does not fit the u32 length prefix");
}

Result<LargeBytes> write_u64_numeric_segment(
    std::string_view field, std::span<const int64_t> values,
    std::span<const uint64_t> entity_ids, uint8_t tag) {
  return write_fixed("Timestamps", field, ColumnValueKind::kNumeric, values,
                     entity_ids, tag);
}

Result<LargeBytes> write_u64_float_segment(
    std::string_view field, std::span<const double> values,
    std::span<const uint64_t> entity_ids, uint8_t tag) {
  return write_fixed("Values", field, ColumnValueKind::kFloat, values,
                     entity_ids, tag);
}

// Works in two passes: the first measures and can refuse before a buffer exists, the second
// writes. The texts "ab" and "" take 6 + 4 = 10 bytes.
Result<LargeBytes> write_u64_string_segment(
    std::string_view field, std::span<const std::string> values,
    std::span<const uint64_t> entity_ids, uint8_t tag) {
  if (values.size() != entity_ids.size())
    return length_mismatch("Values", values.size(), entity_ids.size());
  uint64_t values_bytes = 0;
  for (const std::string& v : values) {
    if (v.size() > UINT32_MAX) return string_value_too_long(v.size());
    values_bytes += 4 + v.size();
  }
  SegmentBuilder builder(field, ColumnValueKind::kString, tag, values.size(),
                         values_bytes);
  uint8_t* p = builder.values();
  for (const std::string& v : values) {
    store_u32(p, static_cast<uint32_t>(v.size()));
    if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
    p += 4 + v.size();
  }
  if (!entity_ids.empty())
    std::memcpy(builder.ids(), entity_ids.data(), entity_ids.size() * 8);
  return builder.finish();
}

}  // namespace tavrin::column_store

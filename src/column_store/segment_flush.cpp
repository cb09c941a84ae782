// Flushing a tail into a segment, loading segments, segment ids.
#include <charconv>

#include "column_store/column_store.h"
#include <bit>
#include <cstring>

#include "column_store/segment/value_order.h"

namespace tavrin::column_store {
namespace {

// The tail's rows, sorted in place, as a segment. The segment's body (16
// bytes a row, as a tail row) is the sort's working room before it is
// written.
template <class V>
LargeBytes write_fixed_tail(std::string_view field, ColumnValueKind kind,
                            uint8_t tag, FixedTail<V>& tail) {
  const size_t n = tail.size();
  static_assert(sizeof(TailRow<V>) == 16);
  SegmentBuilder builder(field, kind, tag, n, n * 8);
  uint8_t* values = builder.values();
  uint8_t* ids = builder.ids();
  tail.sort_in_place(reinterpret_cast<TailRow<V>*>(values));
  const auto rows = tail.rows();
  for (size_t i = 0; i < n; ++i) {
    store_u64(values + i * 8, std::bit_cast<uint64_t>(rows[i].value));
    store_u64(ids + i * 8, rows[i].entity);
  }
  return builder.finish();
}

// The same for texts; refused before anything moves when a text is too long
// for its length prefix. When the rows arrived in entity order (the usual
// case), each row is written straight to its place: the rows of each
// distinct text, in arrival order, follow those of the texts before it.
Result<LargeBytes> write_string_tail(std::string_view field, uint8_t tag,
                                     StringTail& tail) {
  const TextDictionary& dictionary = tail.dictionary();
  std::vector<uint64_t> count(dictionary.size(), 0);
  uint64_t values_bytes = 0;
  for (const StringTail::Row& r : tail.rows()) {
    const size_t length = dictionary.text_of(r.code).size();
    if (length > UINT32_MAX) return string_value_too_long(length);
    values_bytes += 4 + length;
    ++count[r.code];
  }
  const size_t n = tail.size();
  SegmentBuilder builder(field, ColumnValueKind::kString, tag, n,
                         values_bytes);
  uint8_t* values = builder.values();
  uint8_t* ids = builder.ids();
  if (tail.entities_ascend()) {
    // Where each code's rows begin, codes in text order.
    const std::vector<uint32_t> rank = tail.ranks();
    std::vector<uint32_t> code_of_rank(rank.size());
    for (uint32_t code = 0; code < rank.size(); ++code)
      code_of_rank[rank[code]] = code;
    std::vector<uint64_t> value_at(dictionary.size());
    std::vector<uint64_t> row_at(dictionary.size());
    uint64_t v = 0;
    uint64_t row = 0;
    for (uint32_t code : code_of_rank) {
      value_at[code] = v;
      row_at[code] = row;
      v += count[code] * (4 + dictionary.text_of(code).size());
      row += count[code];
    }
    for (const StringTail::Row& r : tail.rows()) {
      const std::string_view text = dictionary.text_of(r.code);
      uint8_t* p = values + value_at[r.code];
      store_u32(p, static_cast<uint32_t>(text.size()));
      if (!text.empty()) std::memcpy(p + 4, text.data(), text.size());
      value_at[r.code] += 4 + text.size();
      store_u64(ids + 8 * row_at[r.code]++, r.entity);
    }
    return builder.finish();
  }
  tail.sort_in_place();
  uint8_t* p = values;
  const auto rows = tail.rows();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view text = tail.text_of(rows[i]);
    store_u32(p, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(p + 4, text.data(), text.size());
    p += 4 + text.size();
    store_u64(ids + i * 8, rows[i].entity);
  }
  return builder.finish();
}

}  // namespace

Result<std::optional<LargeBytes>> ColumnStore::flush_tail_buffer(
    std::string_view name, uint8_t tag) {
  using Bytes = std::optional<LargeBytes>;
  auto it = fields_.find(name);
  if (it == fields_.end()) return Bytes();
  FieldColumns& f = *it->second;
  if (f.string_ && !f.string_->empty()) {
    auto bytes = write_string_tail(name, tag, *f.string_);
    if (!bytes) return bytes.error();  // the tail stays whole
    f.drained_rows_[2] = f.string_->size();
    f.string_.reset();
    return Bytes(std::move(bytes).value());
  }
  if (f.float_ && !f.float_->empty()) {
    LargeBytes bytes =
        write_fixed_tail(name, ColumnValueKind::kFloat, tag, *f.float_);
    f.drained_rows_[1] = f.float_->size();
    f.float_.reset();
    return Bytes(std::move(bytes));
  }
  if (f.numeric_) {
    Bytes bytes;
    if (!f.numeric_->empty())
      bytes = write_fixed_tail(name, ColumnValueKind::kNumeric, tag,
                               *f.numeric_);
    f.drained_rows_[0] = f.numeric_->size();
    f.numeric_.reset();
    return bytes;
  }
  return Bytes();
}

Result<uint64_t> parse_segment_id(std::string_view field,
                                  std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t id = 0;
  const char* end = digits.data() + digits.size();
  bool ok = !digits.empty() && digits.front() >= '0' && digits.front() <= '9';
  if (ok) {
    auto [ptr, ec] = std::from_chars(digits.data(), end, id);
    ok = ec == std::errc() && ptr == end;
  }
  if (!ok)
    return Status::invalid_argument(
        "column segment id '" + std::string(text) + "' for field '" +
        std::string(field) +
        "' is not a non-negative integer — segment ids are the manifest's "
        "ordered allocation and double as the write epoch that decides which "
        "of a revived entity's values are current");
  return id;
}

Status ColumnStore::install(std::string_view field,
                            std::string_view segment_id, SegmentBytes bytes) {
  auto id = parse_segment_id(field, segment_id);
  if (!id) return id.error();
  auto segment = ColumnSegment::parse(std::move(bytes));
  if (!segment) return segment.error();
  field_for_write(field).install(std::string(segment_id), *id,
                                 std::move(segment).value());
  return Status::ok();
}

Status ColumnStore::load_segment_from_path(durable::FileSystem& fs,
                                           std::string_view field,
                                           std::string_view segment_id,
                                           const std::string& path) {
  // The id is checked before the file is touched.
  if (auto id = parse_segment_id(field, segment_id); !id) return id.error();
  auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
  if (!file)
    return Status::io_error(
        "Failed to open segment " + path + ": " + file.error().message(),
        file.error().os_error());
  auto size = (*file)->size();
  if (!size)
    return Status::io_error(
        "Failed to mmap segment " + path + ": " + size.error().message(),
        size.error().os_error());
  if (*size < kSegmentMinSize)  // too small to map usefully; parse says so
    return install(field, segment_id,
                   SegmentBytes(LargeBytes(*size, 0)));
  auto map = (*file)->map(0, static_cast<size_t>(*size), /*writable=*/false);
  if (!map)
    return Status::io_error(
        "Failed to mmap segment " + path + ": " + map.error().message(),
        map.error().os_error());
  // The file closes when `file` goes; the map stays valid without it.
  return install(field, segment_id, SegmentBytes(std::move(map).value()));
}

Status ColumnStore::load_segment_from_buffer(std::string_view field,
                                             std::string_view segment_id,
                                             std::span<const uint8_t> bytes) {
  if (auto id = parse_segment_id(field, segment_id); !id) return id.error();
  return install(field, segment_id,
                 SegmentBytes(LargeBytes(bytes.begin(), bytes.end())));
}

}  // namespace tavrin::column_store

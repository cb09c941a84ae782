/*
 * Turns sorted posting rows into a complete table image in memory: header, then directory, keys,
 * payloads and bloom bits back to back. Two row adapters give one shared template the same view of
 * either finished posting lists or memtable entries. That template measures the rows, allocates
 * the image once, fills it in parallel and only then hashes the body and encodes the header, since
 * the header carries the digest. A separate path builds a table from raw byte parts without
 * checks, growing its sections one entry at a time. Writing an image to disk is left to the atomic
 * file replacement of the durable layer.
 */
#include "metadata_index/lsm/table_writer.h"

#include <cstring>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "common/sha256.h"
#include "common/thread_pool.h"
#include "durable/bloom_filter.h"
#include "metadata_index/lsm/table_format.h"

namespace tavrin::metadata_index::lsm {
namespace {


// Lays out header, directory, keys, payloads and bloom in one exactly sized
// image and seals the body digest into the header.
std::vector<uint8_t> assemble(LsmHeader header,
                              std::span<const uint8_t> directory,
                              std::span<const uint8_t> keys,
                              std::span<const uint8_t> payloads,
                              std::span<const uint8_t> bloom) {
  // The header is taken by value, so these sizes, taken from the sections themselves, replace
  // whatever the caller had set.
  header.keys_size = keys.size();
  header.payload_size = payloads.size();
  header.bloom_size = bloom.size();
  std::vector<uint8_t> image(kTableHeaderSize + directory.size() +
                             keys.size() + payloads.size() + bloom.size());
  uint8_t* p = image.data() + kTableHeaderSize;
  for (auto part : {directory, keys, payloads, bloom}) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  // The digest covers all bytes after the header, so it must follow the last copy and precede
  // encode_header, which stores it.
  header.body_digest =
      sha256(std::span<const uint8_t>(image).subspan(kTableHeaderSize));
  encode_header(header, image.data());
  return image;
}

}  // namespace

namespace {

// The rows of the engine's writer: posting lists made for the table.
class KeyedRows {
 public:
  // Holds only a view: the rows must outlive this object and stay unchanged while the image is
  // written, because sizes are asked for in one pass and relied on in a later one.
  explicit KeyedRows(std::span<const LsmKeyedEntry> rows) : rows_(rows) {}
  size_t size() const { return rows_.size(); }
  std::string_view field(size_t i) const { return rows_[i].field; }
  std::string_view value(size_t i) const { return rows_[i].value; }
  uint64_t epoch(size_t i) const { return rows_[i].epoch; }
  // Here the tombstone flag is the one stored in the row; the memtable adapter asks the entry for
  // it instead.
  bool tombstone(size_t i) const { return rows_[i].tombstone; }
  size_t side_size(size_t i, bool deletions) const {
    return side(i, deletions).serialized_size();
  }
  void write_side(size_t i, bool deletions, uint8_t* out) const {
    side(i, deletions).serialize_into(out);
  }

 private:
  const PostingList& side(size_t i, bool deletions) const {
    return deletions ? rows_[i].deletions : rows_[i].additions;
  }
  std::span<const LsmKeyedEntry> rows_;
};

// Memtable keys viewed in place.
class KeyRefRows {
 public:
  // The id space is kept here because the memtable sides are handed it for both sizing and
  // serialising; the two calls must use the same one for the sizes to match the bytes.
  KeyRefRows(std::span<const MemtableKeyRef> keys, IdSpace space)
      : keys_(keys), space_(space) {}
  size_t size() const { return keys_.size(); }
  std::string_view field(size_t i) const { return keys_[i].field; }
  std::string_view value(size_t i) const { return keys_[i].value; }
  uint64_t epoch(size_t i) const { return keys_[i].entry->epoch; }
  bool tombstone(size_t i) const { return keys_[i].entry->tombstone(); }
  size_t side_size(size_t i, bool deletions) const {
    return side(i, deletions).serialized_size(space_);
  }
  void write_side(size_t i, bool deletions, uint8_t* out) const {
    side(i, deletions).serialize_into(space_, out);
  }

 private:
  const MemtablePostings& side(size_t i, bool deletions) const {
    const LsmEntry& e = *keys_[i].entry;
    return deletions ? e.deletions : e.additions;
  }
  std::span<const MemtableKeyRef> keys_;
  IdSpace space_;
};

// Rows per task when a table's sections are laid out on the shared pool.
constexpr size_t kRowsPerTask = 16384;

// The table image of `rows` (see write_sstable). Sizes first, so that the
// image is allocated once; then each chunk of rows writes its directory
// records, keys and payloads in place, the chunks side by side, from the
// offsets the chunks before it end at.
template <class Image, class Rows>
Result<Image> write_image(const Rows& rows, const LsmTableSettings& settings) {
  const size_t n = rows.size();
  uint64_t keys_size = 0;
  // Starts at the largest value so that the first row's epoch replaces it; with no rows it stays
  // there, and the header gets 0 instead.
  uint64_t min_epoch = UINT64_MAX;
  uint64_t max_epoch = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view field = rows.field(i);
    const std::string_view value = rows.value(i);
    // This limit, and the one on the value, keep the later casts of both lengths to 16 bits
    // lossless.
    if (field.size() > kMaxKeyPartBytes)
      return Status::invalid_argument("sstable_writer: field name too long (" +
                                      std::to_string(field.size()) + " > " +
                                      std::to_string(kMaxKeyPartBytes) + ")");
    if (value.size() > kMaxKeyPartBytes)
      return Status::invalid_argument("sstable_writer: value too long (" +
                                      std::to_string(value.size()) + " > " +
                                      std::to_string(kMaxKeyPartBytes) + ")");
    // Tested before the sum grows, so keys_size never passes the limit and each key offset cast to
    // 32 bits below keeps its value.
    if (keys_size + field.size() + value.size() > kMaxKeysSectionBytes)
      return Status::invalid_argument(
          "sstable_writer: keys section would overflow u32 (" +
          std::to_string(kMaxKeysSectionBytes) + ")");
    keys_size += field.size() + value.size();
    min_epoch = std::min(min_epoch, rows.epoch(i));
    max_epoch = std::max(max_epoch, rows.epoch(i));
  }

  // Per chunk: its first row, and the key and payload bytes before it.
  struct Chunk {
    size_t begin = 0;
    uint64_t keys_at = 0;
    uint64_t payload_at = 0;
  };
  // One element more than there are chunks: the last is a sentinel whose begin is the row count
  // and whose offsets become the section totals.
  std::vector<Chunk> chunks(chunk_count(n, kRowsPerTask) + 1);
  parallel_chunks(n, kRowsPerTask, [&](size_t k, size_t begin, size_t end) {
    uint64_t keys = 0;
    uint64_t payload = 0;
    for (size_t i = begin; i < end; ++i) {
      keys += rows.field(i).size() + rows.value(i).size();
      payload += encoded_payload_size(rows.side_size(i, false),
                                      rows.side_size(i, true));
    }
    chunks[k].begin = begin;
    // A chunk's sizes go into its successor's slot, ready for the running sum. Neighbouring tasks
    // touch the same element but different members (one sets begin, the other the two offsets), so
    // no lock is needed.
    chunks[k + 1].keys_at = keys;
    chunks[k + 1].payload_at = payload;
  });
  chunks.back().begin = n;
  // Turns sizes into start offsets. Three chunks with 100, 50 and 70 key bytes are held as 0, 100,
  // 50, 70 and become 0, 100, 150, 220: the chunks start at 0, 100 and 150, and 220 is the total.
  for (size_t k = 1; k < chunks.size(); ++k) {
    chunks[k].keys_at += chunks[k - 1].keys_at;
    chunks[k].payload_at += chunks[k - 1].payload_at;
  }
  const uint64_t payload_size = chunks.back().payload_at;

  std::optional<durable::BloomFilter> filter;
  uint64_t bloom_size = 0;
  // The filter is built before the image is allocated because its geometry decides the size of the
  // last section. Without it bloom_size stays 0 and the table ends after the payloads.
  if (settings.emit_bloom) {
    const durable::BloomGeometry geometry =
        durable::bloom_geometry_for_bits_per_element(
            n, settings.bloom_bits_per_element);
    filter.emplace(geometry);
    for (size_t i = 0; i < n; ++i)
      filter->add_field_value(rows.field(i), rows.value(i));
    bloom_size = kBloomPreambleSize + geometry.byte_size();
  }

  const uint64_t directory_size = n * kDirectoryEntrySize;
  Image image(kTableHeaderSize + directory_size + keys_size + payload_size +
              bloom_size);
  uint8_t* directory = image.data() + kTableHeaderSize;
  uint8_t* keys = directory + directory_size;
  uint8_t* payloads = keys + keys_size;
  // Each task writes only its own chunks' stretches of the three sections, which do not overlap,
  // so the tasks share the image without locking. The range stops before the sentinel, which is
  // read only as the end of the last chunk.
  parallel_for(0, chunks.size() - 1, 1, [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) {
      uint64_t key_at = chunks[k].keys_at;
      uint64_t at = chunks[k].payload_at;
      for (size_t i = chunks[k].begin; i < chunks[k + 1].begin; ++i) {
        const std::string_view field = rows.field(i);
        const std::string_view value = rows.value(i);
        // These sizes must equal those of the measuring pass; a larger side would run into the
        // next row's payload.
        const size_t a = rows.side_size(i, false);
        const size_t d = rows.side_size(i, true);
        LsmDirectoryEntry e;
        e.field_len = static_cast<uint16_t>(field.size());
        e.value_len = static_cast<uint16_t>(value.size());
        e.field_offset = static_cast<uint32_t>(key_at);
        if (!field.empty()) std::memcpy(keys + key_at, field.data(), field.size());
        key_at += field.size();
        e.value_offset = static_cast<uint32_t>(key_at);
        if (!value.empty()) std::memcpy(keys + key_at, value.data(), value.size());
        key_at += value.size();
        e.epoch = rows.epoch(i);
        e.flags = rows.tombstone(i) ? kEntryFlagTombstone : 0;
        e.payload_offset = at;
        e.payload_len = encoded_payload_size(a, d);
        // A payload is the additions' length in 8 bytes, the additions, the deletions' length in 8
        // bytes, then the deletions. With a = 20 and d = 5, the additions start at 8, the second
        // length at 28 and the deletions at 36, ending at 41.
        store_u64(payloads + at, a);
        rows.write_side(i, false, payloads + at + 8);
        store_u64(payloads + at + 8 + a, d);
        rows.write_side(i, true, payloads + at + 16 + a);
        at += e.payload_len;
        // The record's place follows from the row's index alone, so directory order is row order
        // whichever task finishes first.
        encode_directory_entry(e, directory + i * kDirectoryEntrySize);
      }
    }
  });
  if (filter) {
    uint8_t* bloom = payloads + payload_size;
    store_u32(bloom, filter->num_bits());
    // The stored hash count is capped at 255.
    store_u32(bloom + 4, std::min<uint32_t>(filter->num_hashes(), 255));
    std::memcpy(bloom + kBloomPreambleSize, filter->bits().data(),
                filter->bits().size());
  }

  LsmHeader header;
  header.id_space = settings.id_space;
  header.flags = kHeaderFlagTypedKeys;
  header.entry_count = n;
  // An empty table records 0 for both epochs rather than the initial UINT64_MAX.
  header.min_epoch = n == 0 ? 0 : min_epoch;
  header.max_epoch = max_epoch;
  header.keys_size = keys_size;
  header.payload_size = payload_size;
  header.bloom_size = bloom_size;
  // Runs after the parallel fill and the bloom copy, as any later change to the body would no
  // longer match the digest.
  header.body_digest =
      sha256(std::span<const uint8_t>(image).subspan(kTableHeaderSize));
  encode_header(header, image.data());
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> write_sstable(std::span<const LsmKeyedEntry> rows,
                                           const LsmTableSettings& settings) {
  // The header records one id space for the whole table, so both lists of every row must agree
  // with it. All rows are checked before any image is built.
  const IdSpace space = settings.id_space;
  for (const LsmKeyedEntry& row : rows) {
    if (row.additions.id_space() != space)
      return Status::invalid_argument(
          std::string("sstable_writer: additions IdSpace mismatch (") +
          id_space_name(row.additions.id_space()) + " vs config " +
          id_space_name(space) + ") for (" + row.field + ", ...)");
    if (row.deletions.id_space() != space)
      return Status::invalid_argument(
          std::string("sstable_writer: deletions IdSpace mismatch (") +
          id_space_name(row.deletions.id_space()) + " vs config " +
          id_space_name(space) + ") for (" + row.field + ", ...)");
  }
  return write_image<std::vector<uint8_t>>(KeyedRows(rows), settings);
}

Result<LargeBytes> write_sstable_image(std::span<const MemtableKeyRef> keys,
                                       const LsmTableSettings& settings) {
  // No id space check is made here: the adapter serialises each side in the settings' space, the
  // same one the header records.
  return write_image<LargeBytes>(KeyRefRows(keys, settings.id_space),
                                 settings);
}

std::vector<uint8_t> build_table_from_parts(const RawTableParts& parts) {
  std::vector<uint8_t> keys;
  std::vector<uint8_t> payloads;
  std::vector<uint8_t> directory(parts.entries.size() * kDirectoryEntrySize);
  for (size_t i = 0; i < parts.entries.size(); ++i) {
    const RawTableEntry& in = parts.entries[i];
    LsmDirectoryEntry e;
    // Only the recorded length is cut, while the full text is appended below: a field of 65537
    // bytes is recorded as 1, yet the value's offset still counts all 65537.
    e.field_len = static_cast<uint16_t>(in.field.size());
    e.value_len = static_cast<uint16_t>(in.value.size());
    e.field_offset = static_cast<uint32_t>(keys.size());
    keys.insert(keys.end(), in.field.begin(), in.field.end());
    e.value_offset = static_cast<uint32_t>(keys.size());
    keys.insert(keys.end(), in.value.begin(), in.value.end());
    e.payload_offset = payloads.size();
    append_payload(&payloads, in.additions, in.deletions);
    // The length is measured as the growth of the section, so it matches what append_payload
    // wrote. For payloads of 41 and 16 bytes the offsets are 0 and 41.
    e.payload_len = payloads.size() - e.payload_offset;
    e.epoch = in.epoch;
    e.flags = in.tombstone ? kEntryFlagTombstone : 0;
    encode_directory_entry(e, &directory[i * kDirectoryEntrySize]);
  }
  LsmHeader header;
  header.id_space = parts.id_space;
  header.flags = parts.header_flags;
  header.entry_count = parts.entries.size();
  // The epoch bounds are the caller's and are not derived from the entries, so they may disagree
  // with them.
  header.min_epoch = parts.min_epoch;
  header.max_epoch = parts.max_epoch;
  return assemble(header, directory, keys, payloads, parts.bloom);
}

Status write_table_file(durable::FileSystem& fs, const std::string& path,
                        std::span<const uint8_t> image) {
  return durable::replace_file_atomically(fs, path, std::as_bytes(image));
}

}  // namespace tavrin::metadata_index::lsm

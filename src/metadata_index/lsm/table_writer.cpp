#include "metadata_index/lsm/table_writer.h"

#include <cstring>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "common/sha256.h"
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
  header.keys_size = keys.size();
  header.payload_size = payloads.size();
  header.bloom_size = bloom.size();
  std::vector<uint8_t> image(kTableHeaderSize + directory.size() +
                             keys.size() + payloads.size() + bloom.size());
  uint8_t* p = image.data() + kTableHeaderSize;
  for (auto part : {directory, keys, payloads, bloom}) {
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  header.body_digest =
      sha256(std::span<const uint8_t>(image).subspan(kTableHeaderSize));
  encode_header(header, image.data());
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> write_sstable(std::span<const LsmKeyedEntry> rows,
                                           const LsmTableSettings& settings) {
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

  // Sizes first, so that the image is allocated once and every section is
  // written in place.
  uint64_t keys_size = 0;
  uint64_t min_epoch = UINT64_MAX;
  uint64_t max_epoch = 0;
  for (const LsmKeyedEntry& row : rows) {
    if (row.field.size() > kMaxKeyPartBytes)
      return Status::invalid_argument("sstable_writer: field name too long (" +
                                      std::to_string(row.field.size()) + " > " +
                                      std::to_string(kMaxKeyPartBytes) + ")");
    if (row.value.size() > kMaxKeyPartBytes)
      return Status::invalid_argument("sstable_writer: value too long (" +
                                      std::to_string(row.value.size()) + " > " +
                                      std::to_string(kMaxKeyPartBytes) + ")");
    if (keys_size + row.field.size() + row.value.size() > kMaxKeysSectionBytes)
      return Status::invalid_argument(
          "sstable_writer: keys section would overflow u32 (" +
          std::to_string(kMaxKeysSectionBytes) + ")");
    keys_size += row.field.size() + row.value.size();
    min_epoch = std::min(min_epoch, row.epoch);
    max_epoch = std::max(max_epoch, row.epoch);
  }
  // Serialized sizes of additions and deletions, two per row.
  std::vector<size_t> list_sizes(rows.size() * 2);
  uint64_t payload_size = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    list_sizes[2 * i] = rows[i].additions.serialized_size();
    list_sizes[2 * i + 1] = rows[i].deletions.serialized_size();
    payload_size += encoded_payload_size(list_sizes[2 * i], list_sizes[2 * i + 1]);
  }

  std::optional<durable::BloomFilter> filter;
  uint64_t bloom_size = 0;
  if (settings.emit_bloom) {
    const durable::BloomGeometry geometry =
        durable::bloom_geometry_for_bits_per_element(
            rows.size(), settings.bloom_bits_per_element);
    filter.emplace(geometry);
    for (const LsmKeyedEntry& row : rows)
      filter->add_field_value(row.field, row.value);
    bloom_size = kBloomPreambleSize + geometry.byte_size();
  }

  const uint64_t directory_size = rows.size() * kDirectoryEntrySize;
  std::vector<uint8_t> image(kTableHeaderSize + directory_size + keys_size +
                             payload_size + bloom_size);
  uint8_t* directory = image.data() + kTableHeaderSize;
  uint8_t* keys = directory + directory_size;
  uint8_t* payloads = keys + keys_size;
  uint64_t key_at = 0;
  uint64_t at = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const LsmKeyedEntry& row = rows[i];
    const size_t a = list_sizes[2 * i];
    const size_t d = list_sizes[2 * i + 1];
    LsmDirectoryEntry e;
    e.field_len = static_cast<uint16_t>(row.field.size());
    e.value_len = static_cast<uint16_t>(row.value.size());
    e.field_offset = static_cast<uint32_t>(key_at);
    if (!row.field.empty())
      std::memcpy(keys + key_at, row.field.data(), row.field.size());
    key_at += row.field.size();
    e.value_offset = static_cast<uint32_t>(key_at);
    if (!row.value.empty())
      std::memcpy(keys + key_at, row.value.data(), row.value.size());
    key_at += row.value.size();
    e.epoch = row.epoch;
    e.flags = row.tombstone ? kEntryFlagTombstone : 0;
    e.payload_offset = at;
    e.payload_len = encoded_payload_size(a, d);
    store_u64(payloads + at, a);
    row.additions.serialize_into(payloads + at + 8);
    store_u64(payloads + at + 8 + a, d);
    row.deletions.serialize_into(payloads + at + 16 + a);
    at += e.payload_len;
    encode_directory_entry(e, directory + i * kDirectoryEntrySize);
  }
  if (filter) {
    uint8_t* bloom = payloads + payload_size;
    store_u32(bloom, filter->num_bits());
    store_u32(bloom + 4, std::min<uint32_t>(filter->num_hashes(), 255));
    std::memcpy(bloom + kBloomPreambleSize, filter->bits().data(),
                filter->bits().size());
  }

  LsmHeader header;
  header.id_space = space;
  header.flags = kHeaderFlagTypedKeys;
  header.entry_count = rows.size();
  header.min_epoch = rows.empty() ? 0 : min_epoch;
  header.max_epoch = max_epoch;
  header.keys_size = keys_size;
  header.payload_size = payload_size;
  header.bloom_size = bloom_size;
  header.body_digest =
      sha256(std::span<const uint8_t>(image).subspan(kTableHeaderSize));
  encode_header(header, image.data());
  return image;
}

std::vector<uint8_t> build_table_from_parts(const RawTableParts& parts) {
  std::vector<uint8_t> keys;
  std::vector<uint8_t> payloads;
  std::vector<uint8_t> directory(parts.entries.size() * kDirectoryEntrySize);
  for (size_t i = 0; i < parts.entries.size(); ++i) {
    const RawTableEntry& in = parts.entries[i];
    LsmDirectoryEntry e;
    e.field_len = static_cast<uint16_t>(in.field.size());
    e.value_len = static_cast<uint16_t>(in.value.size());
    e.field_offset = static_cast<uint32_t>(keys.size());
    keys.insert(keys.end(), in.field.begin(), in.field.end());
    e.value_offset = static_cast<uint32_t>(keys.size());
    keys.insert(keys.end(), in.value.begin(), in.value.end());
    e.payload_offset = payloads.size();
    append_payload(&payloads, in.additions, in.deletions);
    e.payload_len = payloads.size() - e.payload_offset;
    e.epoch = in.epoch;
    e.flags = in.tombstone ? kEntryFlagTombstone : 0;
    encode_directory_entry(e, &directory[i * kDirectoryEntrySize]);
  }
  LsmHeader header;
  header.id_space = parts.id_space;
  header.flags = parts.header_flags;
  header.entry_count = parts.entries.size();
  header.min_epoch = parts.min_epoch;
  header.max_epoch = parts.max_epoch;
  return assemble(header, directory, keys, payloads, parts.bloom);
}

Status write_table_file(durable::FileSystem& fs, const std::string& path,
                        std::span<const uint8_t> image) {
  return durable::replace_file_atomically(fs, path, std::as_bytes(image));
}

}  // namespace tavrin::metadata_index::lsm

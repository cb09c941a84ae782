// The id mapper as the metadata index passes it through to JavaScript.
#include <algorithm>
#include <cstring>

#include "durable/uuid_text.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {
// Shared by the BigInt entry points below; the caller passes its own JavaScript name, which
// becomes the prefix of the message.
Status negative_bigint(std::string_view method) {
  return Status::invalid_argument(std::string(method) +
                                  ": BigInt must be non-negative");
}
}  // namespace

Result<std::optional<std::string>> MetadataIndex::int_to_uuid_big(
    const BigIntWord& entity_int) const {
  // The mapper is keyed by an unsigned word, which cannot carry a sign, so a negative value is
  // turned away before low is used.
  if (entity_int.negative) return negative_bigint("intToUuidBig");
  return id_mapper_.get_uuid(entity_int.low);
}

Result<std::optional<uint32_t>> MetadataIndex::uuid_to_int_u32(
    std::string_view uuid) const {
  // Keeps three outcomes apart: a store error is passed on, an unmapped UUID gives an empty
  // optional, and a mapped one goes on to the range check.
  auto found = id_mapper_.get_int(uuid);
  if (!found) return found.error();
  if (!found->has_value()) return std::optional<uint32_t>();
  const uint64_t v = **found;
  // The limit itself still fits: 4294967295 is returned and 4294967296 is refused. Without this
  // check the cast below would wrap the latter to 0, a different entity's int.
  if (v > UINT32_MAX)
    return Status::invalid_argument(
        "uuid_to_int: value " + std::to_string(v) +
        " exceeds u32::MAX \u2014 use uuidToIntBig (BigInt) instead");
  return std::optional<uint32_t>(static_cast<uint32_t>(v));
}

Result<std::vector<std::string>> MetadataIndex::ints_to_uuids_big(
    std::span<const BigIntWord> ints) const {
  std::vector<uint64_t> words;
  words.reserve(ints.size());
  for (const BigIntWord& w : ints) {
    // The lookup starts only after the loop has ended, so a negative element at any position
    // refuses the call without a partial list.
    if (w.negative) return negative_bigint("intsToUuidsBig");
    words.push_back(w.low);
  }
  return id_mapper_.ints_to_uuids(words);
}

Result<MapperGetIntBatchResult> MetadataIndex::mapper_get_int_batch(
    std::span<const std::string> uuids, bool mint) {
  // Runs as a pass of its own ahead of the resolving loop, so a bad text at the last index is
  // found before the first get_or_assign. Without mint nothing is written, and the pass is
  // skipped.
  if (mint)
    for (size_t i = 0; i < uuids.size(); ++i)
      if (!durable::parse_uuid_hex(uuids[i])) {
        mapper_batch_counters_.refuse();
        return Status::invalid_argument(
            "mapperGetIntBatch: REFUSED the whole page at index " +
            std::to_string(i) + " (" + uuids[i] +
            ") \u2014 not a UUID this table can key. Nothing was minted: a "
            "page that minted half an identity space and then failed is "
            "invisible afterwards (batch-apply law L3). Note that with "
            "mint=false the same uuid would read as absent, not refused "
            "\u2014 that is this table's own per-row behaviour.");
      }
  MapperGetIntBatchResult out;
  // Each row owns eight bytes here and one flag in found. Rows start as zero, so an int of 0 means
  // something only where the flag is 1.
  out.ints.assign(uuids.size() * 8, 0);
  out.found.assign(uuids.size(), 0);
  for (size_t i = 0; i < uuids.size(); ++i) {
    auto found = id_mapper_.get_int(uuids[i]);
    // Returning here drops the rows resolved so far and leaves the batch counters untouched, since
    // neither refuse nor served is reached.
    if (!found)
      return Status::io_error(
          "mapperGetIntBatch: resolving index " + std::to_string(i) + " (" +
          uuids[i] + ") failed \u2014 " + found.error().message() +
          ". An unreadable mapper store is an error, never an absent "
          "mapping.");
    uint64_t v = 0;
    if (found->has_value()) {
      v = **found;
      ++out.resolved;
    } else if (mint) {
      auto minted = id_mapper_.get_or_assign(uuids[i]);
      if (!minted)
        return Status::io_error("mapperGetIntBatch: minting index " +
                                std::to_string(i) + " (" + uuids[i] +
                                ") failed \u2014 " + minted.error().message() +
                                ". Indices before this one are already "
                                "minted.");
      v = *minted;
      ++out.minted;
    } else {
      // Skipping the rest of the loop body leaves the row's flag and bytes at zero.
      ++out.absent;
      continue;
    }
    out.found[i] = 1;
    // Lowest byte first, whatever the machine's byte order: 258 in row 1 puts 2 in byte 8, 1 in
    // byte 9 and 0 in bytes 10 to 15.
    for (int b = 0; b < 8; ++b)
      out.ints[i * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  // Reached only when the whole page went through; the row count includes absent rows.
  mapper_batch_counters_.served(uuids.size());
  return out;
}

Result<std::optional<std::vector<std::string>>>
MetadataIndex::entity_field_values(std::string_view uuid,
                                   std::string_view field) const {
  using Values = std::optional<std::vector<std::string>>;
  auto found = id_mapper_.get_int(uuid);
  if (!found) return found.error();
  if (!found->has_value()) return Values();
  auto record = read_reverse_record(*serving_.lsm->snapshot(), **found);
  if (!record) return record.error();
  if (!record->has_value()) return Values();
  std::vector<std::string> texts;
  // A record without this field gives an empty list, which callers can tell from the empty
  // optional returned above for an unmapped UUID or a missing record.
  auto it = (*record)->find(std::string(field));
  if (it != (*record)->end())
    for (const std::string& key : it->second)
      texts.emplace_back(decode_value_key(key).text);
  // Keys of different kinds can decode to the same text. unique drops only neighbours that are
  // equal, so the sort has to come first.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return Values(std::move(texts));
}

}  // namespace tavrin::metadata_index

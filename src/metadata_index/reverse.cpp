/*
 * Translates between an entity's (field, value key) pairs and the LSM entries that store them,
 * with the byte 0x1F as separator. The encoders build an entry's pseudo-field and value;
 * read_reverse_record scans that pseudo-field in a snapshot, decodes each entry that lists the
 * entity and gathers the pairs into an owning map.
 */
#include "metadata_index/reverse.h"

#include <charconv>

namespace tavrin::metadata_index {

std::string reverse_field_name(uint64_t entity_int) {
  char buf[32] = {'\x1F', 'r', 'e', 'v', '\x1F'};
  // Five prefix bytes and at most 20 digits for a 64-bit int make 25 of the 32 bytes, so the
  // conversion cannot run out of room and its error code is not checked.
  char* end = std::to_chars(buf + 5, buf + sizeof buf, entity_int).ptr;
  return std::string(buf, end);
}

void append_reverse_value(std::string* out, std::string_view field,
                          std::string_view value_key) {
  out->append(field);
  out->push_back('\x1F');
  out->append(value_key);
}

std::string encode_reverse_value(std::string_view field,
                                 std::string_view value_key) {
  std::string out;
  out.reserve(field.size() + 1 + value_key.size());
  append_reverse_value(&out, field, value_key);
  return out;
}

Result<ReversePair> decode_reverse_value(std::string_view value) {
  const size_t p = value.find('\x1F');
  if (p == std::string_view::npos)
    return Status::corruption("decode_reverse_value: no sentinel in reverse "
                             "entry " +
                             std::string(value) +
                             " \u2014 torn or foreign record in the reverse "
                             "namespace");
  // Both halves are views into `value`, whose text must outlive the pair.
  return ReversePair{value.substr(0, p), value.substr(p + 1)};
}

Result<std::optional<ReverseRecord>> read_reverse_record(
    const lsm::LsmSnapshot& snapshot, uint64_t entity_int) {
  auto scanned = snapshot.scan_field(reverse_field_name(entity_int));
  if (!scanned)
    return Status::io_error("read_reverse_record: " +
                            scanned.error().message());
  std::optional<ReverseRecord> record;
  for (const auto& [value, list] : *scanned) {
    if (!list.contains(entity_int)) continue;
    auto pair = decode_reverse_value(value);
    if (!pair) return pair.error();
    // Created at the first matching entry, so an entity without entries yields no record rather
    // than an empty one. The texts are copied in because the pair views scan results that end with
    // this call.
    if (!record) record.emplace();
    (*record)[std::string(pair->field)].emplace(pair->value_key);
  }
  return record;
}

uint64_t reverse_record_pairs(const ReverseRecord& record) {
  uint64_t n = 0;
  for (const auto& [field, keys] : record) n += keys.size();
  return n;
}

}  // namespace tavrin::metadata_index

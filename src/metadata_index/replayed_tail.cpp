// The replayed tail: the postings an engine's memtable logs brought back at
// open, captured once per open and folded into the field statistics field
// by field.
#include <algorithm>
#include <cstdint>

#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

Result<std::vector<std::string>> MetadataIndex::capture_replayed_tail() {
  if (serving_.replayed_tail_captured)
    return Status::failed_precondition(
        "capture_replayed_tail: already captured this open \u2014 a second "
        "capture would fold session writes the enumeration surface already "
        "counts");
  serving_.replayed_tail_captured = true;
  serving_.replayed_tail.clear();
  const lsm::ShardMaps maps = serving_.lsm->memtable().snapshot();
  for (const lsm::ShardMapRef& map : maps)
    map->for_each([&](const std::string& field, std::string_view value,
                      const lsm::LsmEntry& entry) {
      const uint64_t added = entry.additions.len();
      if (added == 0) return;
      if (field.find('\x1F') != std::string::npos) return;
      serving_.replayed_tail[field].emplace_back(
          value, static_cast<int64_t>(std::min<uint64_t>(added, INT64_MAX)));
    });
  // The memtable holds a field's values unordered; the tail keeps them in
  // byte order.
  for (auto& [field, list] : serving_.replayed_tail)
    std::sort(list.begin(), list.end());
  std::vector<std::string> fields;
  fields.reserve(serving_.replayed_tail.size());
  for (const auto& [field, list] : serving_.replayed_tail)
    fields.push_back(field);
  return fields;
}

uint64_t MetadataIndex::fold_replayed_tail(std::string_view field) {
  auto it = serving_.replayed_tail.find(std::string(field));
  if (it == serving_.replayed_tail.end()) return 0;
  MetadataFieldIndex& index = field_index_entry(serving_.fields, field);
  for (const auto& [key, count] : it->second) index.adjust(key, count);
  return it->second.size();
}

void MetadataIndex::clear_replayed_tail_field(std::string_view field) {
  serving_.replayed_tail.erase(std::string(field));
}

}  // namespace tavrin::metadata_index

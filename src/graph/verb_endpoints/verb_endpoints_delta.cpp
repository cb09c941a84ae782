#include "graph/verb_endpoints/verb_endpoints_delta.h"

#include <algorithm>

#include "common/coding.h"

namespace tavrin::graph {

void VerbEndpointsDelta::apply(const VerbEndpointsLogRecord& record) {
  VerbValue value;
  if (record.kind == VerbRecordKind::kPut)
    value = VerbEndpoints{record.source_int, record.target_int,
                          record.verb_type};
  delta_.insert_or_assign(record.verb_int, value);
  auto& versions = history_[record.verb_int];
  if (versions.insert_or_assign(record.generation, value).second)
    ++history_entries_;
  max_generation_ = std::max(max_generation_, record.generation);
}

std::optional<VerbValue> VerbEndpointsDelta::as_of(uint64_t verb_int,
                                                   uint64_t generation) const {
  auto it = history_.find(verb_int);
  if (it == history_.end()) return std::nullopt;
  const auto& versions = it->second;
  auto after = versions.upper_bound(generation);
  if (after == versions.begin()) return std::nullopt;
  return std::prev(after)->second;
}

shadow_store::SnapshotRecord verb_snapshot_record(uint64_t verb_int,
                                                  const VerbValue& value) {
  shadow_store::SnapshotRecord r{};
  store_u64(r.data(), __builtin_bswap64(verb_int));
  if (value) {
    store_u64(r.data() + 8, value->source_int);
    store_u64(r.data() + 16, value->target_int);
    r[24] = value->verb_type;
  }
  r[kVerbSnapshotPresentAt] = value ? 1 : 0;
  return r;
}

}  // namespace tavrin::graph

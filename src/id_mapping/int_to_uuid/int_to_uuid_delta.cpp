/*
 * Applies log records to the newest-value table and, for ints that have seen a nonzero tag, to an
 * explicit map by tag. Reads as of a generation use that map when there is one and otherwise treat
 * the table's value as written under tag 0.
 */
#include "id_mapping/int_to_uuid/int_to_uuid_delta.h"

namespace tavrin::id_mapping {

void I2uDelta::apply(const I2uRecord& record) {
  const bool live = record.kind == I2uRecordKind::kPut;
  const uint64_t i = record.entity_int;
  auto tagged = tagged_.find(i);
  if (tagged == tagged_.end() && record.generation_tag != 0) {
    // First tagged record of this int: make its implicit history explicit.
    tagged = tagged_.try_emplace(i).first;
    // Must run before table_.set() below overwrites the old value. A put of A under tag 0, then of
    // B under tag 3, gives {0: A, 3: B}.
    if (const I2uDeltaEntry e = table_.find(i); e.present())
      tagged->second.insert_or_assign(
          0, e.live() ? I2uValue(e.uuid) : I2uValue());
  }
  if (tagged != tagged_.end())
    tagged->second.insert_or_assign(record.generation_tag,
                                    live ? I2uValue(record.uuid) : I2uValue());
  table_.set(i, record.uuid, live);
}

std::optional<I2uValue> I2uDelta::as_of(uint64_t entity_int,
                                        uint64_t generation) const {
  if (!tagged_.empty()) {
    if (auto t = tagged_.find(entity_int); t != tagged_.end()) {
      // The entry before the first greater tag is the answer: with tags 0 and 3, generation 2 gets
      // tag 0's value.
      auto it = t->second.upper_bound(generation);
      if (it == t->second.begin()) return std::nullopt;
      return std::prev(it)->second;
    }
  }
  const I2uDeltaEntry e = table_.find(entity_int);
  if (!e.present()) return std::nullopt;
  // A tombstone is a present result holding an empty value, distinct from the nullopt above.
  return e.live() ? I2uValue(e.uuid) : I2uValue();
}

void I2uDelta::clear() {
  table_.clear();
  tagged_.clear();
}

}  // namespace tavrin::id_mapping

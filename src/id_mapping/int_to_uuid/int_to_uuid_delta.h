// I2uDelta: what the int_to_uuid store has written since its base was built,
// in memory: the delta map (the newest value of each int, a UUID or a
// tombstone) and the history map (per int, one value per generation tag, for
// reads as of a generation). Both are rebuilt from delta-log records alone:
// replay at open, the write path, and a compaction's swap all go through
// apply(), so the state after a replay is the state that the writes left.
//
// Applying the same record twice, or a record older than one already
// applied, in ascending sequence order, gives the same state: replay is
// idempotent.
//
// History is kept implicitly for the common case: an int whose records all
// carry tag 0 (every write of put and remove) has the history {0: its delta
// value}; only ints with a record of another tag get an explicit map. The
// answers are those of a full history map.
//
// Not thread-safe: the store's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "id_mapping/int_to_uuid/int_to_uuid_delta_format.h"
#include "id_mapping/int_to_uuid/int_to_uuid_delta_table.h"

namespace tavrin::id_mapping {

// A value of the delta or of the history: a UUID, or none (a tombstone).
using I2uValue = std::optional<durable::UuidBytes>;

class I2uDelta {
 public:
  I2uDelta() = default;
  I2uDelta(I2uDelta&&) noexcept = default;
  I2uDelta& operator=(I2uDelta&&) noexcept = default;
  I2uDelta(const I2uDelta&) = delete;
  I2uDelta& operator=(const I2uDelta&) = delete;

  // Applies one record: delta[int] = its value; history[int][tag] = the same.
  void apply(const I2uRecord& record);
  // Room for `entries` ints without a rehash (a replay of that many records).
  void reserve(size_t entries) { table_.reserve(entries); }

  // Hints that find(entity_int) comes soon. Changes nothing.
  void prefetch(uint64_t entity_int) const { table_.prefetch(entity_int); }
  // Hints that apply(record) comes soon. Changes nothing.
  void prefetch_record(const I2uRecord& record) const {
    table_.prefetch(record.entity_int);
  }
  // The delta entry of `entity_int`; state kEmpty when there is none.
  I2uDeltaEntry find(uint64_t entity_int) const {
    return table_.find(entity_int);
  }

  // The history value of `entity_int` with the greatest tag not above
  // `generation`; nullopt when the history holds no such tag.
  std::optional<I2uValue> as_of(uint64_t entity_int, uint64_t generation) const;

  // Entries of the delta map (tombstones included).
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  // Ints with an explicit (tagged) history.
  size_t tagged_history_size() const { return tagged_.size(); }

  // Calls f(const I2uDeltaEntry&) for every delta entry.
  template <class F>
  void for_each(F&& f) const {
    table_.for_each(f);
  }

  // Forgets everything (a compaction starts again from its tail).
  void clear();

 private:
  I2uDeltaTable table_;
  std::unordered_map<uint64_t, std::map<uint64_t, I2uValue>> tagged_;
};

}  // namespace tavrin::id_mapping

// Reverse records: for every entity, the (field, value key) pairs it is
// posted under, kept in the same LSM engine as the forward postings so that
// they share its logs, flushes, snapshots and epochs. An entity's record is
// the set of live entries under its pseudo-field
//
//   0x1F "rev" 0x1F <entity int in decimal>
//
// whose values are field, 0x1F, value key, and whose posting list holds the
// entity's int. Pure functions plus one snapshot read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/status.h"
#include "metadata_index/lsm/lsm_engine.h"

namespace tavrin::metadata_index {

// An entity's pairs: field name -> its value keys (both compared as bytes).
using ReverseRecord = std::map<std::string, std::set<std::string>>;

// The entity's reverse pseudo-field: 1F 'r' 'e' 'v' 1F and the decimal int.
std::string reverse_field_name(uint64_t entity_int);

// field, 0x1F, value key; nothing escaped.
std::string encode_reverse_value(std::string_view field,
                                 std::string_view value_key);
// The same, appended to `out`.
void append_reverse_value(std::string* out, std::string_view field,
                          std::string_view value_key);

struct ReversePair {
  std::string_view field;
  std::string_view value_key;
};
// Splits at the first 0x1F (later ones belong to the value key). Error
// (data_loss) without one: "decode_reverse_value: no sentinel in reverse
// entry <value> — torn or foreign record in the reverse namespace".
Result<ReversePair> decode_reverse_value(std::string_view value);

// The pairs of every entry under the entity's pseudo-field whose list holds
// `entity_int`; none when no entry does (never an empty map). Errors: a
// failed scan, "read_reverse_record: <snapshot error text>"; an entry that
// does not decode fails the whole read with decode_reverse_value's error.
Result<std::optional<ReverseRecord>> read_reverse_record(
    const lsm::LsmSnapshot& snapshot, uint64_t entity_int);

// Number of pairs of a record (the sizes of its value sets).
uint64_t reverse_record_pairs(const ReverseRecord& record);

}  // namespace tavrin::metadata_index

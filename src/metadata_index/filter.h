// Filter evaluation over the metadata index: the filter language (field
// clauses with operator words, "allOf", "anyOf"), the read primitives the
// other read paths share (value-union reads with the legacy untyped twin,
// presence and typed ranges over a field's known value keys), and the
// entry points that turn a filter text into a set of entity ints or UUIDs.
//
// All functions read through one snapshot per call and change nothing in
// the index but its filter_ids_resolved counter. JavaScript thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

using lsm::LsmSnapshot;
using codecs::PostingList;

// One snapshot of the index's serving engine over its live tables.
std::shared_ptr<const LsmSnapshot> take_index_snapshot(
    const MetadataIndex& index);

// A read that may have failed: the set read (empty on failure) and, when
// the read failed, its error text. Positive callers may ignore the failure;
// a negation must not (subtracting a partial set over-includes).
struct GuardedRead {
  PostingList list;
  std::optional<std::string> failure;
};

// The postings of (field, key) united with those of its legacy untyped twin
// (the key's text without its prefix) when the key is typed and the
// snapshot may hold untyped keys. A failed read of either gives the empty
// set with the failure kept.
GuardedRead read_value_postings_guarded(const LsmSnapshot& snapshot,
                                        std::string_view field,
                                        std::string_view key);
// As above with the failure dropped: none when empty or failed.
std::optional<PostingList> read_value_postings(const LsmSnapshot& snapshot,
                                               std::string_view field,
                                               std::string_view key);

// The union of the postings of every value key the field's statistics list
// (read as stored, no legacy twin). A failed read contributes nothing and is
// kept as the failure.
GuardedRead field_presence_postings(const MetadataIndex& index,
                                    std::string_view field,
                                    const LsmSnapshot& snapshot);

enum class KeyOrder : uint8_t { kLess, kEqual, kGreater, kIncomparable };

// Typed comparison of two value keys: numbers as doubles, strings and
// booleans as bytes of their text, different typed kinds incomparable; a
// raw key on either side compares as numbers when both texts are canonical
// number texts, as bytes when neither is, else incomparable.
KeyOrder compare_value_keys(std::string_view a, std::string_view b);

// How a range orders a field's keys. kTyped: as compare_value_keys does.
// kDateTime: every given bound was an ISO date-time string, so the range
// runs over the field's date-time buckets in time order (the bucket texts
// are numbers of different lengths, which text order misplaces: a bucket
// before 2001-09-09 has 12 digits and would sort after later ones).
enum class RangeOrder : uint8_t { kTyped, kDateTime };

// Whether a range operand is an ISO date-time string.
bool is_date_time_operand(const codecs::JsonDocument& doc,
                          codecs::JsonDocument::Node n);

// The union of the postings of the field's known value keys that lie
// between the bounds (each optional, included or not) in `order`; with
// neither bound every known key qualifies. Failed reads contribute nothing
// and are kept.
GuardedRead range_postings(const MetadataIndex& index, std::string_view field,
                           const std::optional<std::string>& lower,
                           const std::optional<std::string>& upper,
                           bool lower_included, bool upper_included,
                           const LsmSnapshot& snapshot,
                           RangeOrder order = RangeOrder::kTyped);

// The typed value key of the filter operand `n` of `doc` for `field`,
// normalised exactly like indexed values.
std::string operand_value_key(const MetadataIndex& index,
                              const codecs::JsonDocument& doc,
                              codecs::JsonDocument::Node n,
                              std::string_view field);

// Whether the filter holds a negation that needs a universe to subtract
// from ("ne" and its synonyms, "noneOf", "hasAll" with a non-array or empty
// argument, "exists": false, "missing": true).
bool filter_needs_universe(const codecs::JsonDocument& doc,
                           codecs::JsonDocument::Node filter);

// Evaluates a parsed filter against `universe` (negations without one give
// the empty set). Errors: "Filter must be an object", the operator
// refusals, and the failure of a read under a negation.
Result<PostingList> evaluate_filter(const MetadataIndex& index,
                                    const codecs::JsonDocument& doc,
                                    codecs::JsonDocument::Node filter,
                                    const PostingList* universe,
                                    const LsmSnapshot& snapshot);

// The find planner's entry: the filter text evaluated against `universe`
// (of the index's id space), or, without one, against the mapper's live
// ints when a negation needs them. "Invalid filter JSON: ..." for a text
// that is not JSON; a value that is not an object or has no members gives
// the empty set.
Result<PostingList> evaluate_filter_json(const MetadataIndex& index,
                                         std::string_view filter_text,
                                         const PostingList* universe);

// getIdsForFilter: the UUIDs of the matching entities in ascending int
// order, paged (offset used only with a limit), appended to `out`.
// `all_ids_json`, when given, is a JSON array of UUID strings forming the
// universe (a text that is not such an array counts as empty). Adds the ints
// looked up to the index's filter_ids_resolved. On an error `out` may have
// received part of the result.
Status get_ids_for_filter(MetadataIndex& index, std::string_view filter_text,
                          const std::optional<std::string>& all_ids_json,
                          std::optional<uint32_t> limit,
                          std::optional<uint32_t> offset,
                          durable::UuidSink& out);
// The same, as a list of UUID texts.
Result<durable::UuidTextList> get_ids_for_filter(
    MetadataIndex& index, std::string_view filter_text,
    const std::optional<std::string>& all_ids_json,
    std::optional<uint32_t> limit, std::optional<uint32_t> offset);

// filterIdsWithin: the candidates (byte for byte, in input order,
// duplicates kept) whose entities match; the candidates form the universe.
Result<std::vector<std::string>> filter_ids_within(
    const MetadataIndex& index, std::string_view filter_text,
    const std::vector<std::string>& candidates);

// Looks the ints of `set` up in ascending order, in batches read from the
// list in bulk and looked up under one hold of the store's lock with their
// lookups hinted together, and calls f(int, optional UUID bytes) for each
// until f returns false.
template <class F>
void for_each_uuid(const id_mapping::BinaryIdMapper& mapper,
                   const PostingList& set, F f) {
  constexpr size_t kBatch = 256;
  uint64_t batch[kBatch];
  std::optional<id_mapping::UuidBytes> found[kBatch];
  auto it = set.begin();
  for (;;) {
    const size_t filled = it.read_many(batch);
    if (filled == 0) return;
    mapper.int_to_uuid().get_many(std::span<const uint64_t>(batch, filled),
                                  found);
    for (size_t i = 0; i < filled; ++i)
      if (!f(batch[i], found[i])) return;
  }
}

// Appends the UUIDs of the set's mapped ints to `out`, skipping the first
// `offset` mapped ones and stopping at offset + limit; adds the ints looked
// up to filter_ids_resolved.
void resolve_uuid_page(MetadataIndex& index, const PostingList& set,
                       uint64_t offset, std::optional<uint64_t> limit,
                       durable::UuidSink& out);

}  // namespace tavrin::metadata_index

// Direct lookups and counts by value (see value_reads.h).
#include "metadata_index/value_reads.h"

#include <algorithm>

#include "common/fatal.h"
#include "metadata_index/filter.h"
#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {
namespace {

using codecs::JsonDocument;

constexpr std::string_view kTypeField = "system.type";

// The UUID texts of the list's mapped ints, ascending; none without a mapper.
durable::UuidTextList uuids_of(const MetadataIndex& index,
                               const PostingList& list) {
  durable::UuidTextList out;
  const auto mapper = index.id_mapper().mapper();
  if (!mapper || list.is_empty()) return out;
  out.reserve(list.len());
  for_each_uuid(*mapper, list, [&](uint64_t, const auto& uuid) {
    if (uuid) out.push_back(*uuid);
    return true;
  });
  return out;
}

// Counts the list's ints that still map to a UUID, by length alone where the mapper's state allows
// it and one lookup per int otherwise.
uint64_t live_count(const MetadataIndex& index, const PostingList& list) {
  const auto mapper = index.id_mapper().mapper();
  if (!mapper) return 0;
  // Nothing unmapped yet (every int below the mint watermark live): a list
  // whose ints all lie below the watermark counts as it stands.
  if (const auto end = mapper->int_to_uuid().dense_live_end()) {
    // With a watermark of 100, a list whose greatest int is 99 counts by length, while one holding
    // 100 goes through the lookups. An empty list has no greatest int and counts 0.
    const auto last = list.max();
    if (!last || *last < *end) return list.len();
  }
  uint64_t live = 0;
  for_each_uuid(*mapper, list, [&](uint64_t, const auto& uuid) {
    live += uuid.has_value();
    return true;
  });
  return live;
}

// The live count of the key's postings taken from the tables without
// building the list: only when no untyped twin key is to be united, every
// int below the mapper's watermark is live and the list's greatest int lies
// below it. nullopt otherwise (and on a failed read, which the full read
// then meets).
std::optional<uint64_t> count_in_place(const MetadataIndex& index,
                                       const LsmSnapshot& snapshot,
                                       std::string_view field,
                                       std::string_view key) {
  const auto mapper = index.id_mapper().mapper();
  // An untyped twin key may hold postings of the same value, which a count of the typed key alone
  // would miss.
  if (!mapper || snapshot.may_hold_untyped_keys()) return std::nullopt;
  const auto end = mapper->int_to_uuid().dense_live_end();
  if (!end) return std::nullopt;
  auto counted = snapshot.count_posting_list(field, key);
  // The outer test catches a failed read, the inner one a count that could not be taken; both send
  // the caller to the full read.
  if (!counted || !*counted) return std::nullopt;
  const auto& c = **counted;
  // The watermark itself is excluded: an int equal to it is not known to be live.
  if (c.maximum && *c.maximum >= *end) return std::nullopt;
  return c.members;
}

uint32_t capped(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// Set operations here join lists read from one snapshot, so a failure means a broken invariant
// rather than bad input, and the process stops instead of returning a wrong result.
void must(codecs::PostingListStatus st, const char* context) {
  if (!st.is_ok())
    fatal(std::string("PostingList variant invariant: ") + context + ": " +
          st.error().debug_string());
}

}  // namespace

// The JSON reading wins over the plain one: 42 gives a number key and true a boolean key, while
// "42" in quotes, or abc, which does not parse, gives a string key.
std::string value_key_from_text(const MetadataIndex& index,
                                std::string_view field, std::string_view text) {
  const uint64_t width = index.config().timestamp_precision_ms;
  auto doc = JsonDocument::parse(text);
  if (doc)
    return encode_value_key(value_kind(doc->kind(0)),
                            normalize_value(*doc, 0, field, width));
  return encode_value_key(ValueKind::kString, normalize_string(text, width));
}

namespace {

// Whether a bound text reads as an ISO date-time string (JSON text of one,
// or text that is not JSON and is one itself).
bool text_is_date_time(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (doc) return is_date_time_operand(*doc, 0);
  return iso_date_time_millis(text).has_value();
}

}  // namespace

// A failed read gives an empty result, the same as a value nobody holds.
durable::UuidTextList get_ids(const MetadataIndex& index,
                              std::string_view field, std::string_view value) {
  const std::string key = value_key_from_text(index, field, value);
  auto snapshot = take_index_snapshot(index);
  auto list = read_value_postings(*snapshot, field, key);
  if (!list) return {};
  return uuids_of(index, *list);
}

uint64_t get_ids_count(const MetadataIndex& index, std::string_view field,
                       std::string_view value) {
  const std::string key = value_key_from_text(index, field, value);
  auto snapshot = take_index_snapshot(index);
  // Both attempts use the same snapshot, so falling back to the full read cannot mix two states of
  // the index.
  if (auto n = count_in_place(index, *snapshot, field, key)) return *n;
  auto list = read_value_postings(*snapshot, field, key);
  return list ? live_count(index, *list) : 0;
}

// Intersects the pairs from left to right and stops once nothing can match. Elements after that
// point are not checked, so a malformed later pair gives an error only if the loop reaches it.
Result<durable::UuidTextList> get_ids_for_multiple_fields(
    const MetadataIndex& index, std::string_view pairs_json) {
  auto doc = JsonDocument::parse(pairs_json);
  if (!doc)
    return Status::invalid_argument("Invalid pairs JSON: " +
                                    doc.error().message());
  if (doc->kind(0) != JsonDocument::Kind::kArray)
    return Status::invalid_argument(
        "Invalid pairs JSON: expected an array" +
        doc->position_suffix(doc->source_end(0) - 1));
  // No pairs means no entities rather than all of them. It also ensures that acc is set after the
  // loop, since the first element either fills it or returns.
  if (doc->child_count(0) == 0) return durable::UuidTextList{};
  auto snapshot = take_index_snapshot(index);
  std::optional<PostingList> acc;
  for (JsonDocument::Node e = doc->first_child(0); e != JsonDocument::kNoNode;
       e = doc->next_sibling(0, e)) {
    const JsonDocument::Node f =
        doc->kind(e) == JsonDocument::Kind::kObject ? doc->find(e, "field")
                                                    : JsonDocument::kNoNode;
    if (f == JsonDocument::kNoNode ||
        doc->kind(f) != JsonDocument::Kind::kString)
      return Status::invalid_argument("Missing 'field' in pair");
    const std::string_view field = doc->text(f);
    // A pair without "value" is looked up as null, under the same raw key form that null values
    // have.
    const JsonDocument::Node v = doc->find(e, "value");
    std::string key;
    if (v == JsonDocument::kNoNode)
      key = encode_value_key(ValueKind::kRaw, kNullText);
    else
      key = operand_value_key(index, *doc, v, field);
    auto list = read_value_postings(*snapshot, field, key);
    if (!list) return durable::UuidTextList{};
    // The first list is taken over as it is, and each later one narrows it. An empty first list
    // therefore ends the loop only after the second pair has been read.
    if (!acc) {
      acc = std::move(*list);
    } else {
      must(acc->intersect_assign(*list), "all reads share core.id_space");
      if (acc->is_empty()) return durable::UuidTextList{};
    }
  }
  return uuids_of(index, *acc);
}

// A missing bound stays unset and leaves that side open. Each given bound becomes a typed key by
// the same rule as a value in get_ids, so its JSON kind matters.
durable::UuidTextList get_ids_for_range(const MetadataIndex& index,
                                        std::string_view field,
                                        const std::optional<std::string>& min,
                                        const std::optional<std::string>& max,
                                        bool include_min, bool include_max) {
  std::optional<std::string> lower, upper;
  if (min) lower = value_key_from_text(index, field, *min);
  if (max) upper = value_key_from_text(index, field, *max);
  // Date-time order needs at least one bound, and every given bound must read as a date-time. A
  // date-time min with no max qualifies; the same min with a max of 5 falls back to typed order.
  const bool date_time = (min || max) &&
                         (!min || text_is_date_time(*min)) &&
                         (!max || text_is_date_time(*max));
  auto snapshot = take_index_snapshot(index);
  GuardedRead r = range_postings(
      index, field, lower, upper, include_min, include_max, *snapshot,
      date_time ? RangeOrder::kDateTime : RangeOrder::kTyped);
  return uuids_of(index, r.list);
}

// Intersects the two posting lists first and checks the mapping only for the ints left, so ints
// held by just one side cost no lookup. A failed read on either side gives 0.
uint64_t get_ids_intersection_count(const MetadataIndex& index,
                                    std::string_view field_a,
                                    std::string_view value_a,
                                    std::string_view field_b,
                                    std::string_view value_b) {
  const std::string ka = value_key_from_text(index, field_a, value_a);
  const std::string kb = value_key_from_text(index, field_b, value_b);
  auto snapshot = take_index_snapshot(index);
  auto a = read_value_postings(*snapshot, field_a, ka);
  if (!a) return 0;
  auto b = read_value_postings(*snapshot, field_b, kb);
  if (!b) return 0;
  must(a->intersect_assign(*b), "snapshot honors core.id_space");
  return a->is_empty() ? 0 : live_count(index, *a);
}

// The type is always keyed as a string and never parsed as JSON: a type named 42 is found here
// under its string key, whereas get_ids would look for the number.
uint32_t get_entity_count_by_type(const MetadataIndex& index,
                                  std::string_view type) {
  const std::string key = encode_value_key(
      ValueKind::kString,
      normalize_string(type, index.config().timestamp_precision_ms));
  auto snapshot = take_index_snapshot(index);
  auto list = read_value_postings(*snapshot, kTypeField, key);
  return list ? capped(list->len()) : 0;
}

uint32_t get_total_entity_count(const MetadataIndex& index) {
  auto snapshot = take_index_snapshot(index);
  // Takes the length of one list for the whole field instead of adding up counts per type, and
  // does not ask the mapper, so unmapped ints are included.
  return capped(field_presence_postings(index, kTypeField, *snapshot).list.len());
}

}  // namespace tavrin::metadata_index

// Per-field value statistics (MetadataFieldIndex) and the field set of a
// generation (the field registry beside the field-index map), with the two
// JSON documents the JavaScript side stores for them:
//
//   MetadataFieldIndex JSON   {"lastUpdated":N,"multiValue":B,
//                              "noun":"MetadataFieldIndex","values":{key:N}}
//   FieldRegistry JSON        {"fields":[...],"lastUpdated":N,
//                              "noun":"FieldRegistry","totalFields":N,
//                              "version":1}
//
// Both are written compact, members in ascending byte order (the value keys
// too; their 0x0B prefix is written \u000b). Readers take well-formed
// documents with missing or mistyped members as defaults and refuse only
// text that is not JSON. Not thread-safe: a field set belongs to one index,
// used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/json_document.h"
#include "common/flat_text_map.h"
#include "common/status.h"

namespace tavrin::metadata_index {

// Hashing for maps keyed by text that are looked up by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Value key -> count: looked up once per posting, so kept flat. The key
// texts are pooled: a field with a key per entity (its ids) gains millions
// of them during an ingest, amid write buffers that are filled and freed.
using ValueCounts = FlatTextMap<int64_t, PooledText>;

// Wall-clock milliseconds since the Unix epoch (0 for a clock before it).
uint64_t unix_millis_now();

struct MetadataFieldIndex {
  // Value key -> postings under it. Indexing keeps counts above 0; a count
  // of 0 or below comes only from a loaded document.
  ValueCounts values;
  // When the statistics were created or last changed (unix_millis_now).
  uint64_t last_updated = 0;
  // Several values per entity: the consistency probes skip such fields.
  bool multi_value = false;

  // Empty statistics stamped with unix_millis_now().
  static MetadataFieldIndex fresh();

  // The keys whose text is a canonical number text (typed number keys and
  // raw keys), ascending by that number: the only keys a range bound with a
  // number can take in. Built on first use after adjust() added or removed
  // a key, then kept (a copy of the statistics shares it). Change the key
  // set only through adjust() or from_json(), or the order goes stale.
  using NumberKeys = std::vector<std::pair<double, std::string>>;
  const NumberKeys& number_keys() const;
  // The keys a range bound of string kind can take in (string keys, and raw
  // keys whose text is not a number text), ascending by their text. Kept as
  // number_keys() is.
  using TextKeys = std::vector<std::string>;
  const TextKeys& text_keys() const;
  // The string keys whose text is a date-time bucket (a canonical unsigned
  // decimal below 2^64), ascending by the instant it stands for: the text
  // read as an unsigned 64-bit number and then as two's complement, so that
  // the wrapped buckets of dates before 1970 come first. The only keys a
  // date-time range takes in. Kept as number_keys() is.
  using DateTimeKeys = std::vector<std::pair<int64_t, std::string>>;
  const DateTimeKeys& date_time_keys() const;

  // Adds `delta` to the count of `key` (an absent key starts at 0),
  // saturating at the 64-bit limits; removes the key once its count is 0 or
  // below; stamps last_updated in every case.
  void adjust(std::string_view key, int64_t delta);
  // The same, stamping `now` (a caller adjusting many keys reads the clock
  // once).
  void adjust(std::string_view key, int64_t delta, uint64_t now);

  // The MetadataFieldIndex JSON text.
  std::string to_json() const;

  // Reads a parsed document: "values" members whose value is a number (an
  // integer token within the signed 64-bit range as it is, any other number
  // truncated toward zero and saturated), others dropped; "lastUpdated" when
  // an integer token within 0..2^64-1, else 0; "multiValue" when a boolean,
  // else false. A value that is not an object gives those defaults. "noun"
  // is not looked at.
  static MetadataFieldIndex from_json(const codecs::JsonDocument& doc,
                                      codecs::JsonDocument::Node n);

 private:
  uint64_t key_set_version_ = 0;  // raised when a key is added or removed
  mutable std::shared_ptr<const NumberKeys> number_keys_;
  mutable uint64_t number_keys_version_ = 0;
  mutable std::shared_ptr<const TextKeys> text_keys_;
  mutable uint64_t text_keys_version_ = 0;
  mutable std::shared_ptr<const DateTimeKeys> date_time_keys_;
  mutable uint64_t date_time_keys_version_ = 0;
};

// The double of `text` when it is a canonical number text, else none.
std::optional<double> canonical_number_value(std::string_view text);

// The instant of a date-time bucket text (see date_time_keys()): none when
// `text` is not a canonical unsigned decimal below 2^64.
std::optional<int64_t> date_time_bucket_value(std::string_view text);

// A field registry (names in registration order, duplicates possible when
// loaded) and the field-index map it goes with.
struct FieldSet {
  std::vector<std::string> registry;
  TextMap<MetadataFieldIndex> indexes;

  // The statistics of `name`, or null.
  const MetadataFieldIndex* find(std::string_view name) const;
  MetadataFieldIndex* find(std::string_view name);
  // The names of the field-index map in ascending byte order.
  std::vector<std::string> field_names() const;
  // The FieldRegistry JSON ("fields" in ascending byte order, "lastUpdated"
  // the time of the call).
  std::string registry_json() const;
};

// When `name` has no statistics: adds fresh ones, appends the name to the
// registry unless listed, and returns true. Otherwise changes nothing and
// returns false.
bool register_field(FieldSet& fields, std::string_view name);

// The statistics of `name`, created fresh when missing (the registry is not
// touched). The reference lives until the entry is replaced or removed.
MetadataFieldIndex& field_index_entry(FieldSet& fields, std::string_view name);

// Replaces the statistics of `name` with the document `json`. Refused, with
// nothing changed, when the text is not JSON: "Invalid field index JSON:
// <reader's description>" (invalid_argument).
Status load_field_index(FieldSet& fields, std::string_view name,
                        std::string_view json);

// Reads a FieldRegistry document: when it is an object whose "fields" is an
// array, the registry becomes its string elements in order (others skipped)
// and every listed name without statistics gets fresh ones; existing
// statistics stay, listed or not. Any other well-formed document changes
// nothing. Refused when the text is not JSON: "Invalid field registry JSON:
// <reader's description>" (invalid_argument).
Status load_field_registry(FieldSet& fields, std::string_view json);

// The display texts of the field's value keys, whatever their counts: each
// key's text without its kind prefix, ascending by bytes, each text once.
std::vector<std::string> filter_values(const MetadataFieldIndex& index);

}  // namespace tavrin::metadata_index

/*
 * Keeps, for each metadata field, a count per encoded value key, and derives from it the sorted
 * key lists that range lookups slice. Counts change through adjust(), which raises a version when
 * a key appears or vanishes; each sorted list is built on first use and reused while its stored
 * version still matches. The statistics and the field registry are also written as JSON and read
 * back, with mistyped members falling back to defaults. A field set pairs the list of registered
 * names with the map of statistics, and the free functions register, create, load and list its
 * fields.
 */
#include "metadata_index/field_index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/clock.h"
#include "common/decimal.h"
#include "metadata_index/extract.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;


// Judges by spelling, not by value: "5.0" and "1e3" are not integer tokens although their values
// are whole. It does not check digits, so the token must already be a JSON number.
bool is_integer_token(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// A count as the reader takes it: an integer token within the signed range
// as it is, any other number truncated toward zero and saturated.
int64_t count_of(std::string_view token) {
  // Integers are parsed exactly here because a double would round counts above 2^53. An integer
  // too large for int64_t makes from_chars report an error and goes on to the double path, which
  // saturates it.
  if (is_integer_token(token)) {
    int64_t v;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return v;
  }
  double d = 0;
  codecs::json_number_to_double(token, &d);
  // The two limits are 2^63 and -2^63 as doubles. They must be tested before the cast, since
  // converting a double outside the int64_t range is undefined. "1e18" converts normally, "1e19"
  // gives the maximum and "-2.7" gives -2.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

std::optional<uint64_t> unsigned_integer(std::string_view token) {
  // front() needs a non-empty token, which a JSON number always is. The sign test also refuses
  // "-0".
  if (!is_integer_token(token) || token.front() == '-') return std::nullopt;
  uint64_t v;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size())
    return std::nullopt;
  return v;
}

// The returned views borrow the key texts held by `values`, so the map must stay unchanged while
// they are in use.
std::vector<std::string_view> sorted_keys(const ValueCounts& values) {
  std::vector<std::string_view> keys;
  keys.reserve(values.size());
  for (const auto& [key, count] : values) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

uint64_t unix_millis_now() { return Clock::system()->wall_ms(); }

MetadataFieldIndex MetadataFieldIndex::fresh() {
  MetadataFieldIndex index;
  index.last_updated = unix_millis_now();
  return index;
}

void MetadataFieldIndex::adjust(std::string_view key, int64_t delta) {
  adjust(key, delta, unix_millis_now());
}

void MetadataFieldIndex::adjust(std::string_view key, int64_t delta,
                                uint64_t now) {
  auto it = values.find(key);
  int64_t count = it == values.end() ? 0 : it->second;
  // On overflow the builtin leaves a wrapped sum in `count`, which is then replaced. A sum can
  // overflow only when both operands have the same sign, so the sign of `delta` tells which limit
  // was passed.
  if (__builtin_add_overflow(count, delta, &count))
    count = delta > 0 ? std::numeric_limits<int64_t>::max()
                      : std::numeric_limits<int64_t>::min();
  // A count of 3 with a delta of -5 gives -2 and drops the key. An absent key with a delta of 0 or
  // below stays absent, and the key set version stays as it was.
  if (count <= 0) {
    if (it != values.end()) {
      values.erase(it);
      ++key_set_version_;
    }
  } else if (it != values.end()) {
    // The sorted lists hold keys and no counts, so a changed count leaves the version alone and
    // spares a rebuild.
    it->second = count;
  } else {
    values.try_emplace(key, count);
    ++key_set_version_;
  }
  last_updated = now;
}

std::optional<double> canonical_number_value(std::string_view text) {
  if (!is_canonical_number_text(text)) return std::nullopt;
  // The parse result is not looked at: the canonical test above has to admit only texts that
  // from_chars can read into a double.
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<int64_t> date_time_bucket_value(std::string_view text) {
  // A leading zero is refused so that each instant has one spelling: "0" passes, "007" does not.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  const std::optional<uint64_t> value = parse_decimal_u64(text);
  if (!value) return std::nullopt;
  // The cast wraps values from 2^63 up to negative ones: "18446744073709551615" becomes -1, which
  // sorts just before 0.
  return static_cast<int64_t>(*value);
}

namespace {

// The key order `cache` holds, rebuilt by `build` when the key set changed
// since it was made.
template <class Keys, class Build>
const Keys& cached_order(std::shared_ptr<const Keys>& cache,
                         uint64_t& cache_version, uint64_t version,
                         Build build) {
  // The pointer test is needed beside the version test: both versions start at 0, so an order that
  // was never built would otherwise look current.
  if (cache && cache_version == version) return *cache;
  auto keys = std::make_shared<Keys>();
  build(*keys);
  // A new list takes the place of the old one, which is not edited, because a copy of the
  // statistics may still share it. References handed out earlier by this object may end here.
  cache = std::move(keys);
  cache_version = version;
  return *cache;
}

}  // namespace

const MetadataFieldIndex::NumberKeys& MetadataFieldIndex::number_keys() const {
  return cached_order(number_keys_, number_keys_version_, key_set_version_,
                      [&](NumberKeys& keys) {
    for (const auto& [key, count] : values) {
      const DecodedValueKey d = decode_value_key(key);
      // A string key is left out even when its text reads like a number. Equal numbers are ordered
      // by key in the pair sort below.
      if (d.kind != ValueKind::kNumber && d.kind != ValueKind::kRaw) continue;
      if (auto number = canonical_number_value(d.text))
        keys.emplace_back(*number, key);
    }
    std::sort(keys.begin(), keys.end());
  });
}

const MetadataFieldIndex::TextKeys& MetadataFieldIndex::text_keys() const {
  return cached_order(text_keys_, text_keys_version_, key_set_version_,
                      [&](TextKeys& keys) {
    for (const auto& [key, count] : values) {
      const DecodedValueKey d = decode_value_key(key);
      // A raw key lands either here or in number_keys(), depending on whether its text is a
      // canonical number.
      if (d.kind == ValueKind::kString ||
          (d.kind == ValueKind::kRaw && !canonical_number_value(d.text)))
        keys.emplace_back(key);
    }
    std::sort(keys.begin(), keys.end(),
              [](const std::string& a, const std::string& b) {
                // Compares without the kind prefix, so string and raw keys interleave by text,
                // which the binary search in range_postings() relies on.
                return decode_value_key(a).text < decode_value_key(b).text;
              });
  });
}

const MetadataFieldIndex::DateTimeKeys& MetadataFieldIndex::date_time_keys()
    const {
  return cached_order(date_time_keys_, date_time_keys_version_,
                      key_set_version_, [&](DateTimeKeys& keys) {
    for (const auto& [key, count] : values) {
      const DecodedValueKey d = decode_value_key(key);
      if (d.kind != ValueKind::kString) continue;
      if (auto instant = date_time_bucket_value(d.text))
        keys.emplace_back(*instant, key);
    }
    // Sorting by the signed instant differs from sorting by text: as text "10" comes before "9",
    // as instants after it.
    std::sort(keys.begin(), keys.end());
  });
}

std::string MetadataFieldIndex::to_json() const {
  std::string out = "{\"lastUpdated\":";
  codecs::append_json_integer(&out, last_updated);
  out.append(",\"multiValue\":");
  out.append(multi_value ? "true" : "false");
  out.append(",\"noun\":\"MetadataFieldIndex\",\"values\":{");
  bool first = true;
  // The map's own order is not fixed, so the keys are sorted to give equal statistics the same
  // text.
  for (std::string_view key : sorted_keys(values)) {
    if (!first) out.push_back(',');
    first = false;
    codecs::append_json_string(&out, key);
    out.push_back(':');
    codecs::append_json_integer(&out, values.find(key)->second);
  }
  out.append("}}");
  return out;
}

MetadataFieldIndex MetadataFieldIndex::from_json(const JsonDocument& doc,
                                                 Node n) {
  // The object is new and has no sorted lists yet, so `values` can be filled below without raising
  // the key set version.
  MetadataFieldIndex index;
  if (doc.kind(n) != Kind::kObject) return index;
  const Node values = doc.find(n, "values");
  if (values != JsonDocument::kNoNode && doc.kind(values) == Kind::kObject) {
    doc.for_each_child(values, [&](Node member) {
      if (doc.kind(member) != Kind::kNumber) return;
      // A repeated name keeps its last value, as find() does.
      index.values.insert_or_assign(std::string(doc.name(member)),
                                    count_of(doc.text(member)));
    });
  }
  const Node last = doc.find(n, "lastUpdated");
  if (last != JsonDocument::kNoNode && doc.kind(last) == Kind::kNumber)
    index.last_updated = unsigned_integer(doc.text(last)).value_or(0);
  const Node multi = doc.find(n, "multiValue");
  if (multi != JsonDocument::kNoNode && doc.kind(multi) == Kind::kBool)
    index.multi_value = doc.boolean(multi);
  return index;
}

const MetadataFieldIndex* FieldSet::find(std::string_view name) const {
  auto it = indexes.find(name);
  return it == indexes.end() ? nullptr : &it->second;
}

// The pointer stays valid while other fields are added, since an unordered_map does not move its
// elements when it grows.
MetadataFieldIndex* FieldSet::find(std::string_view name) {
  auto it = indexes.find(name);
  return it == indexes.end() ? nullptr : &it->second;
}

std::vector<std::string> FieldSet::field_names() const {
  std::vector<std::string> names;
  names.reserve(indexes.size());
  for (const auto& [name, index] : indexes) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string FieldSet::registry_json() const {
  std::string out = "{\"fields\":[";
  bool first = true;
  for (const std::string& name : field_names()) {
    if (!first) out.push_back(',');
    first = false;
    codecs::append_json_string(&out, name);
  }
  out.append("],\"lastUpdated\":");
  codecs::append_json_integer(&out, unix_millis_now());
  out.append(",\"noun\":\"FieldRegistry\",\"totalFields\":");
  // Counts the map, from which the names above were also taken, and not `registry`, which may hold
  // duplicates.
  codecs::append_json_integer(&out, indexes.size());
  out.append(",\"version\":1}");
  return out;
}

bool register_field(FieldSet& fields, std::string_view name) {
  if (fields.find(name) != nullptr) return false;
  fields.indexes.emplace(std::string(name), MetadataFieldIndex::fresh());
  if (std::find(fields.registry.begin(), fields.registry.end(), name) ==
      fields.registry.end())
    fields.registry.emplace_back(name);
  return true;
}

MetadataFieldIndex& field_index_entry(FieldSet& fields, std::string_view name) {
  if (MetadataFieldIndex* index = fields.find(name)) return *index;
  return fields.indexes.emplace(std::string(name), MetadataFieldIndex::fresh())
      .first->second;
}

Status load_field_index(FieldSet& fields, std::string_view name,
                        std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc)
    return Status::invalid_argument("Invalid field index JSON: " +
                                    doc.error().message());
  // Reached only after a successful parse, so a refused text leaves the old statistics in place.
  fields.indexes.insert_or_assign(
      std::string(name), MetadataFieldIndex::from_json(*doc, doc->root()));
  return Status::ok();
}

Status load_field_registry(FieldSet& fields, std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc)
    return Status::invalid_argument("Invalid field registry JSON: " +
                                    doc.error().message());
  const Node root = doc->root();
  if (doc->kind(root) != Kind::kObject) return Status::ok();
  const Node list = doc->find(root, "fields");
  if (list == JsonDocument::kNoNode || doc->kind(list) != Kind::kArray)
    return Status::ok();
  std::vector<std::string> registry;
  doc->for_each_child(list, [&](Node element) {
    if (doc->kind(element) == Kind::kString)
      registry.emplace_back(doc->text(element));
  });
  // The lookup is repeated per name, so a name listed twice gets one entry in the map and keeps
  // both places in the registry.
  for (const std::string& name : registry)
    if (fields.find(name) == nullptr)
      fields.indexes.emplace(name, MetadataFieldIndex::fresh());
  fields.registry = std::move(registry);
  return Status::ok();
}

std::vector<std::string> filter_values(const MetadataFieldIndex& index) {
  std::vector<std::string_view> texts;
  texts.reserve(index.values.size());
  for (const auto& [key, count] : index.values)
    texts.push_back(decode_value_key(key).text);
  std::sort(texts.begin(), texts.end());
  // std::unique drops only neighbours, hence the sort before it. A number key and a string key
  // that both read "42" give one text.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace tavrin::metadata_index

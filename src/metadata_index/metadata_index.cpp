/*
 * Builds a metadata index from its JSON configuration and id space, exchanges its engine or
 * mapper, and reports or edits its settings and field statistics. Creation parses both inputs
 * before constructing anything, and the constructor gives the index an engine of its own, which
 * set_lsm_engine can later replace with a shared one. The statistics methods read the serving
 * generation, never an open shadow, whose presence only makes clear refuse. JSON reports are
 * assembled by hand, so the order of the append calls is the order of the keys.
 */
#include "metadata_index/metadata_index.h"

#include <algorithm>
#include <charconv>

#include "codecs/json_document.h"
#include "codecs/json_writer.h"
#include "common/saturating.h"
#include "durable/rotating_log.h"
#include "metadata_index/normalize.h"

namespace tavrin::metadata_index {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;


// Writes the texts in the order given, so a caller that needs sorted output sorts first; an empty
// vector gives [].
void append_string_array(std::string* out,
                         const std::vector<std::string>& texts) {
  out->push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out->push_back(',');
    codecs::append_json_string(out, texts[i]);
  }
  out->push_back(']');
}

// The string elements of member `name` when it holds an array, else empty.
std::vector<std::string> string_list(const JsonDocument& doc, Node object,
                                     std::string_view name) {
  std::vector<std::string> out;
  const Node list = doc.find(object, name);
  if (list == JsonDocument::kNoNode || doc.kind(list) != Kind::kArray)
    return out;
  doc.for_each_child(list, [&](Node element) {
    // Elements of other kinds are passed over, so ["a",1,"b"] gives a and b. set_unindexed_fields
    // is stricter and refuses such a list.
    if (doc.kind(element) == Kind::kString) out.emplace_back(doc.text(element));
  });
  return out;
}

// An integer token (no sign, fraction or exponent) within 0..2^64-1.
std::optional<uint64_t> unsigned_token(std::string_view token) {
  // The spelling decides, not the value: 1e3 and 1000.0 are turned down although both equal 1000.
  if (token.find_first_of("-.eE") != std::string_view::npos)
    return std::nullopt;
  uint64_t v;
  // v has no initial value and from_chars sets it only on success, so it must not be read before
  // the check below. 18446744073709551616, one past the largest value, fails with an out-of-range
  // error, and the pointer comparison rejects a token that was read only in part.
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size())
    return std::nullopt;
  return v;
}

}  // namespace

Result<MetadataIndexConfig> parse_metadata_index_config(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc)
    return Status::invalid_argument("Invalid config JSON: " +
                                    doc.error().message());
  MetadataIndexConfig config;
  const Node root = doc->root();
  if (doc->kind(root) != Kind::kObject) return config;
  config.exclude_fields = string_list(*doc, root, "excludeFields");
  config.indexed_fields = string_list(*doc, root, "indexedFields");
  config.unindexed_fields = string_list(*doc, root, "unindexedFields");
  const Node width = doc->find(root, "timestampPrecisionMs");
  // A missing or non-numeric member leaves the struct's own default in place; a number such as 1.5
  // or -1 falls back to the default through value_or. Neither is reported as an error.
  if (width != JsonDocument::kNoNode && doc->kind(width) == Kind::kNumber)
    config.timestamp_precision_ms =
        unsigned_token(doc->text(width)).value_or(kDefaultTimestampPrecisionMs);
  return config;
}

Result<IdSpace> parse_index_id_space(std::string_view text) {
  std::string lowered(text);
  // Only the bytes A to Z change, so the result does not depend on the locale.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  if (lowered == "u32") return IdSpace::kU32;
  if (lowered == "u64") return IdSpace::kU64;
  return Status::invalid_argument("idSpace must be \"u32\" or \"u64\", got " +
                                  lowered);
}

Result<std::optional<uint64_t>> parse_commit_generation(
    const std::optional<BigIntWord>& value) {
  // Absent stays distinct from a generation of 0, which is a valid value.
  if (!value) return std::optional<uint64_t>();
  // low is only the lowest word, so a wider value has to be refused: 2^64 would otherwise pass as
  // generation 0.
  if (value->negative || !value->single_word)
    return Status::invalid_argument(
        "NativeMetadataIndex: commitGeneration must be a non-negative u64 "
        "BigInt");
  return std::optional<uint64_t>(value->low);
}

Result<std::unique_ptr<MetadataIndex>> MetadataIndex::create(
    std::optional<std::string_view> config_json,
    std::optional<std::string_view> id_space) {
  MetadataIndexConfig config;
  if (config_json) {
    auto parsed = parse_metadata_index_config(*config_json);
    if (!parsed) return parsed.error();
    config = std::move(*parsed);
  }
  // Used when the caller names no id space; an empty text is not the same as none and is refused
  // by the parser.
  IdSpace space = IdSpace::kU32;
  if (id_space) {
    auto parsed = parse_index_id_space(*id_space);
    if (!parsed) return parsed.error();
    space = *parsed;
  }
  return std::make_unique<MetadataIndex>(std::move(config), space);
}

MetadataIndex::MetadataIndex(MetadataIndexConfig config, IdSpace id_space)
    : config_(std::move(config)), id_space_(id_space) {
  // The engine gets the index's own id space, so the two agree from the start; set_lsm_engine
  // keeps that rule for later engines.
  serving_.lsm = lsm::LsmEngine::create(own_engine_config(id_space));
}

lsm::LsmEngineConfig MetadataIndex::own_engine_config(IdSpace id_space) {
  lsm::LsmEngineConfig config;
  config.bloom_bits_per_element = 10;
  config.emit_bloom = true;
  config.admission_threshold_ratio = 0.85;
  config.id_space = id_space;
  return config;
}

Status MetadataIndex::set_lsm_engine(std::shared_ptr<lsm::LsmEngine> engine) {
  // Compared before any member changes, so a refusal leaves the old engine serving. The engine is
  // dereferenced at once and must not be null.
  if (engine->id_space() != id_space_)
    return Status::failed_precondition(
        std::string("setLsmEngine: IdSpace mismatch \u2014 metadata index "
                    "is ") +
        id_space_name(id_space_) + ", engine is " +
        id_space_name(engine->id_space()));
  serving_.lsm = std::move(engine);
  // The tally described the postings of the engine just replaced. It stays marked as unseeded
  // until it is computed or installed again for the new one.
  serving_.posted_verb_tally = 0;
  serving_.posted_verb_tally_seeded = false;
  return Status::ok();
}

const char* MetadataIndex::id_space_text() const {
  return id_space_ == IdSpace::kU64 ? "u64" : "u32";
}

Status MetadataIndex::set_id_mapper(
    std::shared_ptr<id_mapping::BinaryIdMapper> mapper) {
  // The index's id space goes along because the handle, not this method, compares it with the
  // mapper's.
  return id_mapper_.install(std::move(mapper), id_space_);
}

uint64_t MetadataIndex::field_generation(std::string_view field) const {
  auto it = field_generations_.find(field);
  // A counter that exists at 0 and one that was never created look the same to the caller.
  return it == field_generations_.end() ? 0 : it->second;
}

void MetadataIndex::ensure_field_generation(std::string_view field) {
  // An existing counter is left as it is, so a repeated call cannot set it back; the std::string
  // is built only for a new field.
  if (field_generations_.find(field) == field_generations_.end())
    field_generations_.emplace(std::string(field), 0);
}

std::string MetadataIndex::stats_json() const {
  std::vector<std::string> indexed;
  uint32_t total_entries = 0;  // wraps, as the reported count does
  // The words field counts towards the total but is not listed by name: with 3 values in one
  // ordinary field and 5 in the words field, totalEntries is 8 and fieldsIndexed holds one name.
  for (const auto& [name, index] : serving_.fields.indexes) {
    total_entries += static_cast<uint32_t>(index.values.size());
    if (name != kWordsField) indexed.push_back(name);
  }
  std::sort(indexed.begin(), indexed.end());

  // The keys are literals already in byte order, in the nested objects too; a new counter has to
  // be inserted at its sorted place, not appended at the end.
  std::string out = "{\"entityIdMapperSize\":";
  codecs::append_json_integer(&out, id_mapper_.size());
  out.append(",\"entityIntReservations\":{\"carriedPairs\":");
  codecs::append_json_integer(&out, reservation_counters_.carried_pairs);
  out.append(",\"ceilingDrops\":");
  codecs::append_json_integer(&out, reservation_counters_.ceiling_drops);
  out.append(",\"pending\":");
  codecs::append_json_integer(&out, reservations_.size());
  out.append(",\"recordDrops\":");
  codecs::append_json_integer(&out, reservation_counters_.record_drops);
  out.append("},\"fieldsIndexed\":");
  append_string_array(&out, indexed);
  out.append(",\"reverseIndex\":{\"backfillComplete\":");
  out.append(reverse_counters_.backfill_complete ? "true" : "false");
  out.append(",\"evictionProbes\":");
  codecs::append_json_integer(&out, reverse_counters_.eviction_probes);
  out.append(",\"fallbackDeletes\":");
  codecs::append_json_integer(&out, reverse_counters_.fallback_deletes);
  out.append(",\"heals\":");
  codecs::append_json_integer(&out, reverse_counters_.heals);
  out.append("},\"rotatingLogFlushes\":");
  codecs::append_json_integer(&out, durable::rotating_log_flushes());
  out.append(",\"totalEntries\":");
  codecs::append_json_integer(&out, total_entries);
  out.push_back('}');
  return out;
}

Status MetadataIndex::clear() {
  if (shadow_)
    return Status::failed_precondition(
        "clear(): a shadow generation is open \u2014 clearing the serving "
        "generation under it would leave the rebuild walk posting into state "
        "nothing serves. Abort the shadow first (abortShadowGeneration).");
  // Assigning a fresh FieldSet drops the registry and the statistics together, so neither can name
  // a field the other has lost. The engine handle in serving_ is kept.
  serving_.fields = FieldSet();
  serving_.replayed_tail.clear();
  // Lowering the flag is what allows capture_replayed_tail to run again.
  serving_.replayed_tail_captured = false;
  serving_.posted_verb_tally = 0;
  serving_.posted_verb_tally_seeded = false;
  reservations_.clear();
  // This figure counts pairs held by the reservations just dropped, so it must fall to zero with
  // them. The two drop counters are running totals and keep their values.
  reservation_counters_.carried_pairs = 0;
  return Status::ok();
}

std::string MetadataIndex::unindexed_fields_json() const {
  std::string out;
  append_string_array(&out, config_.unindexed_fields);
  return out;
}

Status MetadataIndex::set_unindexed_fields(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc)
    return Status::invalid_argument("Invalid unindexed-fields JSON: " +
                                    doc.error().message());
  const Node root = doc->root();
  if (doc->kind(root) != Kind::kArray)
    return Status::invalid_argument(
        "setUnindexedFields: expected a JSON array of field addresses");
  std::vector<std::string> fields;
  bool all_strings = true;
  doc->for_each_child(root, [&](Node element) {
    // The walk goes on after a bad element, but the flag stops further collecting: ["a",7,"b"]
    // gathers only a, and the whole list is then refused.
    if (doc->kind(element) != Kind::kString) all_strings = false;
    if (all_strings) fields.emplace_back(doc->text(element));
  });
  if (!all_strings)
    return Status::invalid_argument(
        "setUnindexedFields: every entry must be a string field address");
  // The first change to the index, made once every element has been accepted. Statistics and
  // postings the newly listed fields already have are not touched.
  config_.unindexed_fields = std::move(fields);
  return Status::ok();
}

std::string MetadataIndex::unindexed_legacy_postings_json() const {
  // Views into the configured strings, valid as long as the list is not changed. Sorting and
  // removing duplicates here leaves the configured order alone and keeps a name from appearing
  // twice as a JSON key.
  std::vector<std::string_view> names(config_.unindexed_fields.begin(),
                                      config_.unindexed_fields.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    uint64_t sum = 0;
    // A field without statistics still gets its entry, with 0. Counts are signed and those at or
    // below zero are left out: 3, -1 and 2 add up to 5, whereas casting -1 to unsigned would give
    // a huge number.
    if (const MetadataFieldIndex* index = serving_.fields.find(names[i]))
      for (const auto& [key, count] : index->values)
        if (count > 0) sum = saturating_add(sum, static_cast<uint64_t>(count));
    if (i > 0) out.push_back(',');
    codecs::append_json_string(&out, names[i]);
    out.push_back(':');
    codecs::append_json_integer(&out, sum);
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> MetadataIndex::save_field_index(
    std::string_view field) const {
  const MetadataFieldIndex* index = serving_.fields.find(field);
  if (index == nullptr) return std::nullopt;
  return index->to_json();
}

void MetadataIndex::mark_field_multi_value(std::string_view field) {
  if (MetadataFieldIndex* index = serving_.fields.find(field))
    index->multi_value = true;
}

std::vector<std::string> MetadataIndex::filter_values(
    std::string_view field) const {
  const MetadataFieldIndex* index = serving_.fields.find(field);
  if (index == nullptr) return {};
  // The qualified name is needed: inside the class, plain filter_values finds this member and
  // hides the free function of the same name.
  return metadata_index::filter_values(*index);
}

}  // namespace tavrin::metadata_index

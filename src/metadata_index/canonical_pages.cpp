// Applying a page of canonical records to the open shadow generation: the
// bulk path of a rebuild, one insert batch per page.
#include <algorithm>
#include <deque>
#include <set>

#include "codecs/json_writer.h"
#include "common/saturating.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/pair_keys.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {

struct PageSummary {
  std::vector<uint64_t> int_ids;
  std::vector<std::string_view> minted_ids;
  uint64_t pairs = 0;
  uint64_t posted = 0;
  uint64_t skipped_no_fields = 0;
  uint64_t verbs = 0;

  std::string to_json() const {
    std::string out = "{\"intIds\":[";
    for (size_t i = 0; i < int_ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::append_json_integer(&out, int_ids[i]);
    }
    out.append("],\"minted\":");
    codecs::append_json_integer(&out, minted_ids.size());
    out.append(",\"mintedIds\":[");
    for (size_t i = 0; i < minted_ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::append_json_string(&out, minted_ids[i]);
    }
    out.append("],\"pairs\":");
    codecs::append_json_integer(&out, pairs);
    out.append(",\"posted\":");
    codecs::append_json_integer(&out, posted);
    out.append(",\"rows\":");
    codecs::append_json_integer(&out, int_ids.size());
    out.append(",\"skippedNoFields\":");
    codecs::append_json_integer(&out, skipped_no_fields);
    out.append(",\"verbs\":");
    codecs::append_json_integer(&out, verbs);
    out.push_back('}');
    return out;
  }
};

}  // namespace

Result<std::string> MetadataIndex::apply_canonical_page_to_shadow(
    std::span<const std::string> ids, std::span<const std::string> records) {
  if (ids.size() != records.size())
    return Status::invalid_argument(
        "applyCanonicalPageToShadow: " + std::to_string(ids.size()) +
        " id(s) against " + std::to_string(records.size()) +
        " record(s) \u2014 a misaligned page would post one entity's fields "
        "under another's int");
  if (shadow_failure_) {
    std::string message = std::move(*shadow_failure_);
    shadow_failure_.reset();
    return Status::failed_precondition(
        "applyCanonicalPageToShadow: the build was ended by a dual-write "
        "failure and cannot be continued: " +
        message);
  }
  if (!shadow_)
    return Status::failed_precondition(
        "applyCanonicalPageToShadow: no shadow generation is open \u2014 "
        "call beginShadowGeneration() first");
  MetadataGeneration& g = *shadow_;

  PageSummary summary;
  summary.int_ids.reserve(ids.size());
  // The texts the batch views: field names live in the shadow's statistics
  // map (stable node addresses), value keys and reverse texts here.
  std::deque<std::string> arena;
  std::vector<lsm::PostingRecord> batch;
  std::vector<std::string_view> new_fields;
  std::vector<std::pair<std::string_view, std::string_view>> row_pairs;
  const ExtractionSettings settings = extraction_settings();

  for (size_t row = 0; row < ids.size(); ++row) {
    const std::string& id = ids[row];
    auto found = id_mapper_.get_int(id);
    if (!found)
      return Status::failed_precondition("entity id lookup failed for '" + id +
                                         "': " + found.error().message());
    uint64_t n = 0;
    if (found->has_value()) {
      n = **found;
    } else {
      summary.minted_ids.push_back(id);
      auto minted = id_mapper_.get_or_assign(id);
      if (!minted)
        return Status::failed_precondition("entity id mint failed for '" + id +
                                           "': " + minted.error().message());
      n = *minted;
    }
    summary.int_ids.push_back(n);

    auto ex = extract_index_fields(settings, records[row]);
    if (!ex) return ex.error();
    if (ex->pairs.empty()) {
      ++summary.skipped_no_fields;
      continue;
    }
    std::vector<std::string> keys =
        extraction_value_keys(*ex, config_.timestamp_precision_ms);

    // The row's (field, value key) pairs, viewing the statistics' field
    // names (stable map nodes) and the arena's keys.
    row_pairs.clear();
    for (size_t i = 0; i < ex->pairs.size(); ++i) {
      const std::string& field = ex->pairs[i].field;
      auto entry = g.fields.indexes.find(field);
      if (entry == g.fields.indexes.end()) {
        register_field(g.fields, field);
        entry = g.fields.indexes.find(field);
        new_fields.push_back(entry->first);
      }
      entry->second.adjust(keys[i], +1);
      arena.push_back(std::move(keys[i]));
      batch.push_back({entry->first, arena.back(), n});
      row_pairs.emplace_back(entry->first, arena.back());
    }
    std::sort(row_pairs.begin(), row_pairs.end());
    row_pairs.erase(std::unique(row_pairs.begin(), row_pairs.end()),
                    row_pairs.end());
    bool verb = false;
    for (size_t i = 0; i < row_pairs.size();) {
      size_t j = i + 1;
      while (j < row_pairs.size() && row_pairs[j].first == row_pairs[i].first)
        ++j;
      if (row_pairs[i].first == "verb") verb = true;
      if (j - i > 1) {
        std::set<std::string_view> texts;
        for (size_t k = i; k < j; ++k)
          texts.insert(decode_value_key(row_pairs[k].second).text);
        if (texts.size() >= 2)
          g.fields.indexes.find(row_pairs[i].first)->second.multi_value = true;
      }
      i = j;
    }
    arena.push_back(reverse_field_name(n));
    const std::string_view reverse_field = arena.back();
    for (const auto& [field, key] : row_pairs) {
      arena.push_back(encode_reverse_value(field, key));
      batch.push_back({reverse_field, arena.back(), n});
    }
    summary.pairs += ex->pairs.size();
    ++summary.posted;
    if (verb) {
      g.posted_verb_tally = saturating_add(g.posted_verb_tally, 1);
      ++summary.verbs;
    }
  }

  if (!batch.empty()) {
    Status st = g.lsm->insert_batch(batch);
    if (!st.is_ok())
      return Status::io_error("shadow lsm insert_batch for a page of " +
                              std::to_string(ids.size()) + " row(s) (" +
                              std::to_string(summary.pairs) +
                              " posting(s)): " + st.message());
  }
  for (std::string_view field : new_fields) ensure_field_generation(field);
  return summary.to_json();
}

}  // namespace tavrin::metadata_index

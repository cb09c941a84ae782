// Consistency checks over the serving generation: the bounded phantom
// probe, the unbounded cross-bucket scan, the missing-field test, and the
// repair of one entity's phantom postings.
#include <algorithm>
#include <map>
#include <set>

#include "codecs/json_document.h"
#include "codecs/json_writer.h"
#include "common/thread_pool.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {

// The probe's bounds: fields probed, values grouped per field, ints sampled.
constexpr size_t kProbeFields = 12;
constexpr size_t kProbeValues = 64;
constexpr size_t kProbeSample = 16;

// Stored keys grouped by their normalised text (ascending); a typed key
// also brings its bare text, the legacy key of the same value. Each group's
// keys ascending, each once.
using ValueGroups =
    std::map<std::string, std::vector<std::string>, std::less<>>;

template <class Keys>
ValueGroups group_values(const Keys& keys) {
  ValueGroups groups;
  for (const std::string& key : keys) {
    const DecodedValueKey decoded = decode_value_key(key);
    std::vector<std::string>& group = groups[std::string(decoded.text)];
    group.push_back(key);
    if (decoded.text.size() < key.size()) group.emplace_back(decoded.text);
  }
  for (auto& [text, group] : groups) {
    std::sort(group.begin(), group.end());
    group.erase(std::unique(group.begin(), group.end()), group.end());
  }
  return groups;
}

void append_field_uuid(std::string* out, std::string_view field,
                       std::string_view uuid) {
  out->append("{\"field\":");
  codecs::append_json_string(out, field);
  out->append(",\"uuid\":");
  codecs::append_json_string(out, uuid);
  out->push_back('}');
}

}  // namespace

std::optional<std::pair<std::string, std::string>>
MetadataIndex::probe_consistency() const {
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  std::vector<const std::string*> order;
  auto noun = serving_.fields.indexes.find("noun");
  if (noun != serving_.fields.indexes.end()) order.push_back(&noun->first);
  for (const auto& [name, index] : serving_.fields.indexes)
    if (name != "noun" && name != kWordsField) order.push_back(&name);

  size_t probed = 0;
  for (const std::string* field : order) {
    if (probed == kProbeFields) return std::nullopt;
    const MetadataFieldIndex& index =
        serving_.fields.indexes.find(*field)->second;
    if (index.values.size() <= 1 || index.multi_value) continue;
    std::vector<std::string> keys;
    for (const auto& [key, count] : index.values) {
      if (keys.size() == kProbeValues) break;
      keys.emplace_back(key);
    }
    const ValueGroups groups = group_values(keys);
    if (groups.size() < 2) continue;

    // Each key is read once per field, when first needed.
    std::map<std::string_view, std::optional<codecs::PostingList>> lists;
    auto list_of = [&](const std::string& key) -> const codecs::PostingList* {
      auto it = lists.find(key);
      if (it == lists.end()) {
        auto read = snap->read_posting_list(*field, key);
        it = lists
                 .emplace(key,
                          read ? std::optional(std::move(*read)) : std::nullopt)
                 .first;
      }
      return it->second ? &*it->second : nullptr;
    };

    std::vector<uint64_t> sample;
    std::set<uint64_t> sampled;
    for (const auto& [text, group] : groups) {
      for (const std::string& key : group) {
        const codecs::PostingList* list = list_of(key);
        if (list == nullptr) continue;
        for (uint64_t n : *list) {
          if (sample.size() == kProbeSample) break;
          if (sampled.insert(n).second) sample.push_back(n);
        }
        if (sample.size() == kProbeSample) break;
      }
      if (sample.size() == kProbeSample) break;
    }
    if (sample.empty()) continue;
    ++probed;

    std::optional<uint64_t> suspect;
    bool some_single = false;
    for (uint64_t n : sample) {
      int held = 0;
      for (const auto& [text, group] : groups) {
        for (const std::string& key : group) {
          const codecs::PostingList* list = list_of(key);
          if (list != nullptr && list->contains(n)) {
            ++held;
            break;
          }
        }
        if (held == 2) break;
      }
      if (held == 2) {
        if (!suspect) suspect = n;
      } else {
        some_single = true;
      }
    }
    if (!suspect || !some_single) continue;
    if (auto uuid = id_mapper_.get_uuid(*suspect))
      return std::pair(*field, std::move(*uuid));
  }
  return std::nullopt;
}

std::optional<std::string> MetadataIndex::probe_consistency_suspect_json()
    const {
  auto suspect = probe_consistency();
  if (!suspect) return std::nullopt;
  std::string out;
  append_field_uuid(&out, suspect->first, suspect->second);
  return out;
}

Result<bool> MetadataIndex::repair_entity_field_phantom(
    std::string_view uuid, std::string_view field,
    std::string_view current_values) {
  auto found = id_mapper_.get_int(uuid);
  if (!found) return found.error();
  if (!found->has_value()) return false;
  const uint64_t n = **found;

  auto doc = codecs::JsonDocument::parse(current_values);
  if (!doc)
    return Status::invalid_argument(
        "repairEntityFieldPhantom: invalid currentValues JSON: " +
        doc.error().message());
  const codecs::JsonDocument::Node root = doc->root();
  if (doc->kind(root) != codecs::JsonDocument::Kind::kArray)
    return Status::invalid_argument(
        "repairEntityFieldPhantom: invalid currentValues JSON: expected an "
        "array of the field's values");
  std::set<std::string, std::less<>> texts;
  std::set<std::string, std::less<>> keep;
  doc->for_each_child(root, [&](codecs::JsonDocument::Node element) {
    const auto kind = doc->kind(element);
    if (kind == codecs::JsonDocument::Kind::kNull) return;
    std::string text =
        normalize_value(*doc, element, field, config_.timestamp_precision_ms);
    keep.insert(encode_value_key(value_kind(kind), text));
    keep.insert(text);
    texts.insert(std::move(text));
  });
  MetadataFieldIndex* index = serving_.fields.find(field);
  if (texts.size() >= 2 && index != nullptr) index->multi_value = true;

  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  if (index == nullptr) return false;
  std::vector<std::string> candidates;
  for (const auto& [key, count] : index->values) {
    candidates.emplace_back(key);
    const std::string_view text = decode_value_key(key).text;
    if (text.size() < key.size()) candidates.emplace_back(text);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()),
                   candidates.end());
  std::erase_if(candidates,
                [&](const std::string& key) { return keep.count(key) > 0; });
  if (candidates.empty()) return false;

  // The eviction walk: the candidates whose list holds the entity.
  reverse_counters_.eviction_probes += candidates.size();
  std::vector<std::string> held;
  for (std::string& key : candidates) {
    auto list = snap->read_posting_list(field, key);
    if (list && list->contains(n)) held.push_back(std::move(key));
  }
  snap.reset();
  if (held.empty()) return false;
  for (const std::string& key : held) index->adjust(key, -1);
  bump_field_generation(field);

  const std::string reverse_field = reverse_field_name(n);
  std::vector<std::string> reverse_values;
  reverse_values.reserve(held.size());
  for (const std::string& key : held)
    reverse_values.push_back(encode_reverse_value(field, key));
  std::vector<lsm::PostingRecord> deletes;
  deletes.reserve(2 * held.size());
  for (const std::string& key : held) deletes.push_back({field, key, n});
  for (const std::string& value : reverse_values)
    deletes.push_back({reverse_field, value, n});
  Status st = serving_.lsm->delete_batch(deletes);
  if (!st.is_ok())
    return st.with_prefix("lsm delete_batch (phantom eviction): ");
  ++current_generation_;
  return true;
}

namespace {

// One field of a cross-bucket scan: its keys as (text, stored key or its
// bare text), sorted and each once, so that a text's bucket is a run.
struct PhantomField {
  std::string_view field;
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  codecs::PostingList twice;  // ints met in two or more buckets
};

// A run of whole buckets of one field, and what it met.
struct PhantomChunk {
  size_t field = 0;
  size_t begin = 0, end = 0;
  codecs::PostingList seen;   // ints met in a bucket of the run
  codecs::PostingList twice;  // ints met in two or more of its buckets
};

// Buckets of a run are read and folded in order: an int already seen in an
// earlier bucket is met twice.
void scan_phantom_chunk(const lsm::LsmSnapshot& snap, const PhantomField& f,
                        PhantomChunk* chunk) {
  for (size_t i = chunk->begin; i < chunk->end;) {
    std::optional<codecs::PostingList> bucket;
    size_t j = i;
    for (; j < chunk->end && f.keys[j].first == f.keys[i].first; ++j) {
      auto list = snap.read_posting_list(f.field, f.keys[j].second);
      if (!list) continue;
      if (!bucket)
        bucket.emplace(std::move(*list));
      else
        (void)bucket->union_assign(*list);
    }
    i = j;
    if (!bucket) continue;
    if (bucket->len() <= 16) {
      // Most buckets hold a few ints: test them one by one.
      for (uint64_t n : *bucket)
        if (chunk->seen.contains(n))
          (void)chunk->twice.add(n);
        else
          (void)chunk->seen.add(n);
      continue;
    }
    codecs::PostingList again = bucket->copy();
    (void)again.intersect_assign(chunk->seen);
    (void)chunk->twice.union_assign(again);
    (void)chunk->seen.union_assign(*bucket);
  }
}

}  // namespace

std::string MetadataIndex::detect_cross_bucket_phantoms(uint32_t limit) const {
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  // The fields scanned, in the statistics' order (the order of the result).
  std::vector<PhantomField> fields;
  std::vector<const MetadataFieldIndex*> stats;
  for (const auto& [field, index] : serving_.fields.indexes) {
    if (field == kWordsField || index.values.size() < 2 || index.multi_value)
      continue;
    fields.push_back({field, {}, codecs::PostingList(id_space_)});
    stats.push_back(&index);
  }
  // Everything below reads only the snapshot and the statistics: the
  // fields' key lists, then runs of whole buckets, side by side on the
  // shared pool.
  parallel_for(0, fields.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      auto& keys = fields[k].keys;
      for (const auto& [key, count] : stats[k]->values) {
        const std::string_view text = decode_value_key(key).text;
        keys.emplace_back(text, key);
        if (text.size() < key.size()) keys.emplace_back(text, text);
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
  });
  constexpr size_t kChunkKeys = 4096;
  std::vector<PhantomChunk> chunks;
  for (size_t k = 0; k < fields.size(); ++k) {
    const auto& keys = fields[k].keys;
    for (size_t begin = 0; begin < keys.size();) {
      size_t end = std::min(keys.size(), begin + kChunkKeys);
      while (end < keys.size() && keys[end].first == keys[end - 1].first) ++end;
      chunks.push_back({k, begin, end, codecs::PostingList(id_space_),
                        codecs::PostingList(id_space_)});
      begin = end;
    }
  }
  parallel_for(0, chunks.size(), 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c)
      scan_phantom_chunk(*snap, fields[chunks[c].field], &chunks[c]);
  });
  // Each field folds its runs in order: an int met in two runs, or twice
  // within one, is met twice.
  parallel_for(0, fields.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      codecs::PostingList seen(id_space_);
      for (PhantomChunk& chunk : chunks) {
        if (chunk.field != k) continue;
        (void)fields[k].twice.union_assign(chunk.twice);
        codecs::PostingList again = chunk.seen.copy();
        (void)again.intersect_assign(seen);
        (void)fields[k].twice.union_assign(again);
        (void)seen.union_assign(chunk.seen);
      }
    }
  });

  std::string out = "[";
  size_t found = 0;
  for (const PhantomField& f : fields) {
    for (uint64_t n : f.twice) {
      auto uuid = id_mapper_.get_uuid(n);
      if (!uuid) continue;
      if (found > 0) out.push_back(',');
      append_field_uuid(&out, f.field, *uuid);
      if (++found == limit) {
        out.push_back(']');
        return out;
      }
    }
  }
  out.push_back(']');
  return out;
}

Result<std::vector<std::string>> MetadataIndex::entities_missing_field(
    std::span<const std::string> uuids, std::string_view field) const {
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  std::vector<std::string> missing;
  for (const std::string& uuid : uuids) {
    auto found = id_mapper_.get_int(uuid);
    if (!found) return found.error();
    if (!found->has_value()) {
      missing.push_back(uuid);
      continue;
    }
    auto record = read_reverse_record(*snap, **found);
    if (!record) return record.error();
    bool has = false;
    if (*record) {
      auto it = (*record)->find(std::string(field));
      has = it != (*record)->end() && !it->second.empty();
    }
    if (!has) missing.push_back(uuid);
  }
  return missing;
}

}  // namespace tavrin::metadata_index

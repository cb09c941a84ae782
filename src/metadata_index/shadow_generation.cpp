// The shadow generation: begin, swap and abort, its readers, and the two
// dual writes that mirror entity indexing and removal into it.
#include <deque>

#include "codecs/json_writer.h"
#include "common/saturating.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

namespace {

// Distinct values are summed field by field, so the same value key under two fields counts twice.
std::string generation_stats_json(const MetadataGeneration& g) {
  uint64_t distinct = 0;
  for (const auto& [name, index] : g.fields.indexes)
    distinct = saturating_add(distinct, index.values.size());
  std::string out = "{\"distinctValues\":";
  codecs::append_json_integer(&out, distinct);
  out.append(",\"fields\":");
  codecs::append_json_integer(&out, g.fields.indexes.size());
  out.append(",\"memtableBytes\":");
  codecs::append_json_integer(&out, g.lsm->memtable_bytes());
  out.append(",\"memtableEntries\":");
  codecs::append_json_integer(&out, g.lsm->memtable().entry_count());
  out.append(",\"postedVerbs\":");
  codecs::append_json_integer(&out, g.posted_verb_tally);
  out.push_back('}');
  return out;
}

// Posting records of one dual write, with storage for the texts they view.
struct Batch {
  // A deque, so that adding a text does not move the earlier ones that `records` views.
  std::deque<std::string> arena;
  std::vector<lsm::PostingRecord> records;

  // Only `value` is stored here. `field` is kept as a view, so its text must live until the batch
  // has been written.
  void add(std::string_view field, std::string value, uint64_t id) {
    arena.push_back(std::move(value));
    records.push_back({field, arena.back(), id});
  }
};

}  // namespace

// Ends the build without touching the serving generation. The message is kept so that a later swap
// can say why there is nothing to publish.
void MetadataIndex::fail_shadow_generation(std::string message) {
  settle_shadow_count();
  if (shadow_) {
    // A reused engine must sync its writes again.
    (void)shadow_->lsm->set_deferred_sync(false);
    shadow_.reset();
  }
  // The first failure wins and stays until a swap reports it or a new generation begins; an abort
  // does not clear it.
  if (!shadow_failure_) shadow_failure_ = std::move(message);
}

// The checks run before any state changes, so a refused engine leaves an earlier failure message
// in place. Deferred sync is the last step that can fail, and the shadow is opened only after it
// succeeds.
Status MetadataIndex::begin_shadow_generation(
    std::shared_ptr<lsm::LsmEngine> engine) {
  if (shadow_)
    return Status::failed_precondition(
        "beginShadowGeneration: a shadow generation is already open - abort "
        "it before starting another");
  if (engine->id_space() != id_space_)
    return Status::failed_precondition(
        std::string("beginShadowGeneration: IdSpace mismatch - metadata "
                    "index is ") +
        id_space_name(id_space_) + ", shadow engine is " +
        id_space_name(engine->id_space()));
  if (engine->memtable().entry_count() > 0)
    return Status::failed_precondition(
        "beginShadowGeneration: the shadow engine already holds records - a "
        "generation must start EMPTY or the walk's counts describe something "
        "other than canonical");
  shadow_failure_.reset();
  // Each way of ending the shadow (swap, abort and failure) switches this off again.
  Status st = engine->set_deferred_sync(true);
  if (!st.is_ok())
    return Status::failed_precondition(
        "beginShadowGeneration: the shadow engine's logs could not enter "
        "bulk-load                  mode (" +
        st.message() +
        "). Refusing rather than walking a whole store at ~12 msyncs per     "
        "             row: that is the cost this mode exists to remove, and "
        "paying it silently                  is how a 70-second rebuild "
        "became a six-minute one.");
  MetadataGeneration g;
  g.lsm = std::move(engine);
  // The engine was found empty, so there is no tail to replay. The flag also travels with the
  // swap: capture_replayed_tail then refuses on the new serving generation instead of folding in
  // writes that the dual writes have already counted.
  g.replayed_tail_captured = true;
  g.posted_verb_tally_seeded = true;
  shadow_.emplace(std::move(g));
  return Status::ok();
}

// Publishes the shadow in three gates: the logs must sync, no dual write may have failed, and a
// shadow must be open. Serving state changes only after all three have passed.
Result<std::string> MetadataIndex::swap_shadow_generation() {
  settle_shadow_count();
  if (shadow_) {
    // If this fails, the shadow stays open and serving is untouched, so the caller can still
    // abort.
    Status st = shadow_->lsm->set_deferred_sync(false);
    if (!st.is_ok())
      return Status::io_error(
          "swapShadowGeneration: the shadow's durability barrier failed (" +
          st.message() +
          ") \u2014                      REFUSING the swap. The build's "
          "postings are complete but unproven, and                      "
          "publishing a generation this index cannot prove is the one thing "
          "this                      barrier exists to prevent. Serving is "
          "untouched; abort the shadow and                      re-run the "
          "build.");
  }
  // Tested before the check for an open shadow, because a failed dual write has also closed it; in
  // the other order the caller would hear only that no shadow is open. Reporting the failure uses
  // it up.
  if (shadow_failure_) {
    std::string message = std::move(*shadow_failure_);
    shadow_failure_.reset();
    return Status::failed_precondition(
        "swapShadowGeneration: the build was ended by a dual-write failure   "
        "               and cannot be published: " +
        message);
  }
  if (!shadow_)
    return Status::failed_precondition(
        "swapShadowGeneration: no shadow generation is open");
  // The engine, field statistics and tally move as one unit, so the statistics cannot end up
  // beside another generation's postings.
  serving_ = std::move(*shadow_);
  shadow_.reset();
  // The flag spoke for the reverse records of the replaced engine and says nothing about those of
  // the new one.
  reverse_counters_.backfill_complete = false;
  // The contents of each registered field may differ after the swap, so each gets a new generation
  // number. The ensure step comes first because a field may have been known only to the shadow.
  for (const std::string& field : serving_.fields.registry) {
    ensure_field_generation(field);
    bump_field_generation(field);
  }
  ++current_generation_;
  return generation_stats_json(serving_);
}

// Returns whether a shadow was open, so it is false after a failed dual write has already closed
// it. The sync result is ignored because nothing of this generation gets published.
bool MetadataIndex::abort_shadow_generation() {
  settle_shadow_count();
  if (!shadow_) return false;
  (void)shadow_->lsm->set_deferred_sync(false);
  shadow_.reset();
  return true;
}

std::optional<std::string> MetadataIndex::shadow_stats_json() const {
  settle_shadow_count();
  if (!shadow_) return std::nullopt;
  return generation_stats_json(*shadow_);
}

// An empty result means either no shadow or a shadow without registered fields.
std::vector<std::string> MetadataIndex::shadow_filter_fields() const {
  if (!shadow_) return {};
  return shadow_->fields.registry;
}

std::optional<uint64_t> MetadataIndex::shadow_log_barriers() const {
  if (!shadow_) return std::nullopt;
  return shadow_->lsm->memtable().log_sync_count();
}

// No value means either that no shadow is open or that it has no index for `field`.
std::optional<std::string> MetadataIndex::save_shadow_field_index(
    std::string_view field) const {
  settle_shadow_count();
  if (!shadow_) return std::nullopt;
  const MetadataFieldIndex* index = shadow_->fields.find(field);
  if (index == nullptr) return std::nullopt;
  return index->to_json();
}

std::optional<std::string> MetadataIndex::save_shadow_field_registry() const {
  settle_shadow_count();
  if (!shadow_) return std::nullopt;
  return shadow_->fields.registry_json();
}

// Replaces values only in the fields that `field_map` names. If the shadow holds verb {a} and tag
// {x, y}, and the map has tag {y, z}, then x is evicted, y and z are inserted, and verb stays.
// Nothing is rolled back on an error; mirror_upsert_into_shadow discards the whole shadow instead.
Status MetadataIndex::shadow_upsert_entity(uint64_t entity_int,
                                           const ReverseRecord& field_map) {
  settle_shadow_count();
  if (field_map.empty() || !shadow_) return Status::ok();
  MetadataGeneration& g = *shadow_;
  const std::string reverse_field = reverse_field_name(entity_int);

  std::shared_ptr<const lsm::LsmSnapshot> snap = g.lsm->snapshot();
  auto old = read_reverse_record(*snap, entity_int);
  if (!old) return old.error();
  // Read from the record before any change, so that updating an entity that already has a verb
  // does not raise the tally a second time.
  const bool old_has_verb = *old && (*old)->count("verb") > 0;

  Batch evict;
  if (*old)
    for (const auto& [field, keys] : **old) {
      auto now = field_map.find(field);
      if (now == field_map.end()) continue;
      for (const std::string& key : keys) {
        if (now->second.count(key)) continue;
        auto list = snap->read_posting_list(field, key);
        // The count drops only if the forward posting really holds the entity, which keeps a stale
        // reverse entry from lowering it. The reverse entry itself is deleted either way.
        if (list && list->contains(entity_int)) {
          if (MetadataFieldIndex* index = g.fields.find(field))
            index->adjust(key, -1);
          evict.add(field, key, entity_int);
        }
        evict.add(reverse_field, encode_reverse_value(field, key), entity_int);
      }
    }
  // The snapshot can go before the delete: the batch views text in `old`, `reverse_field` and its
  // own arena, and all three outlive the write.
  snap.reset();
  if (!evict.records.empty()) {
    Status st = g.lsm->delete_batch(evict.records);
    if (!st.is_ok())
      return st.with_prefix("shadow lsm delete_batch (dual-write eviction): ");
  }

  Batch add;
  std::vector<std::string_view> new_fields;
  for (const auto& [field, keys] : field_map) {
    if (register_field(g.fields, field)) new_fields.push_back(field);
    MetadataFieldIndex& index = field_index_entry(g.fields, field);
    for (const std::string& key : keys) index.adjust(key, +1);
    // Only ever switched on here; a later update with a single value leaves it set.
    if (keys.size() > 1) index.multi_value = true;
    for (const std::string& key : keys)
      add.records.push_back({field, key, entity_int});
  }
  for (const auto& [field, keys] : field_map)
    for (const std::string& key : keys)
      add.add(reverse_field, encode_reverse_value(field, key), entity_int);
  Status st = g.lsm->insert_batch(add.records);
  if (!st.is_ok())
    return st.with_prefix("shadow lsm insert_batch (dual-write add): ");
  // The tally counts entities, not values: it rises by one when an entity gains its first verb,
  // and only after the insert has succeeded.
  if (field_map.count("verb") && !old_has_verb)
    g.posted_verb_tally = saturating_add(g.posted_verb_tally, 1);
  // Left until after the insert, so a failed write creates no generation for a field that only the
  // discarded shadow knew.
  for (std::string_view field : new_fields) ensure_field_generation(field);
  return Status::ok();
}

// Finds what to delete from the entity's reverse record alone, so an entity without one is left as
// it is and reported as success.
Status MetadataIndex::shadow_remove_entity(uint64_t entity_int) {
  settle_shadow_count();
  if (!shadow_) return Status::ok();
  MetadataGeneration& g = *shadow_;
  const std::string reverse_field = reverse_field_name(entity_int);
  std::shared_ptr<const lsm::LsmSnapshot> snap = g.lsm->snapshot();
  auto old = read_reverse_record(*snap, entity_int);
  if (!old) return old.error();
  if (!*old) return Status::ok();
  const bool had_verb = (*old)->count("verb") > 0;

  Batch remove;
  for (const auto& [field, keys] : **old)
    for (const std::string& key : keys) {
      auto list = snap->read_posting_list(field, key);
      if (list && list->contains(entity_int)) {
        if (MetadataFieldIndex* index = g.fields.find(field))
          index->adjust(key, -1);
        remove.add(field, key, entity_int);
      }
      remove.add(reverse_field, encode_reverse_value(field, key), entity_int);
    }
  snap.reset();
  if (!remove.records.empty()) {
    Status st = g.lsm->delete_batch(remove.records);
    if (!st.is_ok())
      return st.with_prefix("shadow lsm delete_batch (dual-write remove): ");
  }
  // The tally is unsigned, so at zero it is left alone rather than wrapped.
  if (had_verb && g.posted_verb_tally > 0) --g.posted_verb_tally;
  return Status::ok();
}

// Returns no error to its caller: a failed mirror write closes the shadow and surfaces at the next
// swap, naming the entity.
void MetadataIndex::mirror_upsert_into_shadow(std::string_view uuid,
                                              uint64_t entity_int,
                                              const ReverseRecord& field_map) {
  Status st = shadow_upsert_entity(entity_int, field_map);
  if (!st.is_ok())
    fail_shadow_generation("dual-write add for entity '" + std::string(uuid) +
                           "' (int " + std::to_string(entity_int) +
                           "): " + st.message());
}

// Handles failure as the add leg does, since a shadow that missed a removal would bring the entity
// back once published.
void MetadataIndex::mirror_removal_into_shadow(std::string_view uuid,
                                               uint64_t entity_int) {
  Status st = shadow_remove_entity(entity_int);
  if (!st.is_ok())
    fail_shadow_generation("dual-write remove for entity '" +
                           std::string(uuid) + "' (int " +
                           std::to_string(entity_int) + "): " + st.message());
}

}  // namespace tavrin::metadata_index

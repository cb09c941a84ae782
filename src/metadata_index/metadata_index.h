// The metadata index record: everything one NativeMetadataIndex knows about
// a korvel's entity metadata. Its configuration, the shared handle on the
// LSM engine that stores the (field, value) postings and reverse records,
// the per-field statistics and registry, per-field change counters, the
// shared id mapper, an optional shadow generation, reverse-record
// reservations and counters. The record keeps no file of its own: the
// statistics and the registry travel as JSON text (field_index.h).
//
// Thread safety: none of its own. The binding calls it from the JavaScript
// thread only; the id mapper handle and the engine guard themselves, so an
// engine or mapper shared with other objects may be used through them
// between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/big_int.h"
#include "common/id_space.h"
#include "common/background_task.h"
#include "common/flat_text_map.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "id_mapping/mapper/shared_id_mapper.h"
#include "metadata_index/extract.h"
#include "metadata_index/field_index.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "metadata_index/reverse.h"
#include "metadata_index/uuid_batch.h"

namespace tavrin::metadata_index {

// The configuration, fixed at construction except `unindexed_fields`.
struct MetadataIndexConfig {
  std::vector<std::string> exclude_fields;    // extraction skips them
  std::vector<std::string> indexed_fields;    // when not empty, the only ones
  std::vector<std::string> unindexed_fields;  // skipped with their subpaths
  uint64_t timestamp_precision_ms = 60000;    // bucket width of time values
};

// Reads the configuration JSON: the three lists from arrays (string
// elements in order, others skipped; any other value gives an empty list);
// "timestampPrecisionMs" when an integer token within 0..2^64-1, else 60000;
// a value that is not an object gives every default, other keys are
// ignored. Refused when the text is not JSON: "Invalid config JSON: <the
// reader's description>" (invalid_argument).
Result<MetadataIndexConfig> parse_metadata_index_config(std::string_view json);

// "u32" or "u64" after ASCII lower-casing; anything else is refused with
// `idSpace must be "u32" or "u64", got <the lowered text>`.
Result<IdSpace> parse_index_id_space(std::string_view text);

// The optional commit generation of a write: none when absent; a
// non-negative BigInt of one word gives that word. A negative one or one
// wider than 64 bits is refused with "NativeMetadataIndex: commitGeneration
// must be a non-negative u64 BigInt".
Result<std::optional<uint64_t>> parse_commit_generation(
    const std::optional<BigIntWord>& value);

// A removed entity's int, and its record when the pair budget allowed,
// held for an add of the same UUID in the same commit generation.
struct Reservation {
  std::optional<ReverseRecord> record;
  uint64_t entity_int = 0;
};

// Per field, the value keys the replayed memtable holds additions for, each
// with the number of ints added, in byte order of the value keys.
using ReplayedTail =
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>>;

// The per-generation part of the record: the serving generation has one,
// an open shadow generation a second, complete one with an engine of its
// own.
struct MetadataGeneration {
  FieldSet fields;  // field registry and field-index map
  std::shared_ptr<lsm::LsmEngine> lsm;
  ReplayedTail replayed_tail;
  uint64_t posted_verb_tally = 0;
  bool replayed_tail_captured = false;
  bool posted_verb_tally_seeded = false;
};

// The counters getStats reports beside the statistics.
struct ReservationCounters {
  uint64_t carried_pairs = 0;  // pairs held by the reserved records
  uint64_t ceiling_drops = 0;  // times the map was emptied at its ceiling
  uint64_t record_drops = 0;   // records not kept: pair budget spent
};
// The result of indexing or removing one entity: which field documents the
// JavaScript side holds are stale.
struct DirtySummary {
  std::vector<std::string> dirty_field_indexes;  // in the order first touched
  std::vector<std::string> new_fields;           // in the order created
  bool dirty_field_registry = false;
  // {"dirtyFieldIndexes":[...],"dirtyFieldRegistry":B,"newFields":[...]}
  std::string to_json() const;
  // Adds `field` to dirty_field_indexes unless it is there (constant time:
  // an entity may have many thousands of fields).
  void mark_field_dirty(std::string_view field);

 private:
  FlatTextMap<bool> dirty_seen_;  // the fields of dirty_field_indexes
};

// Bounds of the reverse-record reservations.
struct ReservationLimits {
  // A reservation without a commit generation first empties a map holding
  // this many entries or more.
  uint64_t ceiling = 65536;
  // A record is kept while the carried pairs stay at or below this.
  uint64_t pair_budget = 2250000;
};

struct ReverseIndexCounters {
  bool backfill_complete = false;
  uint64_t eviction_probes = 0;
  uint64_t heals = 0;
  uint64_t fallback_deletes = 0;
};

class MetadataIndex {
 public:
  // Parses the configuration, then the id space (so a bad configuration is
  // reported first); both optional. Errors: those of
  // parse_metadata_index_config and parse_index_id_space.
  static Result<std::unique_ptr<MetadataIndex>> create(
      std::optional<std::string_view> config_json,
      std::optional<std::string_view> id_space);

  // An index with an in-memory engine of its own (bloom sections of 10 bits
  // per element, admission at 0.85 of the budget, the index's id space).
  MetadataIndex(MetadataIndexConfig config, IdSpace id_space);

  // The engine settings of an index's own engine.
  static lsm::LsmEngineConfig own_engine_config(IdSpace id_space);
  MetadataIndex(const MetadataIndex&) = delete;
  MetadataIndex& operator=(const MetadataIndex&) = delete;

  const MetadataIndexConfig& config() const { return config_; }
  IdSpace id_space() const { return id_space_; }
  // "u32" or "u64".
  const char* id_space_text() const;

  // ---- Shared components.

  // The serving engine (never null).
  const std::shared_ptr<lsm::LsmEngine>& lsm() const { return serving_.lsm; }
  // Serves from `engine` (shared with whoever else holds it) in place of the
  // engine before, and resets the posted-verb tally and its seeded flag;
  // statistics, registry, generations, reservations and an open shadow stay
  // as they are. Refused, nothing changed, when its id space differs:
  // "setLsmEngine: IdSpace mismatch — metadata index is U32, engine is U64"
  // (failed_precondition). REQUIRES: engine is not null.
  Status set_lsm_engine(std::shared_ptr<lsm::LsmEngine> engine);
  uint64_t posted_verb_tally() const { return serving_.posted_verb_tally; }
  // Installs `mapper` (shared with its JavaScript object) in place of the
  // one before. Refused, nothing changed, when its id space differs:
  // "setIdMapper: IdSpace mismatch — metadata index is U32, mapper is U64"
  // (failed_precondition). REQUIRES: mapper is not null.
  Status set_id_mapper(std::shared_ptr<id_mapping::BinaryIdMapper> mapper);
  const id_mapping::SharedIdMapper& id_mapper() const { return id_mapper_; }

  // ---- Counters.

  uint64_t current_generation() const { return current_generation_; }
  // Result ints getIdsForFilter has looked up in the mapper; only grows.
  int64_t filter_ids_resolved() const {
    return filter_ids_resolved_.load(std::memory_order_relaxed);
  }
  // Buffers the bulk UUID lookups of large results keep between calls.
  UuidBatchScratch* uuid_scratch() const { return &uuid_scratch_; }
  void add_filter_ids_resolved(int64_t n) {
    filter_ids_resolved_.fetch_add(n, std::memory_order_relaxed);
  }
  // The change counter of `field`, 0 when it has none.
  uint64_t field_generation(std::string_view field) const;
  // Creates the counter of `field` at 0 when it has none.
  void ensure_field_generation(std::string_view field);

  // The getStats JSON (compact, keys in byte order): "entityIdMapperSize",
  // "entityIntReservations" {"carriedPairs","ceilingDrops","pending",
  // "recordDrops"}, "fieldsIndexed" (the field names but "__words__", in
  // byte order), "reverseIndex" {"backfillComplete","evictionProbes",
  // "fallbackDeletes","heals"}, "rotatingLogFlushes" (the process's log
  // syncs), "totalEntries" (value keys over all fields, modulo 2^32).
  std::string stats_json() const;

  // Empties the serving generation's field statistics, registry and
  // replayed tail, the reservations, and resets the posted-verb tally and
  // the carried pairs. Postings, field generations, the current generation,
  // the mapper and the other counters stay. Refused while a shadow
  // generation is open (failed_precondition), nothing changed.
  Status clear();

  // ---- Unindexed fields.

  // The list as a compact JSON array, in list order.
  std::string unindexed_fields_json() const;
  // Replaces the list with a JSON array of strings (order and duplicates
  // kept). Refused, list unchanged: "Invalid unindexed-fields JSON: <the
  // reader's description>"; "setUnindexedFields: expected a JSON array of
  // field addresses"; "setUnindexedFields: every entry must be a string
  // field address" (invalid_argument).
  Status set_unindexed_fields(std::string_view json);
  // {"<field>": the sum of its positive value counts (0 when the field has
  // no statistics), ...} over the distinct unindexed fields, keys in byte
  // order.
  std::string unindexed_legacy_postings_json() const;

  // ---- Field statistics and registry of the serving generation.

  const FieldSet& fields() const { return serving_.fields; }
  // The field's MetadataFieldIndex JSON, or none without statistics.
  std::optional<std::string> save_field_index(std::string_view field) const;
  Status load_field_index(std::string_view field, std::string_view json) {
    return metadata_index::load_field_index(serving_.fields, field, json);
  }
  std::string save_field_registry() const {
    return serving_.fields.registry_json();
  }
  Status load_field_registry(std::string_view json) {
    return metadata_index::load_field_registry(serving_.fields, json);
  }
  // Marks the field multi-valued; a field without statistics is left alone.
  void mark_field_multi_value(std::string_view field);
  // Every field name with statistics ("__words__" included), byte order.
  std::vector<std::string> filter_fields() const {
    return serving_.fields.field_names();
  }
  // The display texts of the field's values; empty without statistics.
  std::vector<std::string> filter_values(std::string_view field) const;

  // ---- Entity writes.

  // The extraction settings of this index (views of its field lists).
  ExtractionSettings extraction_settings() const {
    return {config_.exclude_fields, config_.indexed_fields,
            config_.unindexed_fields};
  }

  // The field addresses `entity_json` would be indexed under (see
  // extract_field_names).
  Result<std::vector<std::string>> field_names_of(
      std::string_view entity_json) const {
    return extract_field_names(extraction_settings(), entity_json);
  }
  // The value texts (kinds dropped, sorted, each once) the entity's reverse
  // record holds for `field`; empty when it holds none for it; none when the
  // UUID is not mapped or the entity has no reverse record. Errors: the
  // mapper's and the reverse read's.
  Result<std::optional<std::vector<std::string>>> entity_field_values(
      std::string_view uuid, std::string_view field) const;

  // Indexes entity `uuid` under `metadata` (JSON text): extracts its pairs,
  // takes its int from the mapper (or a reservation of the same commit
  // generation, or mints one), diffs against its previous pairs (the
  // reservation's record, its reverse record, or a heal walk over every
  // field), writes one delete batch and then one insert batch, and returns
  // the dirty summary. Metadata without an indexable pair returns the empty
  // summary and touches nothing. A pair whose field with its value key does
  // not fit a table key (65535 bytes) is refused before anything changes.
  // Nothing is undone on a later failure (the minted int, statistics and a
  // written delete batch stay). Errors: the extraction's; "entity id lookup
  // failed: ..."; "entity id restore failed for the update round trip:
  // ..."; "entity id allocation failed: ..." ("id mapper not injected"
  // without a mapper); the reverse read's; "lsm delete_batch (phantom
  // eviction): ..."; "lsm insert_batch: ...".
  Result<DirtySummary> index_entity(std::string_view uuid,
                                    std::string_view metadata,
                                    std::optional<uint64_t> generation);
  // index_entity after parse_commit_generation, as JSON.
  Result<std::string> add_to_index(std::string_view uuid,
                                   std::string_view metadata,
                                   const std::optional<BigIntWord>& generation);

  // Takes entity `uuid` out: deletes the given metadata's pairs unprobed
  // (with their legacy untyped forms when the engine may hold them) or the
  // recorded pairs that still hold the entity (or, without any record, what
  // a walk over every known value finds), deletes its reverse record in the
  // same batch, removes its mapping and reserves its int and record for an
  // add in the same commit generation. An unmapped UUID returns the empty
  // summary. Errors: the parse_commit_generation refusal; "entity id lookup
  // failed: ..."; the extraction's; the reverse read's; "lsm delete_batch:
  // ..."; "entity id mapper remove failed: ...".
  Result<std::string> remove_from_index(
      std::string_view uuid, std::optional<std::string_view> metadata,
      const std::optional<BigIntWord>& generation);

  // ---- Reverse-record reservations.

  // Drops every reservation unless they belong to `generation` already.
  void roll_reservation_generation(uint64_t generation);
  // Removes and returns the reservation of `uuid` (exact text), if any.
  std::optional<Reservation> take_reservation(std::string_view uuid);
  // Holds (record, entity_int) under `uuid` for the generation (or, without
  // one, under the entry ceiling); the record is dropped, the int kept, when
  // it would pass the pair budget. Replaces an earlier reservation of the
  // same text. Narrates the ceiling drops and the budget drops at powers of
  // two on stderr. Never fails.
  void reserve_reverse_record(std::string_view uuid, uint64_t entity_int,
                              std::optional<ReverseRecord> record,
                              std::optional<uint64_t> generation);
  size_t reservation_count() const { return reservations_.size(); }
  const ReservationCounters& reservation_counters() const {
    return reservation_counters_;
  }
  // Tests lower the bounds to reach them quickly.
  void set_reservation_limits(ReservationLimits limits) {
    reservation_limits_ = limits;
  }

  const ReverseIndexCounters& reverse_counters() const {
    return reverse_counters_;
  }
  void set_backfill_complete(bool done) {
    reverse_counters_.backfill_complete = done;
  }

  // ---- The id mapper, passed through (all answer empty without a mapper
  // but get_or_assign_int, which fails "id mapper not injected").

  // The UUID text of `entity_int`, or none.
  std::optional<std::string> int_to_uuid(uint64_t entity_int) const {
    return id_mapper_.get_uuid(entity_int);
  }
  // As int_to_uuid, of the BigInt's lowest word. Refused when negative:
  // "intToUuidBig: BigInt must be non-negative".
  Result<std::optional<std::string>> int_to_uuid_big(
      const BigIntWord& entity_int) const;
  // The int of `uuid` (none when unmapped or not a UUID); the store's error.
  Result<std::optional<uint64_t>> uuid_to_int(std::string_view uuid) const {
    return id_mapper_.get_int(uuid);
  }
  // As uuid_to_int for a JavaScript number: an int above 4294967295 is
  // refused with "uuid_to_int: value <int> exceeds u32::MAX — use
  // uuidToIntBig (BigInt) instead", whatever the id space.
  Result<std::optional<uint32_t>> uuid_to_int_u32(std::string_view uuid) const;
  // The UUID texts of the mapped ints, in input order (others left out).
  std::vector<std::string> ints_to_uuids(std::span<const uint64_t> ints) const {
    return id_mapper_.ints_to_uuids(ints);
  }
  // As ints_to_uuids of each lowest word; every element is checked first:
  // "intsToUuidsBig: BigInt must be non-negative".
  Result<std::vector<std::string>> ints_to_uuids_big(
      std::span<const BigIntWord> ints) const;
  // The existing or a newly minted int; the mapper's refusals.
  Result<uint64_t> get_or_assign_int(std::string_view uuid) const {
    return id_mapper_.get_or_assign(uuid);
  }
  // Resolves a page of UUID texts (minting the unmapped ones when `mint`).
  // With `mint`, every text is parsed first and the first that is not a
  // UUID refuses the whole page, nothing minted (counted as refused); a
  // store failure while resolving or minting refuses the call (ints minted
  // before stay). Served pages count one page and their rows.
  Result<MapperGetIntBatchResult> mapper_get_int_batch(
      std::span<const std::string> uuids, bool mint);
  uint64_t id_mapper_size() const { return id_mapper_.size(); }
  const BatchCounters& mapper_batch_counters() const {
    return mapper_batch_counters_;
  }

  // ---- Shadow generation (shadow_generation.cpp, canonical_pages.cpp).
  // A second, complete generation over an engine the caller supplies,
  // filled page by page and by mirrored entity writes, then swapped in
  // whole or aborted. At most one is open.

  bool has_shadow() const { return shadow_.has_value(); }
  // Drops the open shadow generation, if any, taking its engine's logs out
  // of bulk-load mode (a failed sync is ignored: the engine stays usable),
  // and keeps `message` unless an earlier failure is kept already. Never
  // fails.
  void fail_shadow_generation(std::string message);
  const std::optional<std::string>& shadow_failure() const {
    return shadow_failure_;
  }
  // Opens a shadow generation over `engine` (shared with its other holders)
  // and puts the engine's memtable logs into bulk-load mode. Refused,
  // nothing changed: a shadow already open; another id space; an engine
  // whose memtable holds an entry; logs that cannot enter bulk-load mode
  // (failed_precondition, the texts the binding reports). Clears a kept
  // failure once the checks pass. REQUIRES: engine is not null.
  Status begin_shadow_generation(std::shared_ptr<lsm::LsmEngine> engine);
  // Syncs every open log of the shadow engine once (the durability
  // barrier: once it returns, every posting of the build is durable in a
  // persistent engine), then installs the shadow as the serving
  // generation, clears backfill_complete, bumps the field generation of
  // every swapped-in field and the current generation, and returns the new
  // serving generation's statistics JSON. Refused: a failed barrier (the
  // shadow stays open, serving untouched); a kept dual-write failure (taken,
  // so reported once); no open shadow.
  Result<std::string> swap_shadow_generation();
  // Drops the open shadow, taking its engine out of bulk-load mode (a
  // failed sync ignored). Returns whether one was open.
  bool abort_shadow_generation();
  // {"distinctValues","fields","memtableBytes","memtableEntries",
  // "postedVerbs"} of the shadow, or none without one.
  std::optional<std::string> shadow_stats_json() const;
  // The shadow's field registry in order; empty without a shadow.
  std::vector<std::string> shadow_filter_fields() const;
  // Log syncs made so far by the shadow engine's open shard logs; none
  // without a shadow.
  std::optional<uint64_t> shadow_log_barriers() const;
  std::optional<std::string> save_shadow_field_index(
      std::string_view field) const;
  std::optional<std::string> save_shadow_field_registry() const;
  // Mirrors the indexing of `entity_int` with its complete new pairs into
  // the open shadow: evicts the old values of the fields it still has,
  // writes the new pairs and the reverse record, keeps the statistics and
  // the posted-verb tally. Nothing without a shadow or without pairs.
  // Errors: the reverse read's; "shadow lsm delete_batch (dual-write
  // eviction): ..."; "shadow lsm insert_batch (dual-write add): ...".
  Status shadow_upsert_entity(uint64_t entity_int,
                              const ReverseRecord& field_map);
  // Mirrors a removal: deletes the recorded pairs that still hold the int
  // and the whole reverse record. Errors: the reverse read's; "shadow lsm
  // delete_batch (dual-write remove): ...".
  Status shadow_remove_entity(uint64_t entity_int);
  // Applies one canonical page (parallel arrays of ids and entity JSON
  // texts) to the open shadow as one insert batch and returns the page
  // summary JSON. Never evicts; never drops the shadow. Errors: misaligned
  // arrays; a kept dual-write failure (taken); no shadow; the mapper's
  // lookup or mint; the extraction's; the batch's. Rows before a failing
  // one keep their mints and statistics; no record of the page is written.
  Result<std::string> apply_canonical_page_to_shadow(
      std::span<const std::string> ids, std::span<const std::string> records);

  // ---- Replayed tail of the serving generation (replayed_tail.cpp).

  // Records once, per field, the value keys the serving memtable holds
  // additions for and how many ints each adds; returns the field names.
  // Refused after an earlier capture until clear() (failed_precondition).
  Result<std::vector<std::string>> capture_replayed_tail();
  // Adds the field's captured counts to its statistics (created when
  // missing); returns the entries folded (0 without a captured list).
  uint64_t fold_replayed_tail(std::string_view field);
  void clear_replayed_tail_field(std::string_view field);

  // ---- Probes and repairs (probes.cpp, phantoms.cpp).

  // Looks, within fixed bounds (12 fields, 64 values a field, 16 sampled
  // ints), for an entity under two values of a single-valued field; the
  // (field, UUID) of the first one found. Never fails.
  std::optional<std::pair<std::string, std::string>> probe_consistency() const;
  // The probe's suspect as {"field":F,"uuid":U}, or none.
  std::optional<std::string> probe_consistency_suspect_json() const;
  // Evicts the entity from every value of `field` but `current_values` (a
  // JSON array); true when something was evicted. Marks the field
  // multi-valued when the array holds two texts. False for an unmapped
  // UUID. Errors: the mapper's; "repairEntityFieldPhantom: invalid
  // currentValues JSON: ..."; "lsm delete_batch (phantom eviction): ...".
  Result<bool> repair_entity_field_phantom(std::string_view uuid,
                                           std::string_view field,
                                           std::string_view current_values);
  // Writes the reverse record entries of at most `budget` forward values
  // (default 2000, 0 counts as 1), starting after (next_field, next_value),
  // and returns the backfill result JSON; the last call sets
  // backfill_complete. Errors: "reverse backfill scan_field('F'): ...";
  // "reverse backfill insert_batch: ...".
  Result<std::string> backfill_reverse_records_chunk(
      std::optional<std::string_view> next_field,
      std::optional<std::string_view> next_value,
      std::optional<uint32_t> budget);
  bool reverse_backfill_owed() const;
  // Every entity under two or more value buckets of a single-valued field,
  // as a JSON array of {"field","uuid"}; at most `limit` (0: no limit).
  std::string detect_cross_bucket_phantoms(uint32_t limit) const;
  // The given UUID texts whose entity holds no value for `field` by its
  // reverse record (unmapped texts included), in order. Errors: the
  // mapper's; the reverse read's.
  Result<std::vector<std::string>> entities_missing_field(
      std::span<const std::string> uuids, std::string_view field) const;

  // ---- Type statistics and the posted-verb tally (type_stats.cpp).

  // The values of "system.type" by entity count, as a JSON array of
  // {"count","type"}, at most `limit`.
  std::string top_noun_types(uint32_t limit) const;
  // Recomputes the tally from the "verb" postings and marks it seeded.
  uint64_t seed_posted_verb_tally();
  // Installs a sealed tally. Refused, nothing changed, when negative or
  // wider than 64 bits (invalid_argument).
  Status adopt_posted_verb_tally(const BigIntWord& value);
  bool posted_verb_tally_seeded() const {
    return serving_.posted_verb_tally_seeded;
  }

 private:
  friend class MetadataIndexTestPeer;
  struct WriteContext;
  struct PairOrder;

  // The steps of index_entity, in order.
  // The entity's int: its mapping, the int its reservation restores, or a
  // newly assigned one. `existing` says whether it may hold older pairs.
  Result<uint64_t> resolve_entity_int(std::string_view uuid,
                                      std::optional<uint64_t> generation,
                                      bool* existing,
                                      std::optional<Reservation>* reservation);
  // Counts the new pairs (walk order) and queues their forward inserts;
  // registers fields seen for the first time.
  void post_new_pairs(const Extraction& ex,
                      const std::vector<std::string>& keys, WriteContext& ctx,
                      DirtySummary& dirty);
  // Marks a field multi-valued when two of its texts differ beyond kind.
  void mark_multi_value_fields(const Extraction& ex,
                               const std::vector<std::string>& keys,
                               const PairOrder& order, DirtySummary& dirty);
  // Diffs `field_map` with the entity's previous record (its reservation's,
  // the stored one, or one a heal walk discovers) and queues the deletes and
  // kept reverse entries. Returns whether the previous record posted "verb".
  Result<bool> diff_with_previous_record(
      std::optional<Reservation>& reservation, const ReverseRecord& field_map,
      WriteContext& ctx, DirtySummary& dirty);
  void evict_stale_pairs(const lsm::LsmSnapshot& snap, const ReverseRecord& old,
                         const ReverseRecord& field_map, WriteContext& ctx,
                         DirtySummary& dirty);
  bool heal_reverse_record(const lsm::LsmSnapshot& snap,
                           const ReverseRecord& field_map, WriteContext& ctx,
                           DirtySummary& dirty);
  // The delete batch, then the reverse record with the insert batch.
  Status write_entity_batches(const Extraction& ex,
                              const std::vector<std::string>& keys,
                              const PairOrder& order, WriteContext& ctx);

  // Probes the candidate value keys of `field` for `entity_int`; for those
  // whose list holds it, lowers their counts, marks the field dirty, bumps
  // its generation once and queues their forward deletes. Returns them.
  std::vector<std::string> walk_field_values_for_entity(
      const lsm::LsmSnapshot& snapshot, const std::string& field,
      uint64_t entity_int, const std::vector<std::string>& candidates,
      WriteContext& ctx, DirtySummary& dirty);
  // Every (field, value key) of the statistics whose list holds the int.
  std::map<std::string, std::vector<std::string>> discover_entity_memberships(
      const lsm::LsmSnapshot& snapshot, uint64_t entity_int);
  void bump_field_generation(std::string_view field);
  // The dual writes' calls from the entity write paths: a failure drops the
  // shadow with the caller's message.
  void mirror_upsert_into_shadow(std::string_view uuid, uint64_t entity_int,
                                 const ReverseRecord& field_map);
  void mirror_removal_into_shadow(std::string_view uuid, uint64_t entity_int);
  // Waits for a page's statistics count still running. Everything that
  // reads or writes the shadow's field statistics, or ends the shadow,
  // calls it first.
  void settle_shadow_count() const { shadow_count_.reset(); }

  MetadataIndexConfig config_;
  IdSpace id_space_;
  MetadataGeneration serving_;
  id_mapping::SharedIdMapper id_mapper_;
  TextMap<uint64_t> field_generations_;  // only grow

  TextMap<Reservation> reservations_;
  std::optional<uint64_t> reservation_generation_;
  ReservationCounters reservation_counters_;
  ReservationLimits reservation_limits_;

  uint64_t current_generation_ = 0;
  std::atomic<int64_t> filter_ids_resolved_{0};
  mutable UuidBatchScratch uuid_scratch_;
  BatchCounters mapper_batch_counters_;
  ReverseIndexCounters reverse_counters_;

  std::optional<MetadataGeneration> shadow_;
  std::optional<std::string> shadow_failure_;
  // The statistics count of the last page applied to the shadow, left
  // running on a thread of its own when the call returned
  // (canonical_pages.cpp). Declared after shadow_, so that it ends before
  // the shadow does.
  mutable std::optional<BackgroundTask> shadow_count_;
};

}  // namespace tavrin::metadata_index

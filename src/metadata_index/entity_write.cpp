// Indexing and removal of one entity: the two write paths of the index.
#include <bit>
#include <deque>

#include "codecs/json_writer.h"
#include "common/log.h"
#include "common/saturating.h"
#include "durable/uuid_text.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/normalize.h"
#include "metadata_index/pair_keys.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {

using codecs::JsonDocument;

void append_array(std::string* out, const std::vector<std::string>& texts) {
  out->push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out->push_back(',');
    codecs::append_json_string(out, texts[i]);
  }
  out->push_back(']');
}

// Refuses a pair whose reverse entry (field, 0x1F, value key) would not fit
// a table key, before anything is changed or logged.
Status check_key_sizes(const Extraction& ex,
                       const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& field = ex.pairs[i].field;
    const size_t total = field.size() + 1 + keys[i].size();
    if (total <= kMaxIndexKeyBytes) continue;
    // The message quotes at most 64 bytes of the field, moved back off UTF-8 continuation bytes so
    // that no character is split: with a three-byte character at bytes 63 to 65, byte 64 is a
    // continuation, so the cut falls to 63. A field of 64 bytes or fewer is quoted whole.
    size_t cut = std::min<size_t>(field.size(), 64);
    while (cut > 0 && cut < field.size() &&
           (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80)
      --cut;
    return Status::invalid_argument(
        "metadata field " + debug_quoted(field.substr(0, cut)) +
        (cut < field.size() ? "..." : "") + " is too long to index: " +
        std::to_string(field.size()) + " bytes of field address and " +
        std::to_string(keys[i].size()) + " bytes of value key make a " +
        std::to_string(total) + "-byte index entry, above the " +
        std::to_string(kMaxIndexKeyBytes) + "-byte limit of a table key");
  }
  return Status::ok();
}

}  // namespace

void DirtySummary::mark_field_dirty(std::string_view field) {
  if (!dirty_field_indexes.empty() && dirty_field_indexes.back() == field)
    return;
  if (dirty_seen_.try_emplace(field, true).second)
    dirty_field_indexes.emplace_back(field);
}

std::string DirtySummary::to_json() const {
  std::string out = "{\"dirtyFieldIndexes\":";
  append_array(&out, dirty_field_indexes);
  out.append(",\"dirtyFieldRegistry\":");
  out.append(dirty_field_registry ? "true" : "false");
  out.append(",\"newFields\":");
  append_array(&out, new_fields);
  out.push_back('}');
  return out;
}

// The posting records of one call, with storage for the texts they view.
struct MetadataIndex::WriteContext {
  // A deque, since its push_back leaves earlier elements where they are; in a vector, growth would
  // move the strings and leave the views of short ones dangling.
  std::deque<std::string> arena;
  // Records are views, into the arena, reverse_field or texts the caller owns, so all of these
  // must outlive the batch call that takes them.
  std::vector<lsm::PostingRecord> inserts;
  std::vector<lsm::PostingRecord> deletes;
  std::string reverse_field;  // the entity's pseudo-field
  uint64_t entity_int = 0;

  std::string_view keep(std::string text) {
    arena.push_back(std::move(text));
    return arena.back();
  }
  lsm::PostingRecord reverse_entry(std::string_view field,
                                   std::string_view key) {
    return {reverse_field, keep(encode_reverse_value(field, key)), entity_int};
  }
};

void MetadataIndex::bump_field_generation(std::string_view field) {
  auto it = field_generations_.find(field);
  if (it != field_generations_.end()) ++it->second;
}

// Probes the snapshot for each candidate and keeps those whose posting list holds the entity. For
// these it lowers the counts, raises the field's generation once however many values go, and
// queues the posting deletes. Their reverse entries are left to the caller, hence the returned
// list.
std::vector<std::string> MetadataIndex::walk_field_values_for_entity(
    const lsm::LsmSnapshot& snapshot, const std::string& field,
    uint64_t entity_int, const std::vector<std::string>& candidates,
    WriteContext& ctx, DirtySummary& dirty) {
  reverse_counters_.eviction_probes += candidates.size();
  std::vector<std::string> found;
  for (const std::string& key : candidates) {
    auto list = snapshot.read_posting_list(field, key);
    if (list && list->contains(entity_int)) found.push_back(key);
  }
  if (found.empty()) return found;
  if (MetadataFieldIndex* index = serving_.fields.find(field))
    for (const std::string& key : found) index->adjust(key, -1);
  dirty.mark_field_dirty(field);
  bump_field_generation(field);
  const std::string_view f = ctx.keep(field);
  for (const std::string& key : found)
    ctx.deletes.push_back({f, ctx.keep(key), entity_int});
  return found;
}

// The slow way to learn what an entity holds: every registered field is scanned and each posting
// list tested, so the cost grows with the whole index and not with the entity. A field whose scan
// fails is left out.
std::map<std::string, std::vector<std::string>>
MetadataIndex::discover_entity_memberships(const lsm::LsmSnapshot& snapshot,
                                           uint64_t entity_int) {
  std::map<std::string, std::vector<std::string>> heal;
  for (const auto& [field, index] : serving_.fields.indexes) {
    auto scanned = snapshot.scan_field(field);
    if (!scanned) continue;
    reverse_counters_.eviction_probes += scanned->size();
    for (const auto& [value, list] : *scanned)
      if (list.contains(entity_int)) heal[field].push_back(value);
  }
  return heal;
}

// The distinct pairs of one call in (field, key) order, the order of the
// entity's reverse record. Fields come in runs, so each pair gets its field's
// rank among the few distinct fields, and the sort compares ranks before keys.
struct MetadataIndex::PairOrder {
  std::vector<uint32_t> rank;      // per pair: its field's rank
  std::vector<uint32_t> distinct;  // pair numbers, sorted, repeats dropped

  // Pairs (b,x), (a,y), (a,y), (b,w) have the field runs b, a, b, which sort and dedupe to a, b;
  // the ranks are then 1, 0, 0, 1. Sorting the pair numbers by rank and key puts the two (a,y)
  // first, then 3 and 0, and one of the equal two is dropped. Only numbers are kept, so users need
  // the same extraction and keys.
  PairOrder(const Extraction& ex, const std::vector<std::string>& keys)
      : rank(ex.pairs.size()), distinct(ex.pairs.size()) {
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < ex.pairs.size(); ++i)
      if (i == 0 || ex.pairs[i].field != ex.pairs[i - 1].field)
        fields.push_back(ex.pairs[i].field);
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    for (size_t i = 0; i < ex.pairs.size(); ++i)
      rank[i] =
          i > 0 && ex.pairs[i].field == ex.pairs[i - 1].field
              ? rank[i - 1]
              : static_cast<uint32_t>(
                    std::lower_bound(fields.begin(), fields.end(),
                                     std::string_view(ex.pairs[i].field)) -
                    fields.begin());
    for (uint32_t i = 0; i < distinct.size(); ++i) distinct[i] = i;
    std::sort(distinct.begin(), distinct.end(), [&](uint32_t a, uint32_t b) {
      return rank[a] != rank[b] ? rank[a] < rank[b] : keys[a] < keys[b];
    });
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [&](uint32_t a, uint32_t b) {
                                 return rank[a] == rank[b] &&
                                        keys[a] == keys[b];
                               }),
                   distinct.end());
  }
};

// A known UUID gives its int at once. For an unknown one, a reservation such as remove_from_index
// leaves is taken first, and restore binds the UUID to its former int before get_or_assign is
// asked. `existing` is set in both cases, so that index_entity compares with what was posted
// before.
Result<uint64_t> MetadataIndex::resolve_entity_int(
    std::string_view uuid, std::optional<uint64_t> generation, bool* existing,
    std::optional<Reservation>* reservation) {
  auto found = id_mapper_.get_int(uuid);
  if (!found)
    return Status::failed_precondition("entity id lookup failed: " +
                                       found.error().message());
  if (generation) roll_reservation_generation(*generation);
  *existing = found->has_value();
  if (!*existing) {
    *reservation = take_reservation(uuid);
    if (*reservation) {
      *existing = true;
      auto mapper = id_mapper_.mapper();
      auto bytes = durable::parse_uuid_hex(uuid);
      if (mapper && bytes) {
        auto restored = mapper->restore(*bytes, (*reservation)->entity_int);
        if (!restored)
          return Status::failed_precondition(
              "entity id restore failed for the update round trip: " +
              restored.error().message());
      }
    }
  }
  if (found->has_value()) return **found;
  auto assigned = id_mapper_.get_or_assign(uuid);
  if (!assigned)
    return Status::failed_precondition("entity id allocation failed: " +
                                       assigned.error().message());
  return *assigned;
}

// Updates the statistics and queues one posting per pair, repeats included; remove_from_index
// likewise lowers the counts pair by pair when given metadata. The reverse entries are left to
// write_entity_batches.
void MetadataIndex::post_new_pairs(const Extraction& ex,
                                   const std::vector<std::string>& keys,
                                   WriteContext& ctx, DirtySummary& dirty) {
  const uint64_t stamp = unix_millis_now();
  ctx.inserts.reserve(2 * ex.pairs.size());
  std::string_view run_field;
  uint64_t* gen = nullptr;
  MetadataFieldIndex* index = nullptr;
  for (size_t i = 0; i < ex.pairs.size(); ++i) {
    const std::string& f = ex.pairs[i].field;
    const std::string& k = keys[i];
    // The field's counter and index are looked up once per run of equal fields. A field without a
    // counter starts at 0, so a first call with three pairs leaves it at 3.
    if (gen == nullptr || f != run_field) {
      run_field = f;
      gen = &field_generations_.try_emplace(f, 0).first->second;
      index = serving_.fields.find(f);
      if (index == nullptr) {
        register_field(serving_.fields, f);
        index = serving_.fields.find(f);
        dirty.new_fields.push_back(f);
        dirty.dirty_field_registry = true;
      }
      dirty.mark_field_dirty(f);
    }
    index->adjust(k, +1, stamp);
    ++*gen;
    ctx.inserts.push_back({f, k, ctx.entity_int});
  }
}

// Looks for two different texts of a field within this one record. Two distinct keys are not
// enough, since the typed keys of 5 and "5" decode to one text; 5, "5" and 6 do set the flag.
// Comparing with the first text suffices, as texts that all equal it are one text. The flag is
// never cleared here.
void MetadataIndex::mark_multi_value_fields(
    const Extraction& ex, const std::vector<std::string>& keys,
    const PairOrder& order, DirtySummary& dirty) {
  const std::vector<uint32_t>& distinct = order.distinct;
  for (size_t at = 0; at < distinct.size();) {
    const std::string& f = ex.pairs[distinct[at]].field;
    size_t end = at + 1;
    while (end < distinct.size() &&
           order.rank[distinct[end]] == order.rank[distinct[at]])
      ++end;
    if (end - at >= 2) {
      MetadataFieldIndex* index = serving_.fields.find(f);
      if (index != nullptr && !index->multi_value) {
        const std::string_view first = decode_value_key(keys[distinct[at]]).text;
        for (size_t j = at + 1; j < end; ++j)
          if (decode_value_key(keys[distinct[j]]).text != first) {
            index->multi_value = true;
            dirty.mark_field_dirty(f);
            break;
          }
      }
    }
    at = end;
  }
}

// The snapshot predates this call's writes, so a probe shows the old postings and not the pairs
// post_new_pairs has just queued. Probing is needed because the old record can name a posting that
// is already gone, as after a removal, and its count must not be lowered twice.
void MetadataIndex::evict_stale_pairs(const lsm::LsmSnapshot& snap,
                                      const ReverseRecord& old,
                                      const ReverseRecord& field_map,
                                      WriteContext& ctx, DirtySummary& dirty) {
  const uint64_t n = ctx.entity_int;
  // Fields made unindexed since: evict every old pair that holds.
  if (!config_.unindexed_fields.empty())
    for (const auto& [f, set] : old) {
      if (set.empty() || !field_list_matches(config_.unindexed_fields, f))
        continue;
      const std::vector<std::string> all(set.begin(), set.end());
      for (const std::string& k :
           walk_field_values_for_entity(snap, f, n, all, ctx, dirty))
        ctx.deletes.push_back(ctx.reverse_entry(f, k));
    }
  // Changed fields: old values that are not new.
  for (const auto& [f, set] : old) {
    // With old values a, b and new values b, c, only a is gone: b is in both, and c has been
    // queued as an insert. A field missing from the new record is skipped by this loop.
    auto now = field_map.find(f);
    if (now == field_map.end()) continue;
    std::vector<std::string> gone;
    for (const std::string& k : set)
      if (!now->second.count(k)) gone.push_back(k);
    if (gone.empty()) continue;
    for (const std::string& k :
         walk_field_values_for_entity(snap, f, n, gone, ctx, dirty))
      ctx.deletes.push_back(ctx.reverse_entry(f, k));
  }
  // Fields not mentioned: still posted, so kept in the record.
  for (const auto& [f, set] : old) {
    if (field_map.count(f)) continue;
    for (const std::string& k : set) {
      ++reverse_counters_.eviction_probes;
      auto list = snap.read_posting_list(f, k);
      if (list && list->contains(n))
        ctx.inserts.push_back(ctx.reverse_entry(f, k));
    }
  }
}

// Gives an entity without a reverse record a complete one, from the postings the full walk finds.
// Fields in the new record are left to write_entity_batches, which writes all the new pairs'
// entries; the values of other fields get their entries here.
bool MetadataIndex::heal_reverse_record(const lsm::LsmSnapshot& snap,
                                        const ReverseRecord& field_map,
                                        WriteContext& ctx,
                                        DirtySummary& dirty) {
  const uint64_t n = ctx.entity_int;
  const auto heal = discover_entity_memberships(snap, n);
  const bool old_has_verb = heal.count("verb") > 0;
  uint64_t discovered = 0;
  for (const auto& [f, list] : heal) {
    discovered += list.size();
    auto now = field_map.find(f);
    if (now == field_map.end()) {
      for (const std::string& k : list)
        ctx.inserts.push_back(ctx.reverse_entry(f, k));
      continue;
    }
    std::vector<std::string> gone;
    for (const std::string& k : list)
      if (!now->second.count(k)) gone.push_back(k);
    if (!gone.empty())
      walk_field_values_for_entity(snap, f, n, gone, ctx, dirty);
  }
  const uint64_t h = ++reverse_counters_.heals;
  // True for powers of two only, so heals 1, 2, 4 and 8 are logged and 5 to 7 are silent.
  if (std::has_single_bit(h))
    log_line_with_prefix(
        "", "NativeMetadataIndex reverse-index heal #" + std::to_string(h) +
                ": entity int " + std::to_string(n) +
                " predates the reverse index \u2014 walked " +
                std::to_string(serving_.fields.indexes.size()) +
                " field(s) to discover " + std::to_string(discovered) +
                " membership(s); complete reverse record written, this "
                "entity never pays the walk again (next heal narrated at the "
                "next doubling)");
  return old_has_verb;
}

// Compares with the entity's earlier state and tells index_entity whether a verb is already in the
// tally. With no old record and the backfill complete, nothing is queued: the entity is taken to
// have no old pairs.
Result<bool> MetadataIndex::diff_with_previous_record(
    std::optional<Reservation>& reservation, const ReverseRecord& field_map,
    WriteContext& ctx, DirtySummary& dirty) {
  bool old_has_verb = false;
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  std::optional<ReverseRecord> old;
  // The reserved record comes first because the removal has deleted the reverse entries, so a read
  // would find none. old_has_verb stays false on this path: the removal has already lowered the
  // verb tally, say from 5 to 4, and a verb added again must bring it back to 5.
  if (reservation && reservation->record) {
    old = std::move(reservation->record);
  } else {
    auto read = read_reverse_record(*snap, ctx.entity_int);
    if (!read) return read.error();
    old = std::move(*read);
    if (old) old_has_verb = old->count("verb") > 0;
  }
  if (old) {
    evict_stale_pairs(*snap, *old, field_map, ctx, dirty);
  } else if (!reverse_counters_.backfill_complete) {
    // An entity indexed before reverse records existed.
    old_has_verb = heal_reverse_record(*snap, field_map, ctx, dirty);
  }
  return old_has_verb;
}

Status MetadataIndex::write_entity_batches(const Extraction& ex,
                                           const std::vector<std::string>& keys,
                                           const PairOrder& order,
                                           WriteContext& ctx) {
  // The delete batch first, so a value evicted and re-added stays.
  if (!ctx.deletes.empty()) {
    Status st = serving_.lsm->delete_batch(ctx.deletes);
    if (!st.is_ok())
      return st.with_prefix("lsm delete_batch (phantom eviction): ");
  }
  // The complete reverse record, then the insert batch. Its values are
  // written into one buffer, sized first so that the views stay valid.
  size_t reverse_bytes = 0;
  // The sum must match what append_reverse_value writes per pair: field, one separator byte and
  // key. If the buffer outgrew its reserve, it would move and the views already queued would
  // dangle. Field "kind" with a 5-byte key takes 10 bytes, so the next entry starts at offset 10.
  for (uint32_t i : order.distinct)
    reverse_bytes += ex.pairs[i].field.size() + 1 + keys[i].size();
  std::string reverse_values;
  reverse_values.reserve(reverse_bytes);
  for (uint32_t i : order.distinct) {
    const size_t at = reverse_values.size();
    append_reverse_value(&reverse_values, ex.pairs[i].field, keys[i]);
    // Taken right after the append, the view from `at` ends with this entry. It points into a
    // local buffer, so ctx.inserts must not be read once this function has returned.
    ctx.inserts.push_back({ctx.reverse_field,
                           std::string_view(reverse_values).substr(at),
                           ctx.entity_int});
  }
  Status st = serving_.lsm->insert_batch(ctx.inserts);
  if (!st.is_ok())
    return st.with_prefix("lsm insert_batch: ");
  return Status::ok();
}

// Extracts and checks the pairs, settles the int, queues the new postings, compares with the old
// record and writes the batches. The checks that can refuse the metadata run before an int is
// assigned or a statistic touched.
Result<DirtySummary> MetadataIndex::index_entity(
    std::string_view uuid, std::string_view metadata,
    std::optional<uint64_t> generation) {
  auto ex = extract_index_fields(extraction_settings(), metadata);
  if (!ex) return ex.error();
  DirtySummary dirty;
  // A record without pairs changes nothing: no int is assigned, older postings stay, and the
  // summary is empty.
  if (ex->pairs.empty()) return dirty;
  const std::vector<std::string> keys =
      extraction_value_keys(*ex, config_.timestamp_precision_ms);
  TAVRIN_RETURN_IF_ERROR(check_key_sizes(*ex, keys));

  bool existing = false;
  std::optional<Reservation> reservation;
  auto n = resolve_entity_int(uuid, generation, &existing, &reservation);
  if (!n) return n.error();

  WriteContext ctx;
  ctx.reverse_field = reverse_field_name(*n);
  ctx.entity_int = *n;
  post_new_pairs(*ex, keys, ctx, dirty);
  const PairOrder order(*ex, keys);
  bool new_has_verb = false;
  for (uint32_t i : order.distinct)
    new_has_verb |= ex->pairs[i].field == "verb";
  mark_multi_value_fields(*ex, keys, order, dirty);
  // The record as a map, for the diff with an old record and the shadow.
  ReverseRecord field_map;
  // A new entity with no shadow open needs no map, so its strings are not copied; the batches are
  // built from `order` instead.
  if (existing || shadow_)
    for (uint32_t i : order.distinct)
      field_map[ex->pairs[i].field].insert(keys[i]);

  bool old_has_verb = false;
  if (existing) {
    auto diffed = diff_with_previous_record(reservation, field_map, ctx, dirty);
    if (!diffed) return diffed.error();
    old_has_verb = *diffed;
  }
  TAVRIN_RETURN_IF_ERROR(write_entity_batches(*ex, keys, order, ctx));

  // The tally counts entities and not pairs: a record with two verbs adds 1, and an update of an
  // entity that already had one adds nothing. It is raised only after the batches are written.
  if (new_has_verb && !old_has_verb)
    serving_.posted_verb_tally = saturating_add(serving_.posted_verb_tally, 1);
  if (shadow_) mirror_upsert_into_shadow(uuid, *n, field_map);
  ++current_generation_;
  return dirty;
}

Result<std::string> MetadataIndex::add_to_index(
    std::string_view uuid, std::string_view metadata,
    const std::optional<BigIntWord>& generation) {
  auto g = parse_commit_generation(generation);
  if (!g) return g.error();
  auto dirty = index_entity(uuid, metadata, *g);
  if (!dirty) return dirty.error();
  return dirty->to_json();
}

// Given metadata, this deletes those pairs' postings without probing; without, it goes by the
// reverse record, or by a walk over the known values, and deletes the postings the snapshot shows.
// Both routes then write one delete batch, unmap the UUID and reserve its int and record for
// resolve_entity_int, in case the UUID is indexed again.
Result<std::string> MetadataIndex::remove_from_index(
    std::string_view uuid, std::optional<std::string_view> metadata,
    const std::optional<BigIntWord>& generation) {
  auto g = parse_commit_generation(generation);
  if (!g) return g.error();
  DirtySummary dirty;
  auto found = id_mapper_.get_int(uuid);
  if (!found)
    return Status::failed_precondition("entity id lookup failed: " +
                                       found.error().message());
  // An unknown UUID is not an error: the summary comes back empty, with nothing reserved and the
  // generation unchanged.
  if (!found->has_value()) return dirty.to_json();
  const uint64_t n = **found;

  WriteContext ctx;
  ctx.reverse_field = reverse_field_name(n);
  ctx.entity_int = n;
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  bool has_verb = false;
  std::optional<ReverseRecord> to_reserve;

  // Declared outside the branch because the deletes queued below view these texts until
  // delete_batch has run.
  std::optional<Extraction> ex;
  std::vector<std::string> keys;
  if (metadata) {
    // The given pairs, unprobed; unindexed fields count too, so that pairs
    // indexed before a field was made unindexed go as well.
    ExtractionSettings settings = extraction_settings();
    settings.unindexed_fields = {};
    auto extracted = extract_index_fields(settings, *metadata);
    if (!extracted) return extracted.error();
    ex.emplace(std::move(*extracted));
    keys = extraction_value_keys(*ex, config_.timestamp_precision_ms);
    TAVRIN_RETURN_IF_ERROR(check_key_sizes(*ex, keys));
    const bool untyped = snap->may_hold_untyped_keys();
    for (size_t i = 0; i < ex->pairs.size(); ++i) {
      const std::string& f = ex->pairs[i].field;
      const std::string& k = keys[i];
      if (f == "verb") has_verb = true;
      if (MetadataFieldIndex* index = serving_.fields.find(f)) {
        index->adjust(k, -1);
        dirty.mark_field_dirty(f);
      }
      bump_field_generation(f);
      ctx.deletes.push_back({f, k, n});
      const std::string_view text = decode_value_key(k).text;
      // Where keys without a type prefix may be stored, the bare text is deleted too. The size
      // test holds only if a prefix was stripped; without it, a key that has none would be queued
      // twice.
      if (untyped && text.size() < k.size())
        ctx.deletes.push_back({f, text, n});
    }
    auto read = read_reverse_record(*snap, n);
    if (!read) return read.error();
    if (*read) {
      has_verb = (*read)->count("verb") > 0;
      for (const auto& [f, set] : **read)
        for (const std::string& k : set)
          ctx.deletes.push_back(ctx.reverse_entry(f, k));
    }
    // All the record's reverse entries were queued above, but postings only for the given pairs.
    // The reserved record therefore tells a later index_entity which other pairs may still be
    // posted. If no record was found, this stays unset, and that call does its own read.
    to_reserve = std::move(*read);
  } else {
    auto read = read_reverse_record(*snap, n);
    if (!read) return read.error();
    if (*read) {
      has_verb = (*read)->count("verb") > 0;
      for (const auto& [f, set] : **read)
        for (const std::string& k : set) {
          ++reverse_counters_.eviction_probes;
          auto list = snap->read_posting_list(f, k);
          if (list && list->contains(n)) {
            if (MetadataFieldIndex* index = serving_.fields.find(f)) {
              index->adjust(k, -1);
              dirty.mark_field_dirty(f);
            }
            bump_field_generation(f);
            // Copied into the arena, as `read` ends with this branch, before the batch is written.
            ctx.deletes.push_back({ctx.keep(f), ctx.keep(k), n});
          }
          ctx.deletes.push_back(ctx.reverse_entry(f, k));
        }
      to_reserve = std::move(*read);
    } else if (reverse_counters_.backfill_complete) {
      // An empty record differs from none: it tells diff_with_previous_record that there are no
      // old pairs, so it neither reads nor heals.
      to_reserve = ReverseRecord();
    } else {
      // Fallback walk over every known value of every field.
      std::vector<std::pair<std::string, std::string>> listed;
      uint64_t fields = 0;
      for (const auto& [f, index] : serving_.fields.indexes) {
        ++fields;
        // The pairs are copied out first, because adjust below changes the counts that this loop
        // walks.
        for (const auto& [k, count] : index.values) listed.emplace_back(f, k);
      }
      for (const auto& [f, k] : listed) {
        ++reverse_counters_.eviction_probes;
        auto list = snap->read_posting_list(f, k);
        if (!list || !list->contains(n)) continue;
        if (f == "verb") has_verb = true;
        if (MetadataFieldIndex* index = serving_.fields.find(f)) {
          index->adjust(k, -1);
          dirty.mark_field_dirty(f);
        }
        bump_field_generation(f);
        ctx.deletes.push_back({ctx.keep(f), ctx.keep(k), n});
      }
      const uint64_t fb = ++reverse_counters_.fallback_deletes;
      if (std::has_single_bit(fb))
        log_line_with_prefix(
            "", "NativeMetadataIndex reverse-index delete fallback #" +
                    std::to_string(fb) + ": entity int " + std::to_string(n) +
                    " has no reverse record (predates the reverse index) "
                    "\u2014 walked " +
                    std::to_string(fields) + " field(s) / " +
                    std::to_string(listed.size()) + " value(s) to tombstone " +
                    std::to_string(ctx.deletes.size()) +
                    " posting(s) (next fallback narrated at the next "
                    "doubling)");
      to_reserve = ReverseRecord();
    }
  }
  snap.reset();
  if (!ctx.deletes.empty()) {
    Status st = serving_.lsm->delete_batch(ctx.deletes);
    if (!st.is_ok()) return st.with_prefix("lsm delete_batch: ");
  }

  // Unmapping comes after the postings: if delete_batch fails, the UUID still has its int. A UUID
  // that does not parse skips this step.
  if (auto mapper = id_mapper_.mapper()) {
    if (auto bytes = durable::parse_uuid_hex(uuid)) {
      auto removed = mapper->remove(*bytes);
      if (!removed)
        return Status::failed_precondition("entity id mapper remove failed: " +
                                           removed.error().message());
    }
  }
  reserve_reverse_record(uuid, n, std::move(to_reserve), *g);
  // The test for 0 keeps the unsigned tally from wrapping.
  if (has_verb && serving_.posted_verb_tally > 0) --serving_.posted_verb_tally;
  if (shadow_) mirror_removal_into_shadow(uuid, n);
  ++current_generation_;
  return dirty.to_json();
}

}  // namespace tavrin::metadata_index

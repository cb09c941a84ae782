// The read path: snapshot expiry, point reads, field scans and the fold of a
// key's deltas by epoch.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>

#include "codecs/roaring_portable.h"
#include "common/coding.h"
#include "common/fatal.h"
#include "durable/bloom_filter.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "metadata_index/lsm/table_format.h"

namespace tavrin::metadata_index::lsm {
namespace {

// Up to this many ints, a table's list in a union is read as ints and added
// in one bulk insert; above it, a list is built and merged as a whole.
constexpr uint64_t kPlainIntsLimit = 4096;
// A point read builds its one list from plain ints only when each table's
// list is this small: adding ints one by one costs more per int than
// reading a table's list whole, and pays off only by skipping a list and
// a merge per table (measured: ~50 ints a table faster, ~500 slower).
constexpr uint64_t kPointPlainIntsLimit = 128;
// A union of this many values or more finds a table's key among them by a
// hashed probe rather than a gallop.
constexpr size_t kValuePlacesFrom = 64;

void fold_into(PostingList& result, const EpochDelta& delta) {
  if (delta.additions.list) {
    auto st = result.union_assign(*delta.additions.list);
    if (!st.is_ok())
      fatal("merge_entries_by_epoch: variant mismatch on additions: " +
            st.error().debug_string());
  } else {
    // Inline ints were checked against the id space when written.
    for (uint64_t id : delta.additions.ints) (void)result.add(id);
  }
  if (delta.deletions.list) {
    auto st = result.difference_assign(*delta.deletions.list);
    if (!st.is_ok())
      fatal("merge_entries_by_epoch: variant mismatch on deletions: " +
            st.error().debug_string());
  } else {
    for (uint64_t id : delta.deletions.ints) result.remove(id);
  }
}

EpochDelta delta_of(const LsmEntry& entry) {
  return {entry.additions, entry.deletions, entry.epoch};
}
EpochDelta delta_of(const MaterializedEntry& entry) {
  return {&entry.additions, &entry.deletions, entry.epoch};
}

// A table's entry of a key; `value` and `table` place it in a union's
// values and the snapshot's tables.
struct TableHit {
  const LsmSstableReader* reader;
  LsmDirectoryEntry entry;
  KeyBytes key;
  uint32_t value = 0;
  uint32_t table = 0;
};

// Appends the entry of (field, value) in each table that holds it to
// `out`, in table order.
std::optional<LsmSnapshotError> find_table_hits(const ReaderList& tables,
                                                std::string_view field,
                                                std::string_view value,
                                                std::vector<TableHit>* out) {
  std::optional<durable::BloomHashes> hashes;
  for (const auto& reader : tables) {
    if (!reader->key_range_may_hold(field, value)) continue;
    if (!hashes) hashes = durable::bloom_hashes_field_value(field, value);
    auto hit =
        reader->find_entry(field, value, "read_posting_list", &*hashes);
    if (!hit) return LsmSnapshotError::other(hit.error().message());
    if (*hit) out->push_back({reader.get(), (*hit)->entry, (*hit)->key});
  }
  return std::nullopt;
}

// When each of a key's table entries is small and without deletions (and
// no memtable holds the key), the fold by epoch is the union of their
// additions: appends them to `ints`, read straight from the tables' bytes,
// and returns true (each entry of at most `limit` ints). Otherwise false,
// with `ints` as it was.
bool append_plain_hits(std::span<const TableHit> hits, uint64_t limit,
                       std::vector<uint64_t>* ints) {
  const size_t mark = ints->size();
  for (const TableHit& hit : hits)
    if (!hit.reader->append_plain_additions(hit.entry, limit, ints)) {
      ints->resize(mark);
      return false;
    }
  return true;
}

// The index of each of a union's values by one hashed probe (open
// addressing, the values' indexes + 1 in the slots): a table walk finds
// each of its keys' value here instead of comparing the key with the value
// it seeks and galloping through the values, each gallop a dozen text
// compares.
class ValuePlaces {
 public:
  explicit ValuePlaces(std::span<const std::string_view> values)
      : values_(values) {
    size_t slots = 16;
    while (slots < 2 * values.size()) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, 0);
    for (size_t v = 0; v < values.size(); ++v) {
      size_t at = hash(values[v]) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(v + 1);
    }
  }
  // The index of `value` among the values, or nullopt.
  std::optional<size_t> find(std::string_view value) const {
    for (size_t at = hash(value) & mask_; slots_[at] != 0;
         at = (at + 1) & mask_)
      if (same_text(values_[slots_[at] - 1], value)) return slots_[at] - 1;
    return std::nullopt;
  }

 private:
  // Every byte counts, eight at a time.
  static uint64_t hash(std::string_view text) {
    uint64_t h = text.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      h = (h ^ load_u64(text.data() + i)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    }
    if (i < text.size()) {
      // The last eight bytes when there are as many; else the few there are.
      uint64_t tail = 0;
      if (text.size() >= 8)
        tail = load_u64(text.data() + text.size() - 8);
      else
        std::memcpy(&tail, text.data() + i, text.size() - i);
      h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    }
    return h ^ (h >> 32);
  }
  // Texts of up to sixteen bytes compared in two words, without a call.
  static bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() < 8 || a.size() > 16) return a == b;
    const size_t last = a.size() - 8;
    return load_u64(a.data()) == load_u64(b.data()) &&
           load_u64(a.data() + last) == load_u64(b.data() + last);
  }

  std::span<const std::string_view> values_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// Materialises the hits into `found` and their deltas into `deltas`.
// REQUIRES: `found` has capacity for every hit, so that the deltas'
// pointers into it stay valid.
std::optional<LsmSnapshotError> materialize_hits(
    std::span<const TableHit> hits, std::vector<MaterializedEntry>* found,
    std::vector<EpochDelta>* deltas) {
  for (const TableHit& hit : hits) {
    auto m = hit.reader->materialize_entry(hit.entry, hit.key.field,
                                           hit.key.value);
    if (!m) return LsmSnapshotError::other(m.error().message());
    found->push_back(std::move(*m));
    deltas->push_back(delta_of(found->back()));
  }
  return std::nullopt;
}

}  // namespace

PostingList merge_entries_by_epoch(std::span<const EpochDelta> deltas,
                                   IdSpace space) {
  PostingList result(space);
  if (deltas.size() == 1) {
    fold_into(result, deltas[0]);
    return result;
  }
  // Sort indexes, not entries: equal epochs keep the order given.
  std::vector<uint32_t> order(deltas.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return deltas[a].epoch < deltas[b].epoch;
  });
  for (uint32_t i : order) fold_into(result, deltas[i]);
  return result;
}

Status LsmSnapshotError::to_engine_status() const {
  if (expired())
    return Status::failed_precondition(
        "LsmEngine.read: snapshot expired (older than 30s — re-acquire)");
  return Status::corruption("LsmEngine.read: " + detail());
}

bool LsmSnapshot::is_expired() const {
  const WallTime now = clock_->wall();
  if (now < created_) return false;  // the clock was set back
  int64_t seconds = now.seconds - created_.seconds;
  int64_t nanos = static_cast<int64_t>(now.nanoseconds) - created_.nanoseconds;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return seconds > kLifetimeSeconds ||
         (seconds == kLifetimeSeconds && nanos > 0);
}

std::optional<LsmSnapshotError> LsmSnapshot::check_expired() const {
  if (is_expired()) return LsmSnapshotError::expired_error();
  return std::nullopt;
}

template <class F>
void LsmSnapshot::for_each_shard_map(size_t shard, F&& f) const {
  if (const auto& map = memtable_[shard]) f(*map);
  for (const auto& frozen : frozen_)
    if (const auto& map = frozen->maps[shard]) f(*map);
}

Result<PostingList, LsmSnapshotError> LsmSnapshot::read_posting_list(
    std::string_view field, std::string_view value) const {
  if (auto expired = check_expired()) return *expired;
  const size_t shard = memtable_shard_of(field);
  std::vector<EpochDelta> deltas;
  deltas.reserve(2 + frozen_.size() + tables_->size());
  for_each_shard_map(shard, [&](const ShardMap& map) {
    if (const LsmEntry* entry = map.find(field, value))
      deltas.push_back(delta_of(*entry));
  });
  std::vector<TableHit> hits;
  hits.reserve(tables_->size());
  if (auto failed = find_table_hits(*tables_, field, value, &hits))
    return *failed;
  if (deltas.empty() && !hits.empty()) {
    std::vector<uint64_t> ints;
    if (append_plain_hits(hits, kPointPlainIntsLimit, &ints)) {
      PostingList out(space_);
      // Inline ints were checked against the id space when written.
      (void)out.add_many(ints);
      return out;
    }
  }
  // Table hits live here; reserved so that the deltas' pointers stay valid.
  std::vector<MaterializedEntry> found;
  found.reserve(hits.size());
  if (auto failed = materialize_hits(hits, &found, &deltas)) return *failed;
  return merge_entries_by_epoch(deltas, space_);
}

Result<std::optional<LsmSnapshot::KeyCount>, LsmSnapshotError>
LsmSnapshot::count_posting_list(std::string_view field,
                                std::string_view value) const {
  using Out = std::optional<KeyCount>;
  if (auto expired = check_expired()) return *expired;
  if (space_ != IdSpace::kU32) return Out();
  bool in_memtables = false;
  for_each_shard_map(memtable_shard_of(field), [&](const ShardMap& map) {
    in_memtables = in_memtables || map.find(field, value) != nullptr;
  });
  if (in_memtables) return Out();
  // Reused: a count allocates nothing per table.
  thread_local std::vector<TableHit> hits;
  hits.clear();
  if (auto failed = find_table_hits(*tables_, field, value, &hits))
    return *failed;
  // Without deletions the fold by epoch is the union of the additions.
  codecs::UnionCount32 count;
  for (const TableHit& hit : hits) {
    auto additions = hit.reader->plain_additions(hit.entry);
    if (!additions || !count.add(*additions).is_ok()) return Out();
  }
  KeyCount out;
  out.members = count.cardinality();
  if (auto greatest = count.maximum()) out.maximum = *greatest;
  return Out(out);
}

Result<PostingList, LsmSnapshotError> LsmSnapshot::read_union(
    std::string_view field, std::span<const std::string_view> values) const {
  if (auto expired = check_expired()) return *expired;
  if (values.empty()) return PostingList(space_);
  // The field's table in each memtable map, found once; each value is then
  // one hashed lookup per table.
  const size_t shard = memtable_shard_of(field);
  std::vector<const ShardMap::FieldTable*> field_tables;
  field_tables.reserve(1 + frozen_.size());
  for_each_shard_map(shard, [&](const ShardMap& map) {
    if (const ShardMap::FieldTable* table = map.field(field))
      field_tables.push_back(table);
  });

  // Each table is walked once in step with the values (both ascending):
  // where the table's key is below the value sought, the table gallops
  // forward; where the value is below the table's key, the values do. A
  // value a table lacks then costs a compare of texts in memory rather than
  // reads of the table's directory, which matters once there are many
  // tables and few of them hold each value. A table is verified before its
  // first read, as a point read does, and only when a value lies within its
  // key range.
  std::vector<TableHit> table_hits;
  table_hits.reserve(values.size());
  // Worth building only for values enough to gallop far through.
  std::optional<ValuePlaces> places;
  if (values.size() >= kValuePlacesFrom) places.emplace(values);
  // The first value from `from` on that is not below `value`: a gallop,
  // then a binary search.
  const auto value_at_or_after = [&](size_t from, std::string_view value) {
    size_t lo = from, hi = from, step = 1;
    while (hi < values.size() && values[hi] < value) {
      lo = hi + 1;
      hi = values.size() - hi > step ? hi + step : values.size();
      step *= 2;
    }
    return static_cast<size_t>(
        std::lower_bound(values.begin() + lo, values.begin() + hi, value) -
        values.begin());
  };
  // A value no memtable holds, whose every table entry has no deletions
  // and few ints, is the union of those ints: they are gathered into
  // `inline_ints` as the walk finds them (`gathered` says where each came
  // from), with no record of the hit and no fold by epoch. Any other value
  // is `folded`: its hits are kept whole and folded value by value below,
  // and whatever it had gathered is taken back out.
  std::vector<uint64_t> inline_ints;
  std::vector<uint8_t> folded(values.size(), 0);
  bool any_folded = false;
  if (!field_tables.empty()) {
    for (size_t v = 0; v < values.size(); ++v)
      for (const ShardMap::FieldTable* table : field_tables)
        if (table->find(values[v]) != table->end()) {
          folded[v] = 1;
          any_folded = true;
          break;
        }
  }
  struct Gathered {
    uint32_t value;
    uint32_t table;
    uint64_t entry;  // index in the table's directory
    size_t begin, end;  // its ints in inline_ints
  };
  std::vector<Gathered> gathered;
  const auto take_hit = [&](const LsmSstableReader& reader, uint32_t t,
                            uint64_t i, const KeyBytes& key,
                            size_t v) -> std::optional<LsmSnapshotError> {
    auto entry = reader.read_directory_entry_at(i);
    if (!entry) return LsmSnapshotError::other(entry.error().message());
    const size_t mark = inline_ints.size();
    if (!folded[v] &&
        reader.append_plain_additions(*entry, kPlainIntsLimit, &inline_ints)) {
      gathered.push_back(
          {static_cast<uint32_t>(v), t, i, mark, inline_ints.size()});
      return std::nullopt;
    }
    inline_ints.resize(mark);  // a refused list leaves nothing behind
    folded[v] = 1;
    any_folded = true;
    table_hits.push_back({&reader, *entry, key, static_cast<uint32_t>(v), t});
    return std::nullopt;
  };
  for (uint32_t t = 0; t < tables_->size(); ++t) {
    const LsmSstableReader& reader = *(*tables_)[t];
    size_t v = 0;
    if (const auto& range = reader.key_range()) {
      const int side = field.compare(range->min_field);
      v = side > 0   ? 0
          : side < 0 ? values.size()
                     : value_at_or_after(0, range->min_value);
      if (v == values.size() || !range->may_hold(field, values[v])) continue;
    }
    Status st = reader.verify_body("read_posting_list");
    if (!st.is_ok()) return LsmSnapshotError::other(st.message());
    const uint64_t count = reader.header().entry_count;
    auto at = reader.lower_bound_from(field, values[v], 0);
    if (!at) return LsmSnapshotError::other(at.error().message());
    for (uint64_t i = *at; i < count && v < values.size();) {
      auto key = reader.key_at(i);
      if (!key) return LsmSnapshotError::other(key.error().message());
      if (key->field != field) break;  // past the field's keys
      if (places) {
        // One probe tells whether the key is sought; a key that is not
        // lies below the next value that is, found by a gallop.
        if (auto at = places->find(key->value)) {
          if (auto failed = take_hit(reader, t, i, *key, *at)) return *failed;
          ++i;
          v = *at + 1;
          continue;
        }
        v = value_at_or_after(v, key->value);
        if (v == values.size()) break;
        auto next = reader.lower_bound_from(field, values[v], i + 1);
        if (!next) return LsmSnapshotError::other(next.error().message());
        i = *next;
        continue;
      }
      const int order = key->value.compare(values[v]);
      if (order == 0) {
        if (auto failed = take_hit(reader, t, i, *key, v)) return *failed;
        ++i;
        ++v;
      } else if (order < 0) {
        auto next = reader.lower_bound_from(field, values[v], i + 1);
        if (!next) return LsmSnapshotError::other(next.error().message());
        i = *next;
      } else {
        v = value_at_or_after(v + 1, key->value);
      }
    }
  }
  if (!any_folded) {
    PostingList out(space_);
    // Inline ints were checked against the id space when written.
    (void)out.add_many(inline_ints);
    return out;
  }
  // A folded value's gathered hits rejoin its other hits, and their ints
  // leave inline_ints.
  {
    size_t kept = 0;
    for (const Gathered& g : gathered) {
      if (!folded[g.value]) {
        std::copy(inline_ints.begin() + g.begin, inline_ints.begin() + g.end,
                  inline_ints.begin() + kept);
        kept += g.end - g.begin;
        continue;
      }
      const LsmSstableReader& reader = *(*tables_)[g.table];
      auto entry = reader.read_directory_entry_at(g.entry);
      if (!entry) return LsmSnapshotError::other(entry.error().message());
      auto key = reader.key_bytes(*entry);
      if (!key) return LsmSnapshotError::other(key.error().message());
      table_hits.push_back({&reader, *entry, *key, g.value, g.table});
    }
    inline_ints.resize(kept);
  }
  // By value, tables in their order within each value.
  std::sort(table_hits.begin(), table_hits.end(),
            [](const TableHit& a, const TableHit& b) {
              return a.value != b.value ? a.value < b.value
                                        : a.table < b.table;
            });
  size_t next_hit = 0;

  std::vector<EpochDelta> deltas;
  std::vector<MaterializedEntry> found;
  found.reserve(tables_->size());
  // Lists are united lazily and inline ints gathered, then added at once:
  // one repair and one bulk insert instead of a merge per key.
  PostingListUnion lists(space_);
  // Memtable lists taken as they are, united together at the end (side by
  // side).
  std::vector<const PostingList*> held;
  for (size_t v = 0; v < values.size(); ++v) {
    if (!folded[v]) continue;
    const std::string_view value = values[v];
    deltas.clear();
    found.clear();
    const size_t first_hit = next_hit;
    while (next_hit < table_hits.size() && table_hits[next_hit].value == v)
      ++next_hit;
    const auto hits = std::span<const TableHit>(table_hits).subspan(
        first_hit, next_hit - first_hit);
    for (const ShardMap::FieldTable* table : field_tables) {
      auto it = table->find(value);
      if (it != table->end()) deltas.push_back(delta_of(it->second));
    }
    // Here some hit would not gather, or a memtable holds the value: each
    // hit is read whole.
    if (auto failed = materialize_hits(hits, &found, &deltas)) return *failed;
    if (deltas.empty()) continue;
    // One delta without deletions is its additions: unite them in place.
    const EpochDelta& only = deltas[0];
    const bool no_deletions = only.deletions.list
                                  ? only.deletions.list->is_empty()
                                  : only.deletions.ints.empty();
    if (deltas.size() == 1 && no_deletions && !only.additions.list) {
      inline_ints.insert(inline_ints.end(), only.additions.ints.begin(),
                         only.additions.ints.end());
      continue;
    }
    // A memtable's list lives as long as the snapshot; a table's lives in
    // `found` only until the next value.
    if (deltas.size() == 1 && no_deletions && found.empty()) {
      held.push_back(only.additions.list);
      continue;
    }
    auto st = deltas.size() == 1 && no_deletions
                  ? lists.add(*only.additions.list)
                  : lists.add(merge_entries_by_epoch(deltas, space_));
    if (!st.is_ok())
      fatal("read_union: variant mismatch: " + st.error().debug_string());
  }
  if (auto st = lists.add_all(held); !st.is_ok())
    fatal("read_union: variant mismatch: " + st.error().debug_string());
  PostingList out = lists.take();
  // Inline ints were checked against the id space when written.
  (void)out.add_many(inline_ints);
  return out;
}

Result<ValuePostings, LsmSnapshotError> LsmSnapshot::scan_field(
    std::string_view field) const {
  if (auto expired = check_expired()) return *expired;
  const size_t shard = memtable_shard_of(field);
  std::map<std::string, std::vector<EpochDelta>, std::less<>> by_value;
  for_each_shard_map(shard, [&](const ShardMap& map) {
    const ShardMap::FieldTable* table = map.field(field);
    if (table == nullptr) return;
    for (const auto& [value, entry] : *table) {
      auto slot = by_value.find(value);
      if (slot == by_value.end())
        slot = by_value.emplace(value, std::vector<EpochDelta>{}).first;
      slot->second.push_back(delta_of(entry));
    }
  });

  std::deque<MaterializedEntry> found;  // stable addresses
  for (const auto& reader : *tables_) {
    if (const auto& range = reader->key_range()) {
      // Keys of the field lie in the table's range only when the field lies
      // between the range's fields (table order).
      if (field < std::string_view(range->min_field) ||
          field > std::string_view(range->max_field))
        continue;
    }
    if (auto st = reader->verify_body("scan_field"); !st.is_ok())
      return LsmSnapshotError::other(st.message());
    const uint64_t count = reader->header().entry_count;
    uint64_t low = 0, high = count;
    while (low < high) {
      const uint64_t mid = low + (high - low) / 2;
      auto entry = reader->read_directory_entry_at(mid);
      if (!entry) return LsmSnapshotError::other(entry.error().message());
      auto key = reader->key_bytes(*entry);
      if (!key) return LsmSnapshotError::other(key.error().message());
      if (key->field < field)
        low = mid + 1;
      else
        high = mid;
    }
    for (uint64_t i = low; i < count; ++i) {
      auto entry = reader->read_directory_entry_at(i);
      if (!entry) return LsmSnapshotError::other(entry.error().message());
      auto key = reader->key_bytes(*entry);
      if (!key) return LsmSnapshotError::other(key.error().message());
      if (key->field != field) break;
      auto m = reader->materialize_entry(*entry, key->field, key->value);
      if (!m) return LsmSnapshotError::other(m.error().message());
      found.push_back(std::move(*m));
      auto slot = by_value.find(found.back().value);
      if (slot == by_value.end())
        slot = by_value.emplace(found.back().value, std::vector<EpochDelta>{})
                   .first;
      slot->second.push_back(delta_of(found.back()));
    }
  }

  ValuePostings out;
  out.reserve(by_value.size());
  for (auto& [value, deltas] : by_value) {
    PostingList merged = merge_entries_by_epoch(deltas, space_);
    if (!merged.is_empty()) out.emplace_back(value, std::move(merged));
  }
  return out;
}

}  // namespace tavrin::metadata_index::lsm

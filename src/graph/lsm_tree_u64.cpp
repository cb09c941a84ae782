/*
 * Keeps sets of values under u64 keys: inserts land in a memtable, a flush turns that into a
 * level-0 table, and a compaction merges one level into a single table on the next. Point reads
 * take candidate tables from a slot directory and probe them in prefetched stages; scans and the
 * general compaction path share one heap merge. levels_ owns the tables, while slot_tables_,
 * unslotted_ and the directory only refer to them, so a change of levels_ comes with an index
 * update. Flush and compaction write the image before changing the tree, so a failure leaves it as
 * it was.
 */
#include "graph/lsm_tree_u64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <queue>
#include <span>
#include <utility>

#include "common/large_allocator.h"
#include "common/log.h"
#include "graph/sstable_u64_torn.h"

namespace tavrin::graph {

// last_compaction_ starts at the construction time, so a tree that has not compacted reports that
// until a compaction or set_manifest_state() replaces it.
template <class V>
LSMTreeCoreU64<V>::LSMTreeCoreU64(durable::FileSystem& fs,
                                  uint64_t mem_table_threshold,
                                  uint32_t max_sstables_per_level)
    : fs_(fs),
      mem_table_threshold_(mem_table_threshold),
      last_compaction_(wall_clock_ms()),
      max_sstables_per_level_(max_sstables_per_level) {}

// Only the memtable decides whether the value is new; the tables are not consulted. A value
// already flushed can therefore be counted again in total_relationships_.
template <class V>
bool LSMTreeCoreU64<V>::insert(uint64_t key, const V& value) {
  if (memtable_.insert(key, value)) {
    ++content_version_;
    ++memtable_count_;
    ++total_relationships_;
  }
  return memtable_count_ >= mem_table_threshold_;
}

namespace {

// Sorts `out`, made of runs that start at `starts` (ascending), and drops
// repeats. Runs each ascending already (as a table's list usually is) are
// merged in linear passes; otherwise the whole is sorted.
template <class V>
void sort_unique_runs(std::vector<V>* out, std::span<const size_t> starts) {
  // A run ends where the next one starts, and the last ends with `out`. With starts {0, 3, 5} and
  // 9 values the runs are [0, 3), [3, 5) and [5, 9).
  auto run_end = [&](size_t r) {
    return r + 1 < starts.size() ? starts[r + 1] : out->size();
  };
  const auto at = [&](size_t i) {
    return out->begin() + static_cast<ptrdiff_t>(i);
  };
  // The merge passes need each run ascending on its own; one unsorted run sends the whole vector
  // to std::sort.
  bool runs_sorted = true;
  for (size_t r = 0; r < starts.size() && runs_sorted; ++r)
    runs_sorted = std::is_sorted(at(starts[r]), at(run_end(r)));
  if (!runs_sorted) {
    std::sort(out->begin(), out->end());
  } else {
    thread_local std::vector<V> merged;
    // Invariant: before pass r, everything ahead of starts[r] is one ascending run. This needs
    // starts[0] to be 0. The merge goes through a scratch vector because std::merge may not write
    // over its inputs; copying back keeps the later offsets valid, since nothing is dropped until
    // the end.
    for (size_t r = 1; r < starts.size(); ++r) {
      merged.clear();
      std::merge(at(0), at(starts[r]), at(starts[r]), at(run_end(r)),
                 std::back_inserter(merged));
      std::copy(merged.begin(), merged.end(), out->begin());
    }
  }
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

// Writes the table's image at `level` into the sink's bytes, or into
// `data` when there is no sink. False, with a line to stderr naming `what`,
// when it cannot be written.
template <class Table>
bool write_table_image(const Table& table, uint32_t level, ImageSink* sink,
                       std::string* data, std::string_view what) {
  // The plan fixes the exact size first, so the sink is asked for memory once. The table must not
  // change between plan_image() and write_image(), which checks the bytes against the plan.
  auto plan = table.plan_image();
  if (!plan) {
    log_line("LSMTreeCoreU64: failed to serialize " + std::string(what) +
             ": " + plan.error().message());
    return false;
  }
  const size_t size = plan->size;
  std::span<uint8_t> bytes;
  if (sink != nullptr) {
    bytes = sink->bytes_for(size);
    // A span of another size, the empty one included, counts as a refusal. Nothing has been
    // written by then.
    if (bytes.size() != size) return false;  // the sink says why
    prefault_for_write(bytes.data(), bytes.size());
  } else {
    data->resize(size);
    bytes = {reinterpret_cast<uint8_t*>(data->data()), data->size()};
  }
  table.write_image(level, bytes, *plan);
  return true;
}

}  // namespace

template <class V>
bool LSMTreeCoreU64<V>::get_into(uint64_t key, std::vector<V>* out) const {
  out->clear();
  // Where each source's list starts in `out` (the memtable's when it holds
  // the key, a table's when it added values).
  thread_local std::vector<size_t> starts;
  // The vector is reused by the thread's later reads, so it still holds the previous call's
  // offsets here. Being thread_local, it is not shared between concurrent readers.
  starts.clear();
  // The directory's tables are searched a step at a time across all of
  // them (SSTableU64::prefetch_bucket and on), so that their loads overlap;
  // the memtable's probe runs while the first ones are under way.
  std::array<const Table*, TableDirectory::kSlots> tables;
  std::array<uint64_t, TableDirectory::kSlots> at;
  size_t n = 0;
  // Every slotted table's bucket is asked for before the directory answers,
  // so that the two loads overlap; a table the directory then leaves out
  // cost one line fetched for nothing.
  memtable_.prefetch_key(key);
  // `used &= used - 1` clears the lowest set bit, so the loop visits just the occupied slots:
  // 0b1010 gives slot 1, then slot 3.
  for (uint32_t used = used_slots_; used != 0; used &= used - 1)
    slot_tables_[std::countr_zero(used)]->prefetch_bucket(key);
  // The slot pointers are used without a null test. This holds because unindex_table() and
  // reindex_merged() clear a slot's bit from the directory's keys whenever the slot is given up.
  for (uint32_t mask = directory_.mask(key); mask != 0; mask &= mask - 1)
    tables[n++] = slot_tables_[std::countr_zero(mask)];
  const bool in_memtable = memtable_.append_values(key, out);
  if (in_memtable) starts.push_back(0);
  std::array<typename Table::KeyRange, TableDirectory::kSlots> ranges;
  // Each stage runs over all the candidates before the next begins: what one stage prefetches for
  // a table is read by the following stage, and the other tables' work fills the wait. Folding
  // these loops into one per table keeps the result but loses the overlap.
  for (size_t i = 0; i < n; ++i) ranges[i] = tables[i]->key_range(key);
  for (size_t i = 0; i < n; ++i) at[i] = tables[i]->locate(key, ranges[i]);
  for (size_t i = 0; i < n; ++i) tables[i]->prefetch_values(at[i]);
  for (size_t i = 0; i < n; ++i) {
    const size_t before = out->size();
    // An empty list adds no run, so `starts` stays strictly ascending and its first element is 0.
    if (tables[i]->append_found(at[i], out) && out->size() > before)
      starts.push_back(before);
  }
  if (!unslotted_.empty()) {
    // The filter hashes are worked out once, and only when some table has no slot; slotted tables
    // are found without their filters.
    const auto hashes = key_hashes(key);
    for (const Table* table : unslotted_) {
      const size_t before = out->size();
      if (table->lookup(key, hashes, out) && out->size() > before)
        starts.push_back(before);
    }
  }
  if (out->empty()) return false;
  // The memtable's list alone is sorted and distinct already; a table's
  // list or a union of several may hold repeats.
  if (starts.size() != 1 || !in_memtable) sort_unique_runs(out, starts);
  return true;
}

template <class V>
uint32_t LSMTreeCoreU64<V>::take_slot(const Table* table) {
  // The lowest free slot is taken. Slot s owns bit s in used_slots_ and in the directory's masks,
  // so slot 3 gives 0b1000. Zero can serve as "no slot" because a real bit is never zero.
  auto free = std::find(slot_tables_.begin(), slot_tables_.end(), nullptr);
  if (free == slot_tables_.end()) {
    unslotted_.push_back(table);
    return 0;
  }
  *free = table;
  const uint32_t bit = uint32_t{1} << (free - slot_tables_.begin());
  used_slots_ |= bit;
  return bit;
}

template <class V>
uint32_t LSMTreeCoreU64<V>::release_slot(const Table* table) {
  auto slot = std::find(slot_tables_.begin(), slot_tables_.end(), table);
  if (slot == slot_tables_.end()) {
    // A table without a slot is in unslotted_, and must leave it before it is destroyed, or later
    // reads would probe a dangling pointer.
    std::erase(unslotted_, table);
    return 0;
  }
  *slot = nullptr;
  const uint32_t bit = uint32_t{1} << (slot - slot_tables_.begin());
  used_slots_ &= ~bit;
  return bit;
}

template <class V>
void LSMTreeCoreU64<V>::index_table(const Table* table) {
  const uint32_t bit = take_slot(table);
  if (bit == 0) return;
  // Costs one directory update per key. A table without a slot skips this, since reads reach it
  // through unslotted_.
  for (uint64_t i = 0; i < table->entry_count(); ++i)
    directory_.set(table->key_at(i), bit);
}

// Reads the table's keys to find the directory entries to clear, so it has to run while the table
// is still alive.
template <class V>
void LSMTreeCoreU64<V>::unindex_table(const Table* table) {
  const uint32_t bit = release_slot(table);
  if (bit == 0) return;
  for (uint64_t i = 0; i < table->entry_count(); ++i)
    directory_.replace(table->key_at(i), bit, 0);
}

// All old slots are released before the new table asks for one, so it can reuse one of them. With
// old tables in slots 0, 1 and 3, old_bits is 0b1011, the new table may get slot 0, and each key's
// bits change from that set to 0b0001 in a single directory call.
template <class V>
void LSMTreeCoreU64<V>::reindex_merged(std::span<const Table* const> old,
                                       const Table* table) {
  uint32_t old_bits = 0;
  for (const Table* t : old) old_bits |= release_slot(t);
  const uint32_t bit = take_slot(table);
  // No slot: the old tables held none either, so no key has their bits.
  if (bit == 0) return;
  // The old tables' keys are all the new table's: clearing their bits there
  // clears them everywhere.
  for (uint64_t i = 0; i < table->entry_count(); ++i)
    directory_.replace(table->key_at(i), old_bits, bit);
}

template <class V>
void LSMTreeCoreU64<V>::fill_free_slots() {
  // The longest-waiting table goes first. The free slot tested here is the one index_table()
  // takes, so the table does not return to the list and the loop ends.
  while (!unslotted_.empty() &&
         std::find(slot_tables_.begin(), slot_tables_.end(), nullptr) !=
             slot_tables_.end()) {
    const Table* table = unslotted_.front();
    unslotted_.erase(unslotted_.begin());
    index_table(table);
  }
}

template <class V>
std::optional<std::vector<V>> LSMTreeCoreU64<V>::get(uint64_t key) const {
  std::vector<V> out;
  if (!get_into(key, &out)) return std::nullopt;
  return out;
}

// The pointers are borrowed from levels_: they hold until a compaction or a replacing registration
// drops the table.
template <class V>
std::vector<const typename LSMTreeCoreU64<V>::Table*>
LSMTreeCoreU64<V>::all_tables() const {
  std::vector<const Table*> tables;
  for (const auto& [level, list] : levels_)
    for (const auto& t : list) tables.push_back(t.get());
  return tables;
}

template <class V>
template <class Sink>
void LSMTreeCoreU64<V>::merge_scan(std::span<const Table* const> tables,
                                   bool memtable, bool normalize,
                                   uint64_t start, uint64_t limit,
                                   Sink& sink) const {
  if (limit == 0) return;
  // Source 0 is the memtable, sources 1.. the tables in the order given.
  std::span<const uint64_t> mem_keys;
  if (memtable) mem_keys = memtable_.sorted_keys();
  // The first memtable key at or above start; each table's cursor is set in the same way below.
  size_t mem_at = static_cast<size_t>(
      std::lower_bound(mem_keys.begin(), mem_keys.end(), start) -
      mem_keys.begin());
  std::vector<uint64_t> cursor(tables.size());

  using Item = std::pair<uint64_t, size_t>;  // (key, source)
  // A min-heap holding at most one item per source, its next key. Equal keys come out in source
  // order, so the memtable's values precede the tables' in a row.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  if (mem_at < mem_keys.size()) heap.push({mem_keys[mem_at], 0});
  for (size_t i = 0; i < tables.size(); ++i) {
    cursor[i] = tables[i]->lower_bound(start);
    if (cursor[i] < tables[i]->entry_count())
      heap.push({tables[i]->key_at(cursor[i]), i + 1});
  }

  for (uint64_t rows = 0; rows < limit && !heap.empty(); ++rows) {
    const uint64_t key = heap.top().first;
    std::vector<V>& values = sink.begin_row(key);
    // The sink's vector may already hold earlier rows, so only the part from this offset on
    // belongs to the key and may be sorted below.
    const size_t from = values.size();
    int sources = 0;
    // Drains each source that stands at this key and pushes its following key. The row is complete
    // only when the top of the heap moves on to a larger key.
    while (!heap.empty() && heap.top().first == key) {
      const size_t source = heap.top().second;
      heap.pop();
      ++sources;
      if (source == 0) {
        memtable_.append_values(key, &values);
        if (++mem_at < mem_keys.size()) heap.push({mem_keys[mem_at], 0});
      } else {
        const Table* t = tables[source - 1];
        uint64_t& c = cursor[source - 1];
        t->values_at(c, &values);
        if (++c < t->entry_count()) heap.push({t->key_at(c), source});
      }
    }
    // A list from one source is left as stored unless `normalize` is set; lists joined from
    // several may overlap and lose their order.
    if (sources > 1 || normalize) {
      const auto first = values.begin() + static_cast<ptrdiff_t>(from);
      std::sort(first, values.end());
      values.erase(std::unique(first, values.end()), values.end());
    }
    sink.end_row();
  }
}

template <class V>
std::vector<typename LSMTreeCoreU64<V>::ScanRow> LSMTreeCoreU64<V>::scan_from(
    uint64_t start, uint64_t limit) const {
  struct Sink {
    std::vector<ScanRow> rows;
    std::vector<V>& begin_row(uint64_t key) {
      return rows.emplace_back(ScanRow{key, {}}).values;
    }
    void end_row() {}
  } sink;
  if (limit == 0) return {};
  // The reservation is capped because a caller may pass a huge limit just to mean "to the end".
  sink.rows.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1024)));
  const std::vector<const Table*> tables = all_tables();
  merge_scan(tables, true, false, start, limit, sink);
  return std::move(sink.rows);
}

// Appends rows to a FlatRows.
template <class V>
struct FlatRowsSink {
  FlatRows<V>& out;
  std::vector<V>& begin_row(uint64_t key) {
    out.keys.push_back(key);
    return out.values;
  }
  // Ends are running totals: rows of 2 and 3 values give ends 2 and 5, so row 1 spans values [2,
  // 5).
  void end_row() { out.ends.push_back(out.values.size()); }
};

template <class V>
void LSMTreeCoreU64<V>::scan_into(uint64_t start, uint64_t limit,
                                  ScanRows* out) const {
  FlatRowsSink<V> sink{*out};
  out->clear();
  const std::vector<const Table*> tables = all_tables();
  merge_scan(tables, true, false, start, limit, sink);
}

template <class V>
std::vector<uint64_t> LSMTreeCoreU64<V>::key_splits(size_t parts,
                                                     uint64_t min_keys) const {
  std::vector<uint64_t> splits;
  const std::span<const uint64_t> mem_keys = memtable_.sorted_keys();
  const std::vector<const Table*> tables = all_tables();
  uint64_t total = mem_keys.size();
  for (const Table* t : tables) total += t->entry_count();
  // Fewer parts are made when the keys would not fill them: 25000 keys with min_keys 10000 allow 2
  // parts whatever was asked. A key held by several sources counts once for each.
  parts = static_cast<size_t>(
      std::min<uint64_t>(parts, total / std::max<uint64_t>(min_keys, 1)));
  if (parts < 2) return splits;
  // Every stride-th key of each source: samples in proportion to its size.
  const uint64_t stride = std::max<uint64_t>(1, total / (parts * 64));
  std::vector<uint64_t> samples;
  for (uint64_t i = 0; i < mem_keys.size(); i += stride)
    samples.push_back(mem_keys[i]);
  for (const Table* t : tables)
    for (uint64_t i = 0; i < t->entry_count(); i += stride)
      samples.push_back(t->key_at(i));
  std::sort(samples.begin(), samples.end());
  for (size_t j = 1; j < parts && !samples.empty(); ++j) {
    const uint64_t key = samples[j * samples.size() / parts];
    // Zero would make an empty first stretch and a repeated key an empty middle one, so both are
    // skipped and the result can have fewer than parts - 1 keys.
    if (key != 0 && (splits.empty() || key > splits.back()))
      splits.push_back(key);
  }
  return splits;
}

template <class V>
std::optional<FlushResult> LSMTreeCoreU64<V>::flush_to_binary(
    ImageSink* sink) {
  if (memtable_.empty()) return std::nullopt;
  FlatRows<V> rows;
  memtable_.rows_into(&rows);
  auto table = Table::build_from_rows(std::move(rows), 0);
  FlushResult result;
  // The memtable keeps its contents until the image is written, so a failure here only discards
  // the new table.
  if (!write_table_image(*table, 0, sink, &result.data, "SSTable to binary"))
    return std::nullopt;
  result.sstable_id = table->id();
  result.entry_count = table->entry_count();
  result.value_count = table->value_count();
  result.level = 0;
  sstables_[table->id()] = 0;
  // The index is given the table's address, which stays the same when the unique_ptr moves into
  // levels_.
  index_table(table.get());
  levels_[0].push_back(std::move(table));
  memtable_.clear();
  memtable_count_ = 0;
  return result;
}

template <class V>
std::optional<CompactionResult> LSMTreeCoreU64<V>::compact_to_binary(
    uint32_t level, ImageSink* sink) {
  auto it = levels_.find(level);
  if (it == levels_.end()) return std::nullopt;
  auto& tables = it->second;
  if (static_cast<uint32_t>(tables.size()) < max_sstables_per_level_)
    return std::nullopt;

  std::vector<std::string> old_ids;
  std::vector<const Table*> sources;
  uint64_t entries = 0;  // entry counts are checked against the images
  uint64_t values = 0;
  for (const auto& t : tables) {
    old_ids.push_back(t->id());
    sources.push_back(t.get());
    entries += t->entry_count();
    values += t->value_count();
  }
  const uint32_t new_level = level + 1;  // wraps at 2^32 - 1
  // Narrow tables merge straight into a narrow one; others through wide
  // rows. Every list of the merge sorted and distinct, as a table built
  // from a memtable holds them.
  auto table = Table::merge_narrow(sources, new_level);
  if (!table) {
    FlatRows<V> merged;
    merged.keys.reserve(entries);
    merged.ends.reserve(entries);
    merged.values.reserve(values);
    FlatRowsSink<V> rows_sink{merged};
    merge_scan(sources, false, true, 0, UINT64_MAX, rows_sink);
    table = Table::build_from_rows(std::move(merged), new_level);
  }
  CompactionResult result;
  if (!write_table_image(*table, new_level, sink, &result.data,
                         "compacted SSTable"))
    return std::nullopt;
  for (const auto& id : old_ids) sstables_.erase(id);
  // Must come before tables.clear(): the index drops its pointers to the old tables while these
  // still exist.
  reindex_merged(sources, table.get());
  tables.clear();
  result.new_sstable_id = table->id();
  result.old_ids = std::move(old_ids);
  result.new_level = new_level;
  sstables_[table->id()] = new_level;
  // The old tables may have freed several slots and the new one takes only one, so waiting tables
  // can move into the rest.
  fill_free_slots();
  // Adding a level to the std::map leaves the `tables` reference to the old level valid.
  levels_[new_level].push_back(std::move(table));
  last_compaction_ = wall_clock_ms();
  return result;
}

template <class V>
Status LSMTreeCoreU64<V>::register_mmap_sstable(const std::string& id,
                                                uint32_t level,
                                                const std::string& path) {
  auto table = Table::open_mmap(fs_, path, id);
  if (!table) return table.error();
  ++content_version_;
  auto& list = levels_[level];
  for (auto& slot : list) {
    if (slot->id() == id) {
      // The old table's keys are read to unindex it, so this precedes the assignment that destroys
      // it. sstables_ already lists the id on this path and is left alone.
      unindex_table(slot.get());
      index_table(table->get());
      slot = std::move(*table);
      return Status::ok();
    }
  }
  sstables_[id] = level;
  index_table(table->get());
  list.push_back(std::move(*table));
  return Status::ok();
}

template <class V>
Status LSMTreeCoreU64<V>::load_sstable_from_file(const std::string& id,
                                                 uint32_t level,
                                                 const std::string& path) {
  auto table = Table::open_mmap(fs_, path, id);
  // A failed open returns before any state changes, so content_version_ rises only for a table
  // that reads can see.
  if (!table) return refuse_sstable_file_load(fs_, id, path, table.error());
  ++content_version_;
  sstables_[id] = level;
  index_table(table->get());
  levels_[level].push_back(std::move(*table));
  return Status::ok();
}

template <class V>
Status LSMTreeCoreU64<V>::load_sstable_from_binary(const std::string& id,
                                                   uint32_t level,
                                                   std::vector<uint8_t> bytes) {
  // Filled by open_bytes() from the first bytes before it takes over the buffer; the refusal below
  // needs it, and the bytes are gone by then.
  std::optional<TornClass> torn;
  auto table = Table::open_bytes(id, std::move(bytes), &torn);
  if (!table) return refuse_sstable_bytes_load(id, torn, table.error());
  ++content_version_;
  sstables_[id] = level;
  index_table(table->get());
  levels_[level].push_back(std::move(*table));
  return Status::ok();
}

// The member bodies live in this source file, so a tree of another value type needs its own line
// here and a matching extern declaration in the header.
template class LSMTreeCoreU64<uint64_t>;
template class LSMTreeCoreU64<VerbPair>;

}  // namespace tavrin::graph

// LSMTreeCoreU64: the adjacency store under the graph index. Keys are u64
// entity ints, values sets of ids (the "source" and "target" trees) or of
// verb pairs (the "verbs-source" and "verbs-target" trees).
//
// New values land in a flat memtable (flat_memtable.h). The tree never flushes
// or compacts by itself: insert() reports when the memtable reached its
// threshold, and the owner calls flush_to_binary() (memtable -> a level-0
// table) or compact_to_binary(L) (all tables of level L -> one table at L + 1).
// Both keep the new table in memory and return its "BSSU" bytes for the owner
// to store; register_mmap_sstable() later swaps the in-memory table for a
// mapping of the stored file. Reads see the union of every source. Nothing
// is ever deleted.
//
// A key read probes only the tables that hold the key: a TableDirectory,
// kept with every table added or dropped, names them (tables beyond its
// slots are probed through their filters).
//
// No lock of its own: mutations need exclusive access; get() and
// scan_from() only read and may run concurrently with each other.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "durable/file_system.h"
#include "graph/flat_memtable.h"
#include "graph/sstable_u64.h"
#include "graph/table_directory.h"

namespace tavrin::graph {

inline constexpr uint64_t kDefaultMemTableThreshold = 100000;
inline constexpr uint32_t kDefaultMaxSstablesPerLevel = 10;

struct FlushResult {
  std::string sstable_id;
  std::string data;  // the table's "BSSU" image
  uint64_t entry_count = 0;
  uint64_t value_count = 0;
  uint32_t level = 0;
};

struct CompactionResult {
  std::string new_sstable_id;
  std::string data;
  std::vector<std::string> old_ids;  // in their level's list order
  uint32_t new_level = 0;
};

// Memory a table image is written into, asked for once the image's exact
// size is known: a flush or compaction given one writes its image there and
// leaves the result's `data` empty (one write of the bytes where the owner
// keeps them, instead of a string the owner copies).
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // `size` writable bytes that outlive the call; empty when they cannot be
  // had (the flush or compaction then changes nothing and gives nothing).
  virtual std::span<uint8_t> bytes_for(size_t size) = 0;
};

template <class V>
class LSMTreeCoreU64 {
 public:
  using Table = SSTableU64<V>;
  struct ScanRow {
    uint64_t key = 0;
    std::vector<V> values;
  };
  // Scan rows laid end to end. Reused from fetch to fetch, a walk allocates
  // only while the vectors grow.
  using ScanRows = FlatRows<V>;

  // `fs` serves register and load calls and must outlive the tree.
  LSMTreeCoreU64(durable::FileSystem& fs, uint64_t mem_table_threshold,
                 uint32_t max_sstables_per_level);
  LSMTreeCoreU64(const LSMTreeCoreU64&) = delete;
  LSMTreeCoreU64& operator=(const LSMTreeCoreU64&) = delete;

  // Adds the value under the key; a repeated value changes nothing. Returns
  // memtable_count() >= mem_table_threshold (whether or not it was new).
  bool insert(uint64_t key, const V& value);
  // Starts loading what insert(key, value) reads first (a hint only).
  void prefetch_insert(uint64_t key, const V& value) const {
    memtable_.prefetch_insert(key, value);
  }

  // The key's values from every source, each once, in no particular order;
  // nothing when no source holds the key.
  std::optional<std::vector<V>> get(uint64_t key) const;
  // The same into `out` (replaced; capacity kept); false when no source
  // holds the key.
  bool get_into(uint64_t key, std::vector<V>* out) const;

  // At most `limit` rows of (key, values) with key >= start, ascending. A
  // key held by one source keeps that source's list as stored; a key held
  // by several gets the union.
  std::vector<ScanRow> scan_from(uint64_t start, uint64_t limit) const;
  // The same rows, values in the same order, into `out` (replaced).
  void scan_into(uint64_t start, uint64_t limit, ScanRows* out) const;

  // At most `parts` - 1 ascending keys, all above 0, that cut the keys of
  // every source into stretches of about equal size and of at least about
  // `min_keys` keys each (sampled from each table and the memtable), for
  // scanning the stretches apart.
  std::vector<uint64_t> key_splits(size_t parts, uint64_t min_keys) const;

  // Memtable -> a level-0 table. Nothing when the memtable is empty, or
  // when the image cannot be written (a line goes to stderr and the tree is
  // unchanged).
  // With a sink, the image goes into the sink's bytes.
  std::optional<FlushResult> flush_to_binary(ImageSink* sink = nullptr);

  // Every table of `level` -> one table at level + 1 (wrapping). Nothing
  // when the level is absent or holds fewer than max_sstables_per_level
  // tables, or when the image cannot be written (tree unchanged).
  // With a sink, the image goes into the sink's bytes.
  std::optional<CompactionResult> compact_to_binary(uint32_t level,
                                                    ImageSink* sink = nullptr);

  // Maps the stored file; replaces the table of the same id at `level` in
  // place, else appends it and records the id. Open errors unchanged.
  Status register_mmap_sstable(const std::string& id, uint32_t level,
                               const std::string& path);
  // Maps the stored file and appends it at `level` (no search for the id).
  // A failed open is classified and, when torn, quarantined; see
  // sstable_u64_torn.h for the refusal texts.
  Status load_sstable_from_file(const std::string& id, uint32_t level,
                                const std::string& path);
  // The same from bytes, which the tree then owns.
  Status load_sstable_from_binary(const std::string& id, uint32_t level,
                                  std::vector<uint8_t> bytes);

  // The spellings of the two tree kinds.
  template <class W = V>
    requires std::is_same_v<W, VerbPair>
  bool insert_pair(uint64_t key, uint64_t verb, uint64_t node) {
    return insert(key, W{verb, node});
  }
  template <class W = V>
    requires std::is_same_v<W, uint64_t>
  bool insert_id(uint64_t key, uint64_t id) {
    return insert(key, W{id});
  }

  // Manifest state (graph_manifest.h writes and reads it).
  const std::map<std::string, uint32_t>& sstables() const { return sstables_; }
  double last_compaction() const { return last_compaction_; }
  uint64_t total_relationships() const { return total_relationships_; }
  void set_manifest_state(std::map<std::string, uint32_t> sstables,
                          double last_compaction,
                          uint64_t total_relationships) {
    sstables_ = std::move(sstables);
    last_compaction_ = last_compaction;
    total_relationships_ = total_relationships;
  }

  // Raised by every change of what reads return: a new value, a table
  // loaded or registered (a flush or compaction keeps it).
  uint64_t content_version() const { return content_version_; }

  // Counters and table lists for statistics.
  uint64_t memtable_count() const { return memtable_count_; }
  size_t memtable_keys() const { return memtable_.key_count(); }
  const std::map<uint32_t, std::vector<std::unique_ptr<Table>>>& levels()
      const {
    return levels_;
  }
  uint64_t mem_table_threshold() const { return mem_table_threshold_; }
  uint32_t max_sstables_per_level() const { return max_sstables_per_level_; }

 private:
  // The merge under both scans and compaction: over `tables` (and the
  // memtable when `memtable` is set), for each key from `start` up, at most
  // `limit` of them, `sink.begin_row(key)` gives the vector the key's values
  // are appended to (after what it already holds) and `sink.end_row()`
  // follows once they are in. A key of several sources gets the sorted
  // union; one of a single source keeps its list as stored unless
  // `normalize` asks for every list sorted and distinct.
  template <class Sink>
  void merge_scan(std::span<const Table* const> tables, bool memtable,
                  bool normalize, uint64_t start, uint64_t limit,
                  Sink& sink) const;
  // Every table, in level and list order.
  std::vector<const Table*> all_tables() const;
  // Directory upkeep: a table added (given a free slot, else probed by its
  // filter), a table dropped, and tables without a slot moved into freed
  // ones.
  // The slot bit `table` takes, or 0 when every slot is held (it joins the
  // unslotted tables); the bit it gives up, or 0 when it had none.
  uint32_t take_slot(const Table* table);
  uint32_t release_slot(const Table* table);
  void index_table(const Table* table);
  void unindex_table(const Table* table);
  void fill_free_slots();
  // unindex_table() of every old table, then index_table(table), in one
  // pass over the new table's keys. REQUIRES: `table` holds every key of
  // the old tables (a compaction of them).
  void reindex_merged(std::span<const Table* const> old, const Table* table);

  durable::FileSystem& fs_;
  FlatMemtable<V> memtable_;
  std::map<uint32_t, std::vector<std::unique_ptr<Table>>> levels_;
  std::map<std::string, uint32_t> sstables_;
  uint64_t memtable_count_ = 0;
  uint64_t content_version_ = 0;
  uint64_t mem_table_threshold_;
  double last_compaction_;
  uint64_t total_relationships_ = 0;
  uint32_t max_sstables_per_level_;
  TableDirectory directory_;
  std::array<const Table*, TableDirectory::kSlots> slot_tables_{};  // null: free
  uint32_t used_slots_ = 0;  // bit s: slot s holds a table
  std::vector<const Table*> unslotted_;
};

using IdLsmTree = LSMTreeCoreU64<uint64_t>;
using PairLsmTree = LSMTreeCoreU64<VerbPair>;

extern template class LSMTreeCoreU64<uint64_t>;
extern template class LSMTreeCoreU64<VerbPair>;

}  // namespace tavrin::graph

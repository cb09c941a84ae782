// SSTableU64: an immutable table of u64 keys in ascending order, each with a
// list of values (ids or verb pairs), stored as a "BSSU" image
// (bssu_table_format.h, docs/formats/bssu_table.md).
//
// A table is either built (entries and bloom filter in memory, from a flush
// or compaction) or opened (the image read in place from a read-only file
// mapping or from owned bytes). Both forms are immutable once made and may be
// read from many threads at once; an opened table keeps its bytes alive for
// as long as it lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/large_allocator.h"
#include "common/status.h"
#include "durable/bloom_filter.h"
#include "durable/file_system.h"
#include "graph/bssu_table_format.h"
#include "graph/value_list.h"

namespace tavrin::graph {

// The filter key of a u64 key is its 8 little-endian bytes; its hashes are
// computed once per lookup and shared by every table probed.
durable::BloomHashes key_hashes(uint64_t key);

// "sstable-u64-<ms>-<r>": the wall clock in milliseconds and a 7-digit
// (zero-padded) random number from a per-thread generator seeded by the OS.
std::string new_sstable_id();
// Wall-clock milliseconds since the Unix epoch as a double (0 before it).
double wall_clock_ms();

// Rows laid end to end: row i is keys[i] with values[ends[i - 1] ..
// ends[i]) (from 0 for row 0). One allocation per vector, none per key, and
// reusable: clear() keeps the capacity.
template <class V>
struct FlatRows {
  std::vector<uint64_t> keys;
  std::vector<size_t> ends;
  std::vector<V> values;

  size_t size() const { return keys.size(); }
  size_t begin_of(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  std::span<const V> values_of(size_t i) const {
    return std::span<const V>(values).subspan(begin_of(i),
                                              ends[i] - begin_of(i));
  }
  void clear() {
    keys.clear();
    ends.clear();
    values.clear();
  }
};

template <class V>
class SSTableU64 {
 public:
  // Entries by key, values in set order: a convenient source for small
  // tables.
  using SourceMap = std::map<uint64_t, std::set<V>>;

  // Builds a table of the map's entries (build_from_rows of its rows).
  static std::unique_ptr<SSTableU64> build(const SourceMap& source,
                                           uint32_t level);
  // Builds a table of the rows (keys ascending and unique, each row's values
  // as they are to be stored), sized for a 1% false-positive filter, with a
  // fresh id and created_at. Never fails.
  static std::unique_ptr<SSTableU64> build_from_rows(FlatRows<V> rows,
                                                     uint32_t level);
  // The table build_from_rows makes of the sources' rows merged by key, each
  // key's lists united (sorted, repeats dropped), built straight into the
  // narrow form without the wide rows between. Nothing when a source is not
  // built narrow or the union might not fit the narrow form.
  // A large merge is cut into `parts` stretches of keys merged side by side
  // on the shared pool (0: as many as the pool runs, 1 for a small merge);
  // the table is the same whatever the cut.
  static std::unique_ptr<SSTableU64> merge_narrow(
      std::span<const SSTableU64* const> sources, uint32_t level,
      size_t parts = 0);

  // Opens the file read-only and maps it (refusing symlinks, FIFOs and
  // devices without reading them; an image shorter than the header is never
  // mapped), then checks header, layout, digest and that every index record
  // lies inside the values blob. Errors are the texts of the format page;
  // the descriptor is closed before returning, the mapping kept on success.
  static Result<std::unique_ptr<SSTableU64>> open_mmap(durable::FileSystem& fs,
                                                       const std::string& path,
                                                       std::string id);
  // The same checks over owned bytes, named "<buffer>" in messages. On
  // failure `torn` (when given) receives the bytes' torn class, if any.
  static Result<std::unique_ptr<SSTableU64>> open_bytes(
      std::string id, std::vector<uint8_t> bytes,
      std::optional<TornClass>* torn = nullptr);

  SSTableU64(const SSTableU64&) = delete;
  SSTableU64& operator=(const SSTableU64&) = delete;
  ~SSTableU64();

  // The "BSSU" image of a built table, written at `level`. Error:
  // "SSTableU64 serialize: value encoding failed: <why>".
  // REQUIRES: is_built().
  Result<std::string> serialize(uint32_t level) const;
  // serialize() in two steps, for an image written where its owner wants
  // it: plan_image() gives the image's exact size (the same at every level)
  // and where each stretch of rows starts, or serialize()'s error; then
  // write_image(level, out, plan) writes into `out` of plan.size bytes. A
  // large image is written by two threads of the shared pool, its digest
  // taken while the lists are still being written.
  // REQUIRES: is_built().
  struct ImagePlan {
    size_t size = 0;
    std::vector<size_t> rows;     // stretch s: rows [rows[s], rows[s + 1])
    std::vector<size_t> blob_at;  // where stretch s's lists start in the blob
  };
  Result<ImagePlan> plan_image() const;
  void write_image(uint32_t level, std::span<uint8_t> out,
                   const ImagePlan& plan) const;

  bool is_built() const { return !image_.data(); }
  const std::string& id() const { return id_; }
  uint32_t level() const { return level_; }
  double created_at() const { return created_at_; }  // built tables only
  uint64_t entry_count() const { return entry_count_; }
  uint64_t value_count() const { return value_count_; }
  uint64_t min_key() const { return min_key_; }
  uint64_t max_key() const { return max_key_; }
  // Appends the key's values to `out` and returns true when this table
  // holds the key and its list decodes; the key range and the filter are
  // tested first. `hashes` must be key_hashes(key).
  bool lookup(uint64_t key, durable::BloomHashes hashes,
              std::vector<V>* out) const;
  bool lookup(uint64_t key, std::vector<V>* out) const {
    return lookup(key, key_hashes(key), out);
  }
  // The same without the filter, for a caller that knows the table holds
  // the key.
  bool find(uint64_t key, std::vector<V>* out) const;
  // find() in steps, for a reader of several tables: each step starts the
  // loads the next one waits on, so that the loads of every table probed
  // overlap instead of following one another. The steps, in order:
  // prefetch_bucket(key); range = key_range(key); at = locate(key, range);
  // prefetch_values(at); append_found(at, out). locate() gives kNotFound
  // when the table does not hold the key; append_found(at, out) then does
  // nothing and returns false, else it returns what find() would.
  static constexpr uint64_t kNotFound = UINT64_MAX;
  struct KeyRange {
    uint64_t lo = 0;
    uint64_t hi = 0;
  };
  void prefetch_bucket(uint64_t key) const;
  KeyRange key_range(uint64_t key) const;
  uint64_t locate(uint64_t key, KeyRange range) const;
  void prefetch_values(uint64_t at) const;
  bool append_found(uint64_t at, std::vector<V>* out) const;
  // The index of the first entry whose key is >= key (entry_count() if none).
  uint64_t lower_bound(uint64_t key) const;
  // The key of entry `index`. REQUIRES: index < entry_count().
  uint64_t key_at(uint64_t index) const;
  // Appends entry `index`'s values to `out` (nothing when its bytes do not
  // decode). REQUIRES: index < entry_count().
  void values_at(uint64_t index, std::vector<V>* out) const;

 private:
  SSTableU64() = default;
  static Result<std::unique_ptr<SSTableU64>> open_image(
      std::unique_ptr<SSTableU64> table, std::string_view name);
  bool may_contain(durable::BloomHashes hashes) const;
  std::span<const uint8_t> value_bytes(uint64_t index) const;
  // Where key_at(index) reads.
  const void* key_address(uint64_t index) const;
  // Fills bucket_starts_ from the keys (built and opened forms alike).
  void index_key_buckets();

  std::string id_;
  uint32_t level_ = 0;
  double created_at_ = 0;
  uint64_t entry_count_ = 0;
  uint64_t value_count_ = 0;
  uint64_t min_key_ = 0;
  uint64_t max_key_ = 0;
  // Where each run of keys starts, so that a search narrows to a few
  // entries before it touches the keys: bucket b holds the entries whose
  // (key - min_key_) >> bucket_shift_ is b, about four of them when keys
  // spread evenly; entries [bucket_starts_[2b], bucket_starts_[2b + 2]).
  // Beside each start, at 2b + 1, the narrow built form keeps where the
  // bucket's values start (0 in the other forms): the line that tells a
  // search where to look also tells it which values to fetch, so the keys
  // and the values load side by side. Empty for small tables, which search
  // the whole index.
  std::vector<uint32_t, TableAllocator<uint32_t>> bucket_starts_;
  uint32_t bucket_shift_ = 0;

  // Built form: the rows as given (wide), or narrow when every key and int
  // is below 2^32 and the table holds fewer than 2^32 values: u32 keys and
  // row ends side by side (a key found brings its row's bounds in the same
  // cache line) and u32 ints (a pair's verb and node side by side), half the
  // memory of the wide form. Large arrays sit on huge pages
  // (TableAllocator): one fault per 2 MiB while they fill, and fewer TLB
  // misses for a read.
  using U32s = std::vector<uint32_t, TableAllocator<uint32_t>>;
  struct NarrowRows {
    U32s key_ends;  // row i: key at 2i, end at 2i + 1
    U32s ints;
    size_t size() const { return key_ends.size() / 2; }
    uint32_t key(size_t i) const { return key_ends[2 * i]; }
    size_t begin(size_t i) const { return i == 0 ? 0 : key_ends[2 * i - 1]; }
    size_t end(size_t i) const { return key_ends[2 * i + 1]; }
  };
  static constexpr size_t kIntsPerValue =
      std::is_same_v<V, VerbPair> ? 2 : 1;
  // The narrow form of `rows`, or nothing when an int does not fit.
  static std::optional<NarrowRows> narrow_rows(const FlatRows<V>& rows);
  // The rest of a build once rows_ or narrow_ and the counts are set: the
  // filter, key range, id, created_at and buckets. The filter of many keys
  // is built in `parts` (0: by the pool's size) side by side.
  void finish_build(uint32_t level, size_t parts = 0);
  // Merges rows [from[i], to[i]) of each narrow source i into `out`.
  static void merge_narrow_rows(std::span<const SSTableU64* const> sources,
                                std::span<const size_t> from,
                                std::span<const size_t> to, NarrowRows* out);
  uint64_t built_key(size_t index) const {
    return narrow_ ? narrow_->key(index) : rows_.keys[index];
  }
  // Built row `index`'s list: its encoded size, and its encoding written at
  // `at` (returns the end).
  size_t built_list_size(size_t index) const;
  uint8_t* put_built_list(uint8_t* at, size_t index) const;
  // Appends built row `index`'s values to `out`.
  void append_built_values(size_t index, std::vector<V>* out) const;
  FlatRows<V> rows_;
  std::optional<NarrowRows> narrow_;
  std::optional<durable::BloomFilter> bloom_;

  // Opened form: image_ points into map_ or owned_.
  std::unique_ptr<durable::MappedRegion> map_;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> image_;
  BssuHeader header_;
  const uint8_t* index_ = nullptr;
  const uint8_t* blob_ = nullptr;
  std::optional<durable::BloomFilterView> bloom_view_;
  std::span<const uint8_t> bloom_bits_;  // filter bytes (may be short)
  uint32_t num_bits_ = 0;
  uint32_t num_hashes_ = 0;
};

using IdTable = SSTableU64<uint64_t>;
using PairTable = SSTableU64<VerbPair>;

extern template class SSTableU64<uint64_t>;
extern template class SSTableU64<VerbPair>;

inline std::unique_ptr<PairTable> build_pairs(const PairTable::SourceMap& m,
                                              uint32_t level) {
  return PairTable::build(m, level);
}
inline std::unique_ptr<IdTable> build_ids(const IdTable::SourceMap& m,
                                          uint32_t level) {
  return IdTable::build(m, level);
}

// Writes a table image to `path` the durable way: a temporary file beside
// it, a data sync, a rename over `path`, a directory sync.
Status write_sstable_u64_file(durable::FileSystem& fs, const std::string& path,
                              std::span<const uint8_t> image);

}  // namespace tavrin::graph

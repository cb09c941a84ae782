// LsmSstableReader: read access to one "MLSM" table held as an owned buffer
// or as a read-only memory map (docs/formats/mlsm_table.md).
//
// Opening checks the header and the section geometry and parses the bloom
// section. An eager open hashes the body at once; a deferred open (tables
// registered from a manifest) leaves it to the first read, and a failed
// verification is sticky: every later read gets the same message.
//
// Thread safety: readers are shared (std::shared_ptr) between threads; all
// methods are const-safe to call concurrently. verify_body may hash in
// several threads at once; the first outcome, message and label win.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/posting_list.h"
#include "common/mutex.h"
#include "common/sha256.h"
#include "common/status.h"
#include "durable/bloom_filter.h"
#include "durable/file_system.h"
#include "metadata_index/lsm/table_format.h"
#include "metadata_index/lsm/table_writer.h"

namespace tavrin::metadata_index::lsm {

// The facts of a manifest record that a deferred open checks.
struct DeferredTableFacts {
  std::string sha256;  // body digest, hex of either case
  uint64_t byte_size = 0;
  std::string min_key;  // key texts (field ':' value); may be empty
  std::string max_key;
};

// The keys a table holds lie within [min, max] in table order (field, then
// value). A bound taken from key texts is widened so that it holds whatever
// split of the text at a ':' the real key was.
struct TableKeyRange {
  std::string min_field, min_value;
  std::string max_field, max_value;

  bool may_hold(std::string_view field, std::string_view value) const;
  // From manifest key texts: the lower bound splits `min_key` at its first
  // ':' (the least of its splits), the upper bound `max_key` at its last.
  // nullopt when a text has no ':'.
  static std::optional<TableKeyRange> from_key_texts(std::string_view min_key,
                                                     std::string_view max_key);
};

// A directory entry turned into postings: the row the writer takes, so that
// a materialised table can be written again as it is.
using MaterializedEntry = LsmKeyedEntry;

class LsmSstableReader {
 public:
  enum class State : uint8_t { kPending = 0, kVerified = 1, kFailed = 2 };

  // Opens over an owned buffer (`name` is used in messages, "<buffer>" for
  // JavaScript buffers). With `deferred`, the body is not hashed here. With a
  // manifest record's facts, the header's digest must equal facts->sha256
  // (any case) and the record's keys, when both are present, give the key
  // range.
  static Result<std::shared_ptr<LsmSstableReader>> open(
      std::shared_ptr<const std::vector<uint8_t>> bytes, bool deferred,
      std::string name, const DeferredTableFacts* facts = nullptr);
  // Maps `path` read-only and opens it eagerly.
  static Result<std::shared_ptr<LsmSstableReader>> open_mmap(
      durable::FileSystem& fs, const std::string& path);
  // Checks the file's size against facts.byte_size before mapping, then
  // opens deferred against the manifest record's digest and keys.
  static Result<std::shared_ptr<LsmSstableReader>> open_mmap_deferred(
      durable::FileSystem& fs, const std::string& path,
      const DeferredTableFacts& facts);

  LsmSstableReader(const LsmSstableReader&) = delete;
  LsmSstableReader& operator=(const LsmSstableReader&) = delete;
  ~LsmSstableReader();

  // OK once the body matched its digest; the stored failure otherwise.
  // `label` names the first operation that hashed the body.
  Status verify_body(std::string_view label) const;
  Sha256Digest body_sha256() const;

  Result<LsmDirectoryEntry> read_directory_entry_at(uint64_t index) const;
  // The key bytes of an entry, checked against the keys section.
  Result<KeyBytes> key_bytes(const LsmDirectoryEntry& entry) const;
  // The key bytes of record `index`, reading only the record's key words and
  // flags: what key_bytes(read_directory_entry_at(index)) gives, with the
  // same checks and errors, without decoding the rest of the record.
  Result<KeyBytes> key_at(uint64_t index) const;
  Result<MaterializedEntry> materialize_entry(const LsmDirectoryEntry& entry,
                                              std::string_view field,
                                              std::string_view value) const;

  // False only when the bloom filter rules the key out.
  bool may_contain(std::string_view field, std::string_view value) const {
    return bloom_ ? bloom_->may_contain_field_value(field, value) : true;
  }
  // False only when the key lies outside the table's key range.
  bool key_range_may_hold(std::string_view field,
                          std::string_view value) const {
    return !key_range_ || key_range_->may_hold(field, value);
  }
  // Binary search of the directory: the entry index of the key, or nullopt.
  Result<std::optional<uint64_t>> find(std::string_view field,
                                       std::string_view value) const;
  // The index of the first entry whose key is not below (field, value), or
  // the entry count when there is none, searched from entry `from` on
  // (every entry before it must be below the key): a gallop forward, then a
  // binary search, so that keys sought in ascending order cost a few probes
  // each instead of a bloom probe and a whole search. From 0, a binary
  // search of the whole directory, narrowed first by the search fences
  // when the table has them.
  Result<uint64_t> lower_bound_from(std::string_view field,
                                    std::string_view value,
                                    uint64_t from) const;
  // When the table is of the U32 space and the entry's payload decodes to
  // no deletions and at most `limit` additions: appends the additions to
  // `out` in ascending order and returns true, building no list. Otherwise
  // false, with nothing appended (materialize_entry then reads the entry).
  bool append_plain_additions(const LsmDirectoryEntry& entry,
                                      uint64_t limit,
                                      std::vector<uint64_t>* out) const;
  // When the table is of the U32 space and the entry's payload decodes to
  // no deletions: the additions' bitmap bytes (not yet validated), inside
  // the table's bytes. Otherwise nullopt.
  std::optional<std::span<const uint8_t>> plain_additions(
      const LsmDirectoryEntry& entry) const;
  // The directory entry of a key and its bytes: key range, body
  // verification (`label`), bloom probe, search. nullopt when the table
  // lacks the key. A read that visits many tables passes the key's bloom
  // hashes, computed once.
  struct EntryHit {
    LsmDirectoryEntry entry;
    KeyBytes key;
  };
  Result<std::optional<EntryHit>> find_entry(
      std::string_view field, std::string_view value, std::string_view label,
      const durable::BloomHashes* hashes = nullptr) const;
  // One point read: find_entry, then materialisation.
  Result<std::optional<MaterializedEntry>> lookup(
      std::string_view field, std::string_view value, std::string_view label,
      const durable::BloomHashes* hashes = nullptr) const;

  const LsmHeader& header() const { return header_; }
  const TableGeometry& geometry() const { return geometry_; }
  const std::optional<TableKeyRange>& key_range() const { return key_range_; }
  const durable::BloomFilterView* bloom() const {
    return bloom_ ? &*bloom_ : nullptr;
  }
  const std::string& name() const { return *name_; }
  bool is_mapped() const { return region_ != nullptr; }
  // Bytes of the owned buffer (0 for a mapped source).
  size_t owned_bytes() const { return owned_ ? owned_->size() : 0; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  State state() const { return state_.load(std::memory_order_acquire); }
  uint64_t hashed_bytes() const {
    return hashed_bytes_.load(std::memory_order_relaxed);
  }
  std::string first_hash_label() const;
  std::string failure_message() const;

 private:
  LsmSstableReader() = default;
  static Result<std::shared_ptr<LsmSstableReader>> open_source(
      std::shared_ptr<const std::vector<uint8_t>> owned,
      std::unique_ptr<durable::MappedRegion> region,
      std::span<const uint8_t> bytes, bool deferred, std::string name,
      const DeferredTableFacts* facts);
  std::span<const uint8_t> section(uint64_t offset, uint64_t size) const {
    return bytes_.subspan(offset, size);
  }
  std::optional<TableKeyRange> directory_key_range() const;
  // key_at's fast path: nullopt when the record is out of range, has an
  // unknown must-understand flag or a key past the keys section.
  std::optional<KeyBytes> key_in_place(uint64_t index) const;
  // The keys of every kFenceStride-th entry, kept in memory by a table
  // opened eagerly, so that a search from the first entry reads a few
  // pages of one stretch of the directory rather than a page per probe over
  // the whole of it. nullptr when a key could not be read in place.
  struct SearchFences;
  static constexpr uint64_t kFenceStride = 128;
  std::unique_ptr<const SearchFences> build_fences() const;
  // The bounds [lo, hi] within which the first entry not below the key
  // lies, by the fences.
  std::pair<uint64_t, uint64_t> fenced_bounds(std::string_view field,
                                              std::string_view value) const;

  std::shared_ptr<const std::vector<uint8_t>> owned_;
  std::unique_ptr<durable::MappedRegion> region_;
  std::span<const uint8_t> bytes_;
  std::shared_ptr<const std::string> name_;
  LsmHeader header_;
  TableGeometry geometry_;
  std::optional<durable::BloomFilterView> bloom_;  // over bytes_
  std::optional<TableKeyRange> key_range_;
  std::unique_ptr<const SearchFences> fences_;  // set at open, or never

  mutable std::atomic<State> state_{State::kPending};
  mutable std::atomic<uint64_t> hashed_bytes_{0};
  mutable Mutex once_mutex_;  // guards the two once-set texts
  mutable std::optional<std::string> failure_message_;
  mutable std::optional<std::string> first_hash_label_;
};

// The repair advice of the integrity messages.
extern const char kTableCureText[];

}  // namespace tavrin::metadata_index::lsm

// ColumnStore: scalar field values of entities (signed 64-bit numbers,
// 64-bit floats, texts) keyed by entity int, for reads ordered, ranged or
// filtered by a field. Rows (value, entity int) enter a field's tail buffer
// of their kind; the host drains a tail into an immutable "XDIC" segment
// (flush_tail_buffer), keeps the bytes itself and loads them back under a
// segment id of its choosing. A deletion records a tombstone; a later write
// of a tombstoned entity revives it: its older tail rows are purged and an
// epoch is recorded below which its segment rows stay dead (scan_context.h).
//
// The store writes no file and keeps nothing on disk: durability is the
// host's, through the segment bytes and the revival records it saves.
//
// Reads (the headers beside this one) take the store const; they may fill
// per-field caches (sorted tail copies, an entity index), so the store is
// not thread-safe at all: one call at a time, as the JavaScript thread makes
// them. `generation` and the batch counters change by atomic increments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "column_store/column_tail.h"
#include "column_store/scan_context.h"
#include "column_store/segment/xdic_format.h"
#include "common/flat_text_map.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "codecs/posting_list.h"

namespace tavrin::column_store {

class EntityIndex;  // scalars_for_ids.cpp

// Everything the store holds for one field. Entries that may be absent are
// pointers that are null while absent (an existing entry may be empty).
class FieldColumns {
 public:
  FieldColumns();
  ~FieldColumns();
  FieldColumns(const FieldColumns&) = delete;
  FieldColumns& operator=(const FieldColumns&) = delete;

  // Loaded segments and their ids, parallel, in load order (a replaced
  // segment keeps its place).
  std::span<const ColumnSegment* const> segments() const {
    return segment_ptrs_;
  }
  std::span<const uint64_t> segment_ids() const { return segment_ids_; }
  const NumericTail* numeric_tail() const { return numeric_.get(); }
  const FloatTail* float_tail() const { return float_.get(); }
  const StringTail* string_tail() const { return string_.get(); }
  const codecs::PostingList* tombstones() const { return tombstones_.get(); }
  const RevivedMap* revived() const { return revived_.get(); }
  std::optional<uint64_t> max_segment_id() const { return max_segment_id_; }

  // Rows remain in a segment or a non-empty tail.
  bool has_rows() const;
  // The kind tests: a tail entry decides (float, string or numeric; an
  // empty entry too), else the first loaded segment's value type.
  bool is_float_field() const;
  bool is_string_field() const;
  // The one kind a read takes: string, else float, else numeric.
  ColumnValueKind read_kind() const;
  // The liveness inputs of a read over every segment of the field.
  ScanContext scan_context() const;

  // Raised whenever a loaded segment is replaced (appends do not raise it).
  uint64_t segments_version() const { return segments_version_; }
  // The entity index of the segments (scalars_for_ids.cpp): a cache that
  // reads keep.
  std::unique_ptr<EntityIndex>& entity_index() const { return entity_index_; }

 private:
  friend class ColumnStore;

  struct Loaded {
    std::string id_text;
    uint64_t id;
    std::unique_ptr<ColumnSegment> segment;
  };
  void install(std::string id_text, uint64_t id,
               std::unique_ptr<ColumnSegment> segment);
  // A tail entry of `kind` says yes, one of another kind no; without tails
  // the first loaded segment's value type decides.
  bool is_kind(ColumnValueKind kind) const;
  // The field's tail of a kind, made when absent (sized for the rows its
  // previous tail of that kind drained).
  NumericTail& numeric_for_write();
  FloatTail& float_for_write();
  StringTail& string_for_write();

  std::vector<Loaded> loaded_;
  std::vector<const ColumnSegment*> segment_ptrs_;
  std::vector<uint64_t> segment_ids_;
  uint64_t segments_version_ = 0;
  std::unique_ptr<NumericTail> numeric_;
  std::unique_ptr<FloatTail> float_;
  std::unique_ptr<StringTail> string_;
  std::unique_ptr<codecs::PostingList> tombstones_;
  std::unique_ptr<RevivedMap> revived_;
  std::optional<uint64_t> max_segment_id_;
  // Rows drained by the last flush of each kind (numeric, float, string).
  size_t drained_rows_[3] = {0, 0, 0};
  mutable std::unique_ptr<EntityIndex> entity_index_;
};

class ColumnStore {
 public:
  ColumnStore() = default;
  ColumnStore(const ColumnStore&) = delete;
  ColumnStore& operator=(const ColumnStore&) = delete;

  // ---- State ------------------------------------------------------------

  // The field's columns, or null when the store never saw the field.
  const FieldColumns* field(std::string_view name) const;

  // +1 per appended row, per delete_entity and per restore_revived.
  uint64_t generation() const {
    return generation_.load(std::memory_order_relaxed);
  }
  std::optional<uint64_t> watermark() const { return watermark_; }
  // Keeps the larger of the stored watermark and `generation`.
  void set_watermark(uint64_t generation);
  const BatchCounters& batch_counters() const { return batch_counters_; }
  BatchCounters& batch_counters() { return batch_counters_; }

  // Rows remain for the field in a segment or a non-empty tail (tombstones
  // and revivals are not consulted).
  bool has_field(std::string_view name) const;
  // The rows of the field's three tails (tombstoned ones too), modulo 2^32.
  uint32_t tail_buffer_size(std::string_view name) const;

  // ---- Writes -----------------------------------------------------------

  // Appends one row to the field's tail of the kind, after the revival
  // step. Never fails.
  void append_numeric(std::string_view field, uint64_t entity, int64_t value);
  void append_float(std::string_view field, uint64_t entity, double value);
  void append_string(std::string_view field, uint64_t entity,
                     std::string_view value);
  // Appends `count` rows of a numeric or float lane (8-byte little-endian
  // values and entity ints), row by row as the single appends do.
  void append_fixed_lane(std::string_view field, ColumnValueKind kind,
                         const uint8_t* values, const uint8_t* entities,
                         size_t count);
  // Appends the rows of a string lane.
  void append_string_lane(std::string_view field, const uint8_t* entities,
                          std::span<const std::string_view> texts);

  // Tombstones the entity in the field and forgets its revival epoch; rows
  // stay in place and are skipped by the reads.
  void delete_entity(std::string_view field, uint64_t entity);

  // ---- Segments ---------------------------------------------------------

  // Drains one tail of the field (string, else float, else numeric) into a
  // sorted segment with this tag and returns its bytes; nullopt when no
  // tail has rows (an empty numeric tail is dropped). The tail is removed
  // only once its segment is written: on a writer's error it stays whole.
  Result<std::optional<LargeBytes>> flush_tail_buffer(
      std::string_view field, uint8_t tag);

  // Maps the regular file `path` read-only, parses it and loads it under
  // (field, segment id text), replacing a segment loaded under the same
  // text. On any error the store is unchanged.
  Status load_segment_from_path(durable::FileSystem& fs,
                                std::string_view field,
                                std::string_view segment_id,
                                const std::string& path);
  // The same over a copy of `bytes`.
  Status load_segment_from_buffer(std::string_view field,
                                  std::string_view segment_id,
                                  std::span<const uint8_t> bytes);

  // ---- Revival records --------------------------------------------------

  // The field's revival records, 16 bytes each (entity int, epoch; u64
  // little-endian), ascending by entity int; empty when there are none.
  std::vector<uint8_t> revived_pairs(std::string_view field) const;
  // Applies revival records (any order; the later of two for one entity
  // wins), skipping those of entities tombstoned in the field; returns how
  // many were skipped. A length that is not a multiple of 16 is refused and
  // nothing changes.
  Result<uint32_t> restore_revived(std::string_view field,
                                   std::span<const uint8_t> records);

 private:
  FieldColumns& field_for_write(std::string_view name);
  void revive_if_tombstoned(FieldColumns& f, uint64_t entity);
  Status install(std::string_view field, std::string_view segment_id,
                 SegmentBytes bytes);
  void bump_generation(uint64_t by) {
    generation_.fetch_add(by, std::memory_order_relaxed);
  }

  std::optional<uint64_t> watermark_;
  FlatTextMap<std::unique_ptr<FieldColumns>> fields_;
  std::atomic<uint64_t> generation_{0};
  BatchCounters batch_counters_;
};

// The segment id of (field, text): an optional "+" and one or more ASCII
// digits whose value fits in u64 (leading zeros allowed).
Result<uint64_t> parse_segment_id(std::string_view field,
                                  std::string_view text);

}  // namespace tavrin::column_store

/*
 * Holds each field's rows as loaded segments plus one in-memory tail per value kind, with a
 * tombstone list for deleted entities and an epoch for each revived one. An append creates the
 * field if needed, revives the entity if it is tombstoned, pushes to the tail and bumps the
 * generation. A delete only marks the entity; its old tail rows are purged when a later append
 * revives it. Page lanes are copied in bulk where no tombstone can interfere.
 */
#include "column_store/column_store.h"

#include <algorithm>

#include "column_store/entity_index.h"
#include "common/saturating.h"

namespace tavrin::column_store {

FieldColumns::FieldColumns() = default;
FieldColumns::~FieldColumns() = default;

// Tombstones are not consulted, so a field whose entities are all deleted still has rows. A loaded
// segment counts without its size being looked at.
bool FieldColumns::has_rows() const {
  return !loaded_.empty() || (numeric_ && !numeric_->empty()) ||
         (float_ && !float_->empty()) || (string_ && !string_->empty());
}

bool FieldColumns::is_kind(ColumnValueKind kind) const {
  // The order must match the numeric values of ColumnValueKind, which index this array.
  const bool tails[] = {numeric_ != nullptr, float_ != nullptr,
                        string_ != nullptr};
  if (tails[static_cast<size_t>(kind)]) return true;
  // A tail of another kind settles the answer, even when the segments are of the asked kind.
  // Segments decide only while no tail exists, and the first one speaks for them all.
  if (tails[0] || tails[1] || tails[2]) return false;
  return !loaded_.empty() &&
         loaded_.front().segment->value_type() == static_cast<uint8_t>(kind);
}

bool FieldColumns::is_float_field() const {
  return is_kind(ColumnValueKind::kFloat);
}

bool FieldColumns::is_string_field() const {
  return is_kind(ColumnValueKind::kString);
}

// With tails of several kinds, string wins over float and float over numeric. A field with no tail
// and no segment reads as numeric.
ColumnValueKind FieldColumns::read_kind() const {
  if (is_string_field()) return ColumnValueKind::kString;
  if (is_float_field()) return ColumnValueKind::kFloat;
  return ColumnValueKind::kNumeric;
}

// The tombstone and revival pointers are borrowed from this field, so the context must not outlive
// them. Empty sets are not passed on.
ScanContext FieldColumns::scan_context() const {
  ScanContext context;
  context.segment_ids = segment_ids_;
  if (tombstones_ && !tombstones_->is_empty())
    context.tombstones = tombstones_.get();
  if (revived_ && !revived_->empty()) context.revived = revived_.get();
  return context;
}

void FieldColumns::install(std::string id_text, uint64_t id,
                           std::unique_ptr<ColumnSegment> segment) {
  // Never goes down, even when a segment is replaced under a lower id: revival epochs are computed
  // from it.
  max_segment_id_ = std::max(max_segment_id_.value_or(0), id);
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (loaded_[i].id_text != id_text) continue;
    loaded_[i].id = id;
    loaded_[i].segment = std::move(segment);
    // The assignment above destroyed the old segment, so the raw pointer at the same index must be
    // refreshed. The three vectors stay aligned by index.
    segment_ptrs_[i] = loaded_[i].segment.get();
    segment_ids_[i] = id;
    ++segments_version_;
    return;
  }
  loaded_.push_back({std::move(id_text), id, std::move(segment)});
  // Taken from the stored owner, since `segment` has been moved from. The pointee stays put when
  // loaded_ regrows.
  segment_ptrs_.push_back(loaded_.back().segment.get());
  segment_ids_.push_back(id);
}

namespace {
template <class Tail>
Tail& tail_for_write(std::unique_ptr<Tail>& slot, size_t drained) {
  if (!slot) {
    slot = std::make_unique<Tail>();
    // The hint is given once, at creation; later calls return the existing tail unchanged.
    slot->set_capacity_hint(drained);
  }
  return *slot;
}
}  // namespace

NumericTail& FieldColumns::numeric_for_write() {
  return tail_for_write(numeric_, drained_rows_[0]);
}
FloatTail& FieldColumns::float_for_write() {
  return tail_for_write(float_, drained_rows_[1]);
}
StringTail& FieldColumns::string_for_write() {
  return tail_for_write(string_, drained_rows_[2]);
}

const FieldColumns* ColumnStore::field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second.get();
}

FieldColumns& ColumnStore::field_for_write(std::string_view name) {
  // A new entry starts as a null pointer and is filled at once. Fields live behind pointers, so a
  // returned reference survives growth of the map.
  auto [it, added] = fields_.try_emplace(name);
  if (added) it->second = std::make_unique<FieldColumns>();
  return *it->second;
}

void ColumnStore::set_watermark(uint64_t generation) {
  // Only rises: setting 7 after 9 leaves 9.
  watermark_ = std::max(watermark_.value_or(0), generation);
}

bool ColumnStore::has_field(std::string_view name) const {
  const FieldColumns* f = field(name);
  return f != nullptr && f->has_rows();
}

// Counts rows physically in the tails, those of tombstoned entities included; segments are left
// out.
uint32_t ColumnStore::tail_buffer_size(std::string_view name) const {
  const FieldColumns* f = field(name);
  if (f == nullptr) return 0;
  uint32_t total = 0;
  if (f->numeric_) total += static_cast<uint32_t>(f->numeric_->size());
  if (f->float_) total += static_cast<uint32_t>(f->float_->size());
  if (f->string_) total += static_cast<uint32_t>(f->string_->size());
  return total;
}

void ColumnStore::revive_if_tombstoned(FieldColumns& f, uint64_t entity) {
  if (!f.tombstones_ || !f.tombstones_->contains(entity)) return;
  // Segments loaded later carry higher ids; at the top of the id range the
  // epoch stays at the top (never wraps to 0, which would revive every
  // old row).
  const uint64_t epoch =
      f.max_segment_id_ ? saturating_add(*f.max_segment_id_, uint64_t{1}) : 1;
  // With the tombstone gone, nothing would hide the entity's old tail rows, so all three tails are
  // purged. For segment rows the epoch is one past the highest loaded id: 8 when that is 7, and 1
  // when none is loaded.
  f.tombstones_->remove(entity);
  if (f.numeric_) f.numeric_->purge(entity);
  if (f.float_) f.float_->purge(entity);
  if (f.string_) f.string_->purge(entity);
  if (!f.revived_) f.revived_ = std::make_unique<RevivedMap>();
  f.revived_->insert_or_assign(entity, epoch);
}

void ColumnStore::append_numeric(std::string_view field, uint64_t entity,
                                 int64_t value) {
  FieldColumns& f = field_for_write(field);
  // Must come before the push, or the purge would take the new row with the old ones.
  revive_if_tombstoned(f, entity);
  f.numeric_for_write().push(value, entity);
  bump_generation(1);
}

void ColumnStore::append_float(std::string_view field, uint64_t entity,
                               double value) {
  FieldColumns& f = field_for_write(field);
  revive_if_tombstoned(f, entity);
  f.float_for_write().push(value, entity);
  bump_generation(1);
}

void ColumnStore::append_string(std::string_view field, uint64_t entity,
                                std::string_view value) {
  FieldColumns& f = field_for_write(field);
  revive_if_tombstoned(f, entity);
  f.string_for_write().push(value, entity);
  bump_generation(1);
}

void ColumnStore::append_fixed_lane(std::string_view field,
                                    ColumnValueKind kind,
                                    const uint8_t* values,
                                    const uint8_t* entities, size_t count) {
  // An empty lane neither creates the field nor moves the generation.
  if (count == 0) return;
  FieldColumns& f = field_for_write(field);
  if (f.tombstones_ && !f.tombstones_->is_empty()) {
    // A revival purges earlier rows, so rows go one by one.
    for (size_t i = 0; i < count; ++i) {
      const uint64_t entity = load_u64(entities + i * 8);
      const uint64_t bits = load_u64(values + i * 8);
      // The same 8 bytes are read as a two's complement integer or as a double. Any kind but
      // numeric is taken as float.
      if (kind == ColumnValueKind::kNumeric)
        append_numeric(field, entity, static_cast<int64_t>(bits));
      else
        append_float(field, entity, std::bit_cast<double>(bits));
    }
    // No bump here: the single-row appends have already bumped once per row.
    return;
  }
  // No entity of the field is tombstoned, and a page never deletes: every
  // revival step would be a no-op, so the rows go in one copy.
  if (kind == ColumnValueKind::kNumeric)
    f.numeric_for_write().append_raw(values, entities, count);
  else
    f.float_for_write().append_raw(values, entities, count);
  bump_generation(count);
}

void ColumnStore::append_string_lane(std::string_view field,
                                     const uint8_t* entities,
                                     std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  FieldColumns& f = field_for_write(field);
  // Tested once for the lane: the loop can only remove tombstones, so false stays false. If entity
  // 5 is tombstoned and occurs twice, its first row revives it and its second finds no tombstone,
  // so both stay.
  const bool revivals = f.tombstones_ && !f.tombstones_->is_empty();
  // The reference holds through the loop, because a revival purges rows inside the tail and does
  // not replace the tail.
  StringTail& tail = f.string_for_write();
  tail.reserve_more(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const uint64_t entity = load_u64(entities + i * 8);
    if (revivals) revive_if_tombstoned(f, entity);
    tail.push(texts[i], entity);
  }
  bump_generation(texts.size());
}

void ColumnStore::delete_entity(std::string_view field, uint64_t entity) {
  // An unknown field is created just to hold the tombstone; has_field stays false for it.
  FieldColumns& f = field_for_write(field);
  // An entity has a tombstone or a revival epoch, not both; revive_if_tombstoned keeps the same
  // rule from the other side.
  if (f.revived_) f.revived_->erase(entity);
  if (!f.tombstones_)
    f.tombstones_ = std::make_unique<codecs::PostingList>(IdSpace::kU64);
  (void)f.tombstones_->add(entity);  // a U64 list never refuses
  // Bumped even when the entity was already tombstoned or never had a row.
  bump_generation(1);
}

}  // namespace tavrin::column_store

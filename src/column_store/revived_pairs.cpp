// The revival records of a field as 16-byte (entity int, epoch) records.
#include <algorithm>
#include <utility>

#include "column_store/column_store.h"

namespace tavrin::column_store {

namespace {
constexpr size_t kRecordBytes = 16;
}  // namespace

std::vector<uint8_t> ColumnStore::revived_pairs(std::string_view name) const {
  const FieldColumns* f = field(name);
  // A map that exists but is empty exports the same as no map.
  if (f == nullptr || f->revived_ == nullptr || f->revived_->empty()) return {};
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(f->revived_->size());
  f->revived_->for_each(
      [&](uint64_t entity, uint64_t epoch) { pairs.emplace_back(entity, epoch); });
  // The map iterates in no defined order; sorting by entity makes equal contents give equal bytes.
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint8_t> out(pairs.size() * kRecordBytes);
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Record 2, for example, fills bytes 32 to 47: entity at 32, epoch at 40.
    store_u64(out.data() + i * kRecordBytes, pairs[i].first);
    store_u64(out.data() + i * kRecordBytes + 8, pairs[i].second);
  }
  return out;
}

Result<uint32_t> ColumnStore::restore_revived(std::string_view name,
                                              std::span<const uint8_t> records) {
  // Tested before field_for_write(), so a buffer of the wrong length is refused before the field
  // is touched.
  if (records.size() % kRecordBytes != 0)
    return Status::invalid_argument(
        "restoreRevived('" + std::string(name) + "'): buffer is " +
        std::to_string(records.size()) +
        " bytes — revival records are 16-byte (id, epoch) pairs, so this "
        "artifact is truncated and cannot be applied honestly");
  FieldColumns& f = field_for_write(name);
  if (!f.revived_) f.revived_ = std::make_unique<RevivedMap>();
  uint32_t skipped = 0;
  for (size_t at = 0; at < records.size(); at += kRecordBytes) {
    const uint64_t entity = load_u64(records.data() + at);
    // A tombstoned entity stays deleted: its record is counted for the caller and the remaining
    // records still apply.
    if (f.tombstones_ && f.tombstones_->contains(entity)) {
      ++skipped;
      continue;
    }
    // Replaces an epoch already held; among records repeating an entity, the last one wins.
    f.revived_->insert_or_assign(entity, load_u64(records.data() + at + 8));
  }
  // Runs even when every record was skipped or the buffer was empty.
  bump_generation(1);
  return skipped;
}

}  // namespace tavrin::column_store

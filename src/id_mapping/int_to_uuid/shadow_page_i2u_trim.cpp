// The arena trim of the int_to_uuid store: its base file, then its delta log
// and archives.
#include <cerrno>

#include "durable/log_trim.h"
#include "durable/shadow_store/store_trim.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace tavrin::id_mapping {
namespace {

// The base's row. REQUIRES: both store locks (`st` from lock_state()).
ArenaTrimReport trim_base(durable::FileSystem& fs, const std::string& dir,
                          const durable::GenerationPinTracker& pins,
                          I2uStoreState& st, uint64_t size) {
  const std::string label(kIntToUuidLabel);
  const std::string path = durable::path_join(dir, st.base_name);
  const std::string row_path = durable::trim_row_path(path);
  auto refuse = [&](std::string reason) {
    return ArenaTrimReport::refused(label, row_path, std::move(reason), size);
  };

  if (auto pinned = pins.min_pinned())
    return refuse(pinned_base_refusal(*pinned));
  if (st.base.use_count() > 1)
    return refuse(std::string(kBuildHoldsBaseRefusal));

  const uint64_t assigned = st.base->header_next_int();
  const uint64_t slots = int_to_uuid_trim_slots(assigned);
  const uint64_t target = iuid::size_for_capacity(slots);
  if (target >= size)
    return ArenaTrimReport::trimmed(label, row_path, size, size);
  if (slots <= assigned) return refuse(watermark_trim_refusal(slots, assigned));

  auto failed = [&](const BinaryIdMapperError& error) {
    // The file may already be shorter than the old mapping; slots at or
    // beyond the target are empty (they lie above the watermark), so
    // reading none of them keeps every answer and every access in the file.
    st.base->limit_capacity(slots);
    return refuse(durable::trim_refusal_reason("base", error.message()));
  };
  if (Status s = st.base->sync(); !s.is_ok())
    return failed(BinaryIdMapperError::io(s));
  const iuid::Layout& layout =
      st.base->wide() ? iuid::kWideLayout : iuid::kNarrowLayout;
  auto sizes = durable::shrink_arena_file(
      fs, path, iuid::kHeaderSize, iuid::kSlotSize, layout.capacity_at, slots);
  if (!sizes) return failed(BinaryIdMapperError::io(sizes.error()));
  auto reopened = IuidBase::open(fs, path);
  if (!reopened) return failed(reopened.error());
  st.base = std::move(*reopened);
  return ArenaTrimReport::trimmed(label, row_path, size, sizes->after);
}

}  // namespace

void ShadowPageI2uStore::trim_arenas(std::vector<ArenaTrimReport>* rows) {
  LockedState locked = lock_state();
  const std::string path = durable::path_join(dir_, locked->base_name);
  auto before = fs_.stat(path);
  const uint64_t size = before && before->exists ? before->size : 0;
  rows->push_back(trim_base(fs_, dir_, *pins_, *locked, size));
  trim_delta_log_rows(fs_, *locked->log, kIntToUuidLabel, rows);
  auto after = fs_.stat(path);
  reserved_bytes_.store(after && after->exists ? after->size : size,
                        std::memory_order_release);
}

}  // namespace tavrin::id_mapping

// Opening an int_to_uuid store: the shadow-page store's open
// (shadow_store.h) with "IUID" slot bases, the watermark and the live
// adjustment.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace tavrin::id_mapping {

Result<std::unique_ptr<ShadowPageI2uStore>, ShadowPageI2uError>
ShadowPageI2uStore::open_or_create(durable::FileSystem& fs, std::string dir,
                                   uint64_t size, IdSpace id_space) {
  std::unique_ptr<ShadowPageI2uStore> store(
      new ShadowPageI2uStore(fs, std::move(dir), id_space));
  auto open_base = [&](const std::string& path) {
    return IuidBase::open(fs, path);
  };
  auto create_base = [&](const std::string& path) {
    return IuidBase::create(fs, path, size, id_space);
  };
  // Fills state_ with the base and the replayed delta; everything below reads both.
  if (auto s = store->open_files(open_base, create_base); !s)
    return std::move(s).error();
  I2uStoreState& st = store->state_;
  // Replay only raises the watermark, so the live adjustment is counted here, once, from the
  // finished delta.
  st.live_adjustment = live_adjustment_against(st.delta, *st.base);
  store->reserved_bytes_.store(
      std::max({st.base->file_length(),
                iuid::size_for_capacity(st.base->capacity_slots()), size}),
      std::memory_order_release);
  return store;
}

I2uStatus ShadowPageI2uStore::base_opened() {
  // The id space stored in the base replaces the one the caller passed.
  id_space_ = state_.base->id_space();
  // A plain store, not a raise: it would overwrite a higher watermark, so replayed records have to
  // come after it.
  next_int_.store(state_.base->header_next_int(), std::memory_order_release);
  return std::monostate{};
}

void ShadowPageI2uStore::record_replayed(const I2uRecord& record) {
  // Int 41 raises the watermark to 42. At the maximum, adding one would wrap to 0 and raise
  // nothing.
  raise_next_int(record.entity_int == UINT64_MAX ? UINT64_MAX
                                                 : record.entity_int + 1);
}

}  // namespace tavrin::id_mapping

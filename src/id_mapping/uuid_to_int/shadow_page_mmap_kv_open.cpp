// Opening the uuid_to_int store: the geometry checks, then the shadow-page
// store's open (shadow_store.h) with MKV1 bases.
#include <string>
#include <string_view>
#include <vector>

#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace tavrin::id_mapping {

// The order of the checks decides which error a caller sees: a geometry with too small a file and
// a val_size of 12 reports the file size. min_file_size() is computed from the geometry, so it
// runs only after validate_geometry() has accepted it.
ShadowKvStatus ShadowPageMmapKv::check_geometry(const MmapKvGeometry& geometry) {
  if (geometry.key_size != kUuidKeySize)
    return ShadowPageKvError::invariant(
        "ShadowPageMmapKv requires key_size = " + std::to_string(kUuidKeySize) +
        " (UUID fingerprint), got " + std::to_string(geometry.key_size));
  if (auto valid = MmapKv::validate_geometry(geometry); !valid)
    return ShadowPageKvError::base_store(valid.error());
  const uint64_t min_size = mkv1::min_file_size(geometry);
  if (geometry.sparse_file_size < min_size)
    return ShadowPageKvError::base_store(MmapKvError::invalid_file(
        "sparse_file_size " + std::to_string(geometry.sparse_file_size) +
        " too small (need at least " + std::to_string(min_size) + ")"));
  if (geometry.val_size > kDeltaValueBytes)
    return ShadowPageKvError::invariant(
        "val_size " + std::to_string(geometry.val_size) +
        " does not fit the 8-byte value field of a delta record");
  return std::monostate{};
}

ShadowKvResult<std::unique_ptr<ShadowPageMmapKv>>
ShadowPageMmapKv::open_or_create(durable::FileSystem& fs,
                                 const std::string& dir,
                                 const MmapKvGeometry& geometry) {
  if (auto valid = check_geometry(geometry); !valid)
    return std::move(valid).error();
  // The constructor is private, so std::make_unique cannot reach it. The value size passed here is
  // provisional: base_opened() replaces it with the one the base declares.
  std::unique_ptr<ShadowPageMmapKv> store(
      new ShadowPageMmapKv(fs, dir, geometry, geometry.val_size));
  auto open_base = [&](const std::string& path) {
    return MmapKv::open(fs, path);
  };
  // The return type is spelled out because the body returns an MmapKvError on some paths and a
  // base on another, which a lambda cannot deduce.
  auto create_base =
      [&](const std::string& path) -> Result<std::unique_ptr<MmapKv>,
                                             MmapKvError> {
    auto created = MmapKv::create(fs, path, geometry);
    if (!created) return std::move(created).error();
    // Empty, but durable, so that a power cut does not leave a torn file
    // for the next open to quarantine.
    Status s = (*created)->sync();
    // Syncing a file does not make its name in the directory durable, so the directory is synced
    // too, and only if the first sync succeeded.
    if (s.is_ok()) s = fs.sync_dir(dir);
    if (!s.is_ok()) return MmapKvError::io(s);
    return std::move(*created);
  };
  if (auto s = store->open_files(open_base, create_base); !s)
    return std::move(s).error();
  return store;
}

ShadowKvStatus ShadowPageMmapKv::base_opened() {
  const MmapKv& base = *state_.base;
  const MmapKvGeometry& own = base.geometry();
  // check_geometry() saw only the caller's geometry; an existing file brings its own, so the
  // limits are tested again here, before value_size_ changes.
  if (own.key_size != kUuidKeySize || own.val_size > kDeltaValueBytes)
    return ShadowPageKvError::invariant(
        "base " + base.path() + " declares key_size " +
        std::to_string(own.key_size) + " and val_size " +
        std::to_string(own.val_size) +
        "; this store needs 16-byte keys and at most 8-byte values");
  // From here on the file's size wins: opened with val_size 8 on a base that declares 4, the store
  // takes and returns 4-byte values.
  value_size_ = own.val_size;
  // The base is never written: writes go to the delta until a compaction
  // builds the next one.
  state_.base->freeze_directory();
  // Relaxed order is enough, as these are standalone gauges that publish no other data.
  base_entry_count_.store(base.len(), std::memory_order_relaxed);
  reserved_bytes_.store(base.mapped_length(), std::memory_order_relaxed);
  return std::monostate{};
}

}  // namespace tavrin::id_mapping

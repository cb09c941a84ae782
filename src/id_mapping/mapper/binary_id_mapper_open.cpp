// Opening a mapper with one writer per store: the locks of its two
// directories, and the sharing of a mapper this process has open already.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "durable/open_store_registry.h"
#include "durable/store_lock.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {
namespace {

using durable::FileId;
using durable::OpenStoreRegistry;

// An open mapper and the locks of its directories. The mapper closes first,
// then the locks go, then the registry forgets it: a reopen waiting on the
// registry finds the directories free.
struct LockedMapper {
  durable::OpenStoreRegistration registration;  // destroyed last
  std::vector<std::unique_ptr<durable::DirectoryLock>> locks;
  std::shared_ptr<BinaryIdMapper> mapper;  // the only reference
};

// The identity of `dir`, or nullopt while it does not exist.
MapperResult<std::optional<FileId>> existing_dir(durable::FileSystem& fs,
                                                 const std::string& dir) {
  auto info = fs.stat(dir);
  if (!info) return BinaryIdMapperError::io(info.error());
  if (!info->exists) return std::optional<FileId>();
  return std::optional<FileId>(info->id);
}

}  // namespace

MapperResult<std::shared_ptr<BinaryIdMapper>> BinaryIdMapper::open_or_create(
    durable::FileSystem& fs, BinaryIdMapperParams params) {
  return open_shared(fs, std::move(params), &BinaryIdMapper::open_unshared);
}

MapperResult<std::shared_ptr<BinaryIdMapper>> BinaryIdMapper::open_existing(
    durable::FileSystem& fs, BinaryIdMapperParams params) {
  return open_shared(fs, std::move(params),
                     &BinaryIdMapper::open_existing_unshared);
}

MapperResult<std::shared_ptr<BinaryIdMapper>> BinaryIdMapper::open_shared(
    durable::FileSystem& fs, BinaryIdMapperParams params, Opener opener) {
  // The limits come before the directories: a refused geometry creates
  // nothing, and refuses an open mapper's directories as any others.
  if (auto valid =
          ShadowPageMmapKv::check_geometry(uuid_to_int_geometry(params));
      !valid)
    return BinaryIdMapperError::shadow_page_kv(std::move(valid).error());
  // Declared before the registry lock so that it is dropped after it: the
  // last reference to a mapper runs its closing, which takes that lock.
  std::shared_ptr<void> open_store;
  OpenStoreRegistry& registry = OpenStoreRegistry::instance();
  MutexLock held(&registry.mutex());

  const std::string* paths[2] = {&params.uuid_to_int_path,
                                 &params.int_to_uuid_path};
  std::optional<FileId> ids[2];
  std::vector<FileId> known;
  for (int i = 0; i < 2; ++i) {
    auto id = existing_dir(fs, *paths[i]);
    if (!id) return std::move(id).error();
    ids[i] = *id;
    if (ids[i]) known.push_back(*ids[i]);
  }

  auto found = registry.find(known);
  if (found.store) {
    open_store = std::move(found.store);
    auto* open = static_cast<BinaryIdMapper*>(open_store.get());
    if (ids[0] && ids[1] && found.dirs == std::vector<FileId>{*ids[0], *ids[1]})
      return std::shared_ptr<BinaryIdMapper>(open_store, open);
    const int shared_dir =
        ids[0] && std::find(found.dirs.begin(), found.dirs.end(), *ids[0]) !=
                      found.dirs.end()
            ? 0
            : 1;
    return BinaryIdMapperError::io(Status::io_error(
        "store directory " + *paths[shared_dir] +
        " is open in this process in the mapper of uuid_to_int " +
        open->uuid_to_int_path() + " and int_to_uuid " +
        open->int_to_uuid_path() + "; it cannot be paired with " +
        *paths[1 - shared_dir]));
  }

  // Each lock failure reads as its store's own directory failure would.
  auto owner = std::make_shared<LockedMapper>();
  auto u2i_lock = durable::lock_store_directory(fs, params.uuid_to_int_path);
  if (!u2i_lock)
    return BinaryIdMapperError::shadow_page_kv(
        ShadowPageKvError::io(u2i_lock.error()));
  owner->locks.push_back(std::move(*u2i_lock));
  auto i2u_lock = durable::lock_store_directory(fs, params.int_to_uuid_path);
  if (!i2u_lock)
    return BinaryIdMapperError::from_int_to_uuid(
        ShadowPageI2uError::io(i2u_lock.error()));
  owner->locks.push_back(std::move(*i2u_lock));
  auto opened = opener(fs, std::move(params));
  if (!opened) return opened;
  owner->mapper = std::move(*opened);

  std::shared_ptr<BinaryIdMapper> shared(owner, owner->mapper.get());
  owner->registration.add(registry,
                          {owner->locks[0]->id(), owner->locks[1]->id()},
                          std::weak_ptr<void>(shared));
  return shared;
}

}  // namespace tavrin::id_mapping

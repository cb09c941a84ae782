// The stores open in this process, by the identity (device and inode) of
// their directories. Opening a store that is still open must share the open
// one: its directory lock would refuse a second writer, and the object that
// JavaScript dropped may simply not be collected yet.
//
// An entry lists the directories of one open store (a store may span
// several) and holds the store weakly. The store's owner calls remove()
// once its files are closed and its locks released; until then a lookup
// that meets the entry with the store gone waits, so a reopen right after
// the last reference went never races the closing.
//
// Thread safety: all members are thread-safe. Opens hold the registry's
// lock from lookup to add(), so two opens of one store are serialised.
// REQUIRES of callers: a store reference obtained under the lock must not
// be dropped while the lock is held (dropping the last one runs the
// closing, which takes the lock).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/mutex.h"
#include "durable/file_system.h"

namespace tavrin::durable {

class OpenStoreRegistry {
 public:
  // The process's registry; never destroyed, so stores closing during exit
  // may still use it.
  static OpenStoreRegistry& instance();

  // The lock an open holds from its lookup to its add().
  Mutex& mutex() TAVRIN_RETURN_CAPABILITY(mu_) { return mu_; }

  struct Found {
    std::shared_ptr<void> store;  // null when no open store has the dirs
    std::vector<FileId> dirs;     // the open store's directories, in order
  };
  // The open store holding any of `dirs`. mutex() is released while
  // waiting for a closing store.
  Found find(std::span<const FileId> dirs) TAVRIN_REQUIRES(mu_);

  // Records `store` as open over `dirs`. `token` identifies the entry for
  // remove(). REQUIRES: no entry has one of `dirs`.
  void add(std::vector<FileId> dirs, std::weak_ptr<void> store,
           const void* token) TAVRIN_REQUIRES(mu_);

  // Forgets the entry of `token` and wakes the lookups waiting for it.
  void remove(const void* token) TAVRIN_EXCLUDES(mu_);

 private:
  struct Entry {
    std::vector<FileId> dirs;
    std::weak_ptr<void> store;
    const void* token;
  };

  Mutex mu_;
  CondVar closed_{&mu_};
  std::vector<Entry> entries_ TAVRIN_GUARDED_BY(mu_);
};

// A store owner's entry in the registry. Declared as the owner's first member,
// so that it goes after the store and its locks have closed: the registry
// forgets the store only once a reopen can take its directories.
class OpenStoreRegistration {
 public:
  OpenStoreRegistration() = default;
  OpenStoreRegistration(const OpenStoreRegistration&) = delete;
  OpenStoreRegistration& operator=(const OpenStoreRegistration&) = delete;
  ~OpenStoreRegistration() {
    if (added_) OpenStoreRegistry::instance().remove(this);
  }

  // OpenStoreRegistry::add() under this registration's token.
  void add(OpenStoreRegistry& registry, std::vector<FileId> dirs,
           std::weak_ptr<void> store) TAVRIN_REQUIRES(registry.mutex()) {
    registry.add(std::move(dirs), std::move(store), this);
    added_ = true;
  }

 private:
  bool added_ = false;
};

}  // namespace tavrin::durable

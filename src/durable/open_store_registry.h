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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "durable/file_system.h"

namespace tavrin::durable {

class OpenStoreRegistry {
 public:
  // The process's registry; never destroyed, so stores closing during exit
  // may still use it.
  static OpenStoreRegistry& instance();

  std::unique_lock<std::mutex> lock() {
    return std::unique_lock<std::mutex>(mu_);
  }

  struct Found {
    std::shared_ptr<void> store;  // null when no open store has the dirs
    std::vector<FileId> dirs;     // the open store's directories, in order
  };
  // The open store holding any of `dirs`. REQUIRES: `held` holds lock();
  // it is released while waiting for a closing store.
  Found find(std::unique_lock<std::mutex>& held, std::span<const FileId> dirs);

  // Records `store` as open over `dirs`. `token` identifies the entry for
  // remove(). REQUIRES: `held` holds lock(); no entry has one of `dirs`.
  void add(std::unique_lock<std::mutex>& held, std::vector<FileId> dirs,
           std::weak_ptr<void> store, const void* token);

  // Forgets the entry of `token` and wakes the lookups waiting for it.
  // REQUIRES: the caller does not hold lock().
  void remove(const void* token);

 private:
  struct Entry {
    std::vector<FileId> dirs;
    std::weak_ptr<void> store;
    const void* token;
  };

  std::mutex mu_;
  std::condition_variable closed_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace tavrin::durable

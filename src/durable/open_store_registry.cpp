/*
 * Keeps a process-wide list of open stores, matched by any directory they share with a lookup.
 * Entries hold weak references, so a lookup either gets a live store or waits on the condition
 * that remove() signals.
 */
#include "durable/open_store_registry.h"

#include <algorithm>

namespace tavrin::durable {

OpenStoreRegistry& OpenStoreRegistry::instance() {
  static OpenStoreRegistry* registry = new OpenStoreRegistry();
  return *registry;
}

OpenStoreRegistry::Found OpenStoreRegistry::find(std::span<const FileId> dirs) {
  // Each round searches afresh, because the wait gives up the lock and entries_ may change
  // meanwhile, which would leave `match` dangling.
  for (;;) {
    auto match = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) {
      return std::any_of(dirs.begin(), dirs.end(), [&](const FileId& id) {
        return std::find(e.dirs.begin(), e.dirs.end(), id) != e.dirs.end();
      });
    });
    if (match == entries_.end()) return {};
    if (auto store = match->store.lock()) return {std::move(store), match->dirs};
    // The store is closing: its locks go before its entry does.
    closed_.wait();
  }
}

void OpenStoreRegistry::add(std::vector<FileId> dirs, std::weak_ptr<void> store,
                            const void* token) {
  entries_.push_back(Entry{std::move(dirs), std::move(store), token});
}

void OpenStoreRegistry::remove(const void* token) {
  {
    MutexLock guard(&mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
  }
  closed_.signal_all();
}

}  // namespace tavrin::durable

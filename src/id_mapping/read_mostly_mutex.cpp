#include "id_mapping/read_mostly_mutex.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/fatal.h"

namespace tavrin::id_mapping {
namespace {

void check(int rc, const char* what) {
  if (rc != 0)
    fatal(std::string("ReadMostlyMutex: ") + what + " failed: " +
          std::strerror(rc));
}

}  // namespace

ReadMostlyMutex::ReadMostlyMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "attribute init");
  check(pthread_rwlockattr_setkind_np(
            &attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "attribute kind");
  for (Shard& shard : shards_)
    check(pthread_rwlock_init(&shard.lock, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

ReadMostlyMutex::~ReadMostlyMutex() {
  for (Shard& shard : shards_) pthread_rwlock_destroy(&shard.lock);
}

size_t ReadMostlyMutex::thread_shard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard =
      next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

void ReadMostlyMutex::lock() {
  for (Shard& shard : shards_)
    check(pthread_rwlock_wrlock(&shard.lock), "write lock");
}

void ReadMostlyMutex::unlock() {
  for (size_t i = kShards; i-- > 0;)
    check(pthread_rwlock_unlock(&shards_[i].lock), "write unlock");
}

void ReadMostlyMutex::lock_shared() {
  check(pthread_rwlock_rdlock(&shards_[thread_shard()].lock), "read lock");
}

void ReadMostlyMutex::unlock_shared() {
  check(pthread_rwlock_unlock(&shards_[thread_shard()].lock), "read unlock");
}

}  // namespace tavrin::id_mapping

// ReadMostlyMutex: a reader-writer lock for state that many threads read and
// few write. Readers spread over cache-line-sized shards (each thread keeps
// to one), so concurrent readers do not contend on one lock word; a writer
// takes every shard, in order. Writers are preferred: a waiting writer holds
// back new readers of the shards it still needs, so a stream of readers
// cannot starve it.
//
// Meets the standard Lockable and SharedLockable requirements
// (std::unique_lock, std::shared_lock). Not recursive: a thread must not
// take it again, shared or exclusive, while it holds it. Misuse that the
// system reports (a deadlock, too many readers) ends the process.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>

namespace tavrin::id_mapping {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex();
  ~ReadMostlyMutex();
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    pthread_rwlock_t lock;
  };

  // The calling thread's shard; fixed for the thread's life.
  static size_t thread_shard();

  std::array<Shard, kShards> shards_;
};

}  // namespace tavrin::id_mapping

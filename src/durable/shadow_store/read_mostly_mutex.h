// ReadMostlyMutex: a reader-writer lock for state that many threads read and
// few write. A reader only increments a counter on a cache line of its own
// (threads are spread over 16 shards) and reads a writer flag that stays in
// every core's cache while no writer runs, so readers do not contend with
// one another. A writer raises the flag, which turns new readers away, and
// waits for the readers already inside to leave; writers go one at a time.
// Waits spin briefly and then sleep (futex, through std::atomic::wait).
//
// Held through ReaderLock and WriterLock (common/mutex.h); meets the
// standard Lockable and SharedLockable requirements too. Not recursive: a
// thread must not take it again, shared or exclusive, while it holds it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/mutex.h"

namespace tavrin::durable::shadow_store {

class TAVRIN_CAPABILITY("shared_mutex") ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  // The analysis cannot see the lock built of atomics below: the bodies go
  // unchecked, their callers are checked against these attributes.
  void lock() TAVRIN_ACQUIRE() TAVRIN_NO_THREAD_SAFETY_ANALYSIS;
  void unlock() TAVRIN_RELEASE() TAVRIN_NO_THREAD_SAFETY_ANALYSIS;
  void lock_shared() TAVRIN_ACQUIRE_SHARED() TAVRIN_NO_THREAD_SAFETY_ANALYSIS;
  void unlock_shared() TAVRIN_RELEASE_SHARED() TAVRIN_NO_THREAD_SAFETY_ANALYSIS;

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<uint32_t> readers{0};
  };

  // The calling thread's shard; fixed for the thread's life.
  static size_t thread_shard();

  std::array<Shard, kShards> shards_;
  // 1 while a writer holds the lock or waits for readers to leave.
  alignas(64) std::atomic<uint32_t> writer_{0};
  Mutex writers_;  // one writer at a time
};

}  // namespace tavrin::durable::shadow_store

// ReadMostlyMutex: a reader-writer lock for a store whose lookups far
// outnumber its writes. Readers register in one of 64 counters, each on a
// cache line of its own and chosen per thread, so that lookups on different
// cores never write a shared line; a writer announces itself, then waits for
// every counter to drain. Writers are serialised among themselves and take
// precedence: a reader that finds a writer announced steps back and sleeps
// until it leaves.
//
// Satisfies Lockable and SharedLockable (std::unique_lock, std::shared_lock).
// Not recursive in either mode: a thread holding the lock must not take it
// again (a shared re-lock deadlocks against a waiting writer). A shared lock
// must be released by the thread that took it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tavrin::id_mapping {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr size_t kReaderSlots = 64;
  struct alignas(64) ReaderSlot {
    std::atomic<uint64_t> readers{0};
  };

  static size_t my_slot();

  std::array<ReaderSlot, kReaderSlots> slots_;
  alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds
  std::atomic<uint32_t> sleepers_{0};  // readers waiting for the writer
  std::mutex writers_;
};

}  // namespace tavrin::id_mapping

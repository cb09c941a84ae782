#include "durable/shadow_store/read_mostly_mutex.h"

namespace tavrin::durable::shadow_store {
namespace {

// Spins before sleeping: readers stay inside for well under a microsecond,
// and so does a writer applying one change.
constexpr int kSpins = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `word` reads `until`.
void wait_for(std::atomic<uint32_t>& word, uint32_t until) {
  for (int i = 0; i < kSpins; ++i) {
    if (word.load(std::memory_order_seq_cst) == until) return;
    cpu_relax();
  }
  for (uint32_t v; (v = word.load(std::memory_order_seq_cst)) != until;)
    word.wait(v, std::memory_order_seq_cst);
}

}  // namespace

size_t ReadMostlyMutex::thread_shard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard =
      next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// The handshake: a reader increments its counter, then reads the flag; a
// writer raises the flag, then reads every counter. Both sides use
// sequentially consistent operations, so at least one of them sees the
// other: either the reader backs off or the writer waits for it.

void ReadMostlyMutex::lock_shared() {
  std::atomic<uint32_t>& readers = shards_[thread_shard()].readers;
  for (;;) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    // A writer wants in: step back out (waking it if it waits for this
    // shard) and wait until it is done.
    if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1)
      readers.notify_all();
    wait_for(writer_, 0);
  }
}

void ReadMostlyMutex::unlock_shared() {
  std::atomic<uint32_t>& readers = shards_[thread_shard()].readers;
  if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      writer_.load(std::memory_order_seq_cst) != 0)
    readers.notify_all();
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Shard& shard : shards_) wait_for(shard.readers, 0);
}

void ReadMostlyMutex::unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace tavrin::durable::shadow_store

#include "id_mapping/read_mostly_mutex.h"

#include "id_mapping/mapped_words.h"

namespace tavrin::id_mapping {

// Both sides announce themselves and then look at the other with
// sequentially consistent operations: a reader increments its counter then
// reads writer_, a writer sets writer_ then reads every counter, so at least
// one of them sees the other (and the reader steps back).

size_t ReadMostlyMutex::my_slot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot =
      next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
  return slot;
}

void ReadMostlyMutex::lock_shared() {
  std::atomic<uint64_t>& mine = slots_[my_slot()].readers;
  for (;;) {
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    mine.fetch_sub(1, std::memory_order_release);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (writer_.load(std::memory_order_seq_cst) != 0)
      writer_.wait(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ReadMostlyMutex::unlock_shared() {
  slots_[my_slot()].readers.fetch_sub(1, std::memory_order_release);
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (ReaderSlot& slot : slots_) {
    mapped::SpinWait spin;
    while (slot.readers.load(std::memory_order_seq_cst) != 0) spin.pause();
  }
}

void ReadMostlyMutex::unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  // A reader counts itself among the sleepers before it checks writer_ and
  // sleeps, so either it sees 0 here or this sees it and wakes it.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) writer_.notify_all();
  writers_.unlock();
}

}  // namespace tavrin::id_mapping

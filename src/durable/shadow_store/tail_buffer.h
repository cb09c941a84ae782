// TailBuffer: the writes a store applies while a maintenance pass builds its
// new base off-lock. A pass arms it empty at its snapshot, drains it while
// it catches its new delta log up, takes the rest at the swap (so that every
// record is replayed into the new log), and drops it when it defers or
// fails. Absent otherwise, so that capture costs nothing.
//
// Not thread-safe: it lives under its store's mutex.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace tavrin::durable::shadow_store {

template <class Record>
class TailBuffer {
 public:
  // Starts capturing, empty.
  void arm() {
    records_.clear();
    armed_ = true;
  }
  bool armed() const { return armed_; }

  // Appends a copy of a record the store has just applied, when armed.
  void capture(const Record& record) {
    if (armed_) records_.push_back(record);
  }

  // Hands over what was captured so far and goes on capturing (a swap
  // replays most of the tail before it takes the lock for the rest).
  std::vector<Record> drain() { return std::exchange(records_, {}); }

  // Ends capturing and hands over what was captured (nullopt when it was not
  // armed).
  std::optional<std::vector<Record>> take() {
    if (!armed_) return std::nullopt;
    armed_ = false;
    return std::exchange(records_, {});
  }

  // Ends capturing and forgets what was captured.
  void drop() {
    armed_ = false;
    std::vector<Record>().swap(records_);
  }

 private:
  bool armed_ = false;
  std::vector<Record> records_;
};

}  // namespace tavrin::durable::shadow_store

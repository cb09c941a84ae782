/*
 * Stores each neighbour row as a fixed block of slots, with its length and lock word held in
 * parallel buffers under the same row number. Locked operations build a RowGuard first and keep it
 * until they return; the guard is not reentrant, so none of them may call another on the same row.
 * Reading a row and then replacing it takes the lock twice, so an append made in between by
 * another thread is lost.
 */
#include "vector/ram_adjacency.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fatal.h"

namespace tavrin::vector {
namespace {
// read_row_unlocked reads slots and lengths while a locked writer may be
// storing them.
using row_words::load;
using row_words::store;
}  // namespace

// Holds one row's lock word: a three-state futex lock (free, held, held with
// waiters) so that an uncontended lock and unlock are one atomic each.
class RamAdjacency::RowGuard {
 public:
  RowGuard(const RamAdjacency& rows, uint32_t r) : word_(rows.locks_[check(rows, r)]) {
    uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire))
      return;
    // A failed exchange leaves the value it saw in expected. Writing 2 before sleeping tells the
    // holder to wake someone; if the exchange returns 0 the lock is ours, marked 2 even if nobody
    // waits, which costs at most one needless wake.
    if (expected != 2) expected = word_.exchange(2, std::memory_order_acquire);
    while (expected != 0) {
      // Returns at once if the word is no longer 2, so an unlock just before the sleep is not
      // missed.
      word_.wait(2, std::memory_order_relaxed);
      expected = word_.exchange(2, std::memory_order_acquire);
    }
  }
  ~RowGuard() {
    // One wake is enough: the woken thread takes the lock by writing 2 again, so its own unlock
    // wakes the next waiter.
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
  }
  RowGuard(const RowGuard&) = delete;
  RowGuard& operator=(const RowGuard&) = delete;

 private:
  // Runs inside the member initialiser, before the row number is used to index the lock words.
  static uint32_t check(const RamAdjacency& rows, uint32_t r) {
    TAVRIN_CHECK(r < rows.n_, "neighbour rows: row index out of range");
    return r;
  }
  std::atomic_ref<uint32_t> word_;
};

Result<std::unique_ptr<RamAdjacency>> RamAdjacency::create(
    uint64_t n, uint64_t max_degree) {
  const uint64_t capacity = std::min(max_degree, n);
  uint64_t slots;
  if (__builtin_mul_overflow(n, capacity, &slots))
    return Status::from_errno(ENOMEM);
  std::unique_ptr<RamAdjacency> rows(new RamAdjacency(n, max_degree, capacity));
  // Zero means both an empty row and a free lock, so zeroed buffers need no further setup.
  auto ids = CheckedBuffer<uint32_t>::zeroed(slots);
  if (!ids) return ids.error();
  auto lengths = CheckedBuffer<uint32_t>::zeroed(n);
  if (!lengths) return lengths.error();
  auto locks = CheckedBuffer<uint32_t>::zeroed(n);
  if (!locks) return locks.error();
  rows->ids_ = std::move(ids).value();
  rows->lengths_ = std::move(lengths).value();
  rows->locks_ = std::move(locks).value();
  return rows;
}

void RamAdjacency::read_row(uint32_t r, std::vector<uint32_t>& out) const {
  out.clear();
  RowGuard guard(*this, r);
  const uint32_t* row = ids_.data() + r * capacity_;
  out.insert(out.end(), row, row + lengths_[r]);
}

void RamAdjacency::read_row_unlocked(uint32_t r,
                                     std::vector<uint32_t>& out) const {
  TAVRIN_CHECK(r < n_, "neighbour rows: row index out of range");
  // The slots may be rewritten while they are copied, so the result can mix ids from before and
  // after a change.
  const uint32_t length = std::min<uint64_t>(load(&lengths_[r]), capacity_);
  out.resize(length);
  const uint32_t* row = ids_.data() + r * capacity_;
  for (uint32_t j = 0; j < length; ++j) out[j] = load(row + j);
}

void RamAdjacency::prefetch_row(uint32_t r) const {
  // A prefetch is only a hint, so an out-of-range row is ignored here instead of ending the
  // process.
  if (r >= n_) return;
  const char* row = reinterpret_cast<const char*>(ids_.data() + r * capacity_);
  const uint64_t bytes = capacity_ * sizeof(uint32_t);
  for (uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
}

void RamAdjacency::replace_row(uint32_t r, std::span<const uint32_t> ids) {
  RowGuard guard(*this, r);
  TAVRIN_CHECK(ids.size() <= capacity_, "neighbour rows: row list too long");
  uint32_t* row = ids_.data() + r * capacity_;
  for (size_t j = 0; j < ids.size(); ++j) store(row + j, ids[j]);
  store(&lengths_[r], static_cast<uint32_t>(ids.size()));
}

TryAddOutcome RamAdjacency::try_add_neighbor(uint32_t r, uint32_t id) {
  RowGuard guard(*this, r);
  uint32_t* row = ids_.data() + r * capacity_;
  const uint32_t length = lengths_[r];
  if (std::find(row, row + length, id) != row + length)
    return {TryAddOutcome::Kind::kAlreadyPresent, {}};
  if (length < max_degree_) {
    // Reaching capacity below max_degree means capacity is n. With n = 3 and max_degree = 8, a row
    // already holding 0, 1 and 2 can only be offered a new id that is not a node.
    TAVRIN_CHECK(length < capacity_, "neighbour rows: id outside the graph");
    store(row + length, id);
    store(&lengths_[r], length + 1);
    return {TryAddOutcome::Kind::kAdded, {}};
  }
  // The copy is taken under the lock, so it is the exact list that left no room.
  return {TryAddOutcome::Kind::kFull, std::vector<uint32_t>(row, row + length)};
}

}  // namespace tavrin::vector

// Batches of independent items over the shared pool, with results kept in
// item order: the batch forms of the codecs and distance functions (one
// query against many vectors, one value per Buffer) share this one loop.
//
// Small batches stay off the pool: below `pool_from` items run one after
// another on the calling thread and the first failure ends the batch. From
// `pool_from` on, contiguous runs of items go to the pool's workers and the
// calling thread; a failure stops every item not yet started, and the error
// returned is that of the lowest failing item seen (which one, when several
// fail at once, depends on scheduling). Results never depend on the pool's
// size. `item` must not throw and may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/thread_pool.h"

namespace tavrin {

// Items per pool chunk at least: enough to pay for the hand-off.
inline constexpr size_t kOrderedGrain = 16;

// Calls item(i) for every i in [0, count), for items that cannot fail,
// with the same split between the calling thread and the pool.
template <class F>
void for_each_in_order(size_t count, size_t pool_from, F&& item) {
  if (count < pool_from) {
    for (size_t i = 0; i < count; ++i) item(i);
    return;
  }
  parallel_chunks(count, kOrderedGrain, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) item(i);
  });
}

// Calls item(i) -> Status for every i in [0, count); OK when every item
// was, else the error of a failing one (see above).
template <class F>
Status run_in_order(size_t count, size_t pool_from, F&& item) {
  if (count < pool_from) {
    for (size_t i = 0; i < count; ++i) TAVRIN_RETURN_IF_ERROR(item(i));
    return Status::ok();
  }
  const size_t chunks = chunk_count(count, kOrderedGrain);
  std::vector<std::optional<Status>> failures(chunks);
  std::atomic<bool> stop{false};
  parallel_chunks(count, kOrderedGrain, [&](size_t k, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      Status st = item(i);
      if (!st.is_ok()) {
        failures[k] = std::move(st);
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  for (auto& failure : failures)
    if (failure) return std::move(*failure);
  return Status::ok();
}

// item(i) -> Result<T> for every i, the values in item order.
template <class T, class F>
Result<std::vector<T>> map_in_order(size_t count, size_t pool_from, F&& item) {
  std::vector<T> out(count);
  Status st = run_in_order(count, pool_from, [&](size_t i) -> Status {
    Result<T> r = item(i);
    if (!r) return std::move(r).error();
    out[i] = std::move(r).value();
    return Status::ok();
  });
  if (!st.is_ok()) return st;
  return out;
}

}  // namespace tavrin

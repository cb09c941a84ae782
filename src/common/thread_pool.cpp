#include "common/thread_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>

// ThreadSanitizer does not see the hand-off of a task to a TBB worker nor the
// join: both happen inside libtbb, which is not instrumented. The pool marks
// those two edges itself, so that what the caller wrote before a loop is
// ordered before every chunk, and every chunk before what the caller does
// after it. Chunks are not ordered among themselves: races between them are
// still reported.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_POOL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TAVRIN_POOL_TSAN)
#define TAVRIN_POOL_TSAN 1
#endif
#ifdef TAVRIN_POOL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tavrin {
namespace {

// One arena for the engine, made on first use.
oneapi::tbb::task_arena& arena() {
  static oneapi::tbb::task_arena shared(
      oneapi::tbb::info::default_concurrency());
  return shared;
}

// A happens-before edge for ThreadSanitizer: release on one thread, acquire
// on another.
inline void edge_release(char* sync) {
#ifdef TAVRIN_POOL_TSAN
  __tsan_release(sync);
#else
  (void)sync;
#endif
}
inline void edge_acquire(char* sync) {
#ifdef TAVRIN_POOL_TSAN
  __tsan_acquire(sync);
#else
  (void)sync;
#endif
}

using ChunkBody = std::function<void(size_t, size_t, size_t)>;

// One parallel_chunks call on the arena. TBB runs the chunks on workers,
// and runs the arena part itself on a worker when the caller cannot join
// the arena. The caller releases `fork_` before and acquires `join_` after;
// the arena part and each chunk acquire `fork_` first and release `join_`
// last. Each finds the two addresses from `this` before it reads anything
// the caller wrote, and the two are distinct so that chunks are not ordered
// among themselves (races between chunks are still reported).
class ChunkLoop {
 public:
  ChunkLoop(size_t count, size_t chunks, bool isolated, const ChunkBody& body)
      : count_(count), chunks_(chunks), isolated_(isolated), body_(body) {}

  void run() {
    edge_release(&fork_);
    arena().execute(*this);
    edge_acquire(&join_);
  }

  // The arena part; with `isolated_`, a waiting thread runs only this
  // loop's chunks.
  void operator()() const {
    edge_acquire(&fork_);
    if (isolated_)
      oneapi::tbb::this_task_arena::isolate([this] { chunks(); });
    else
      chunks();
    edge_release(&join_);
  }

 private:
  void chunks() const {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, chunks_, 1),
        [this](const oneapi::tbb::blocked_range<size_t>& r) {
          edge_acquire(&fork_);
          for (size_t k = r.begin(); k != r.end(); ++k)
            body_(k, k * count_ / chunks_, (k + 1) * count_ / chunks_);
          edge_release(&join_);
        },
        oneapi::tbb::simple_partitioner());
  }

  size_t count_;
  size_t chunks_;
  bool isolated_;
  const ChunkBody& body_;
  mutable char fork_ = 0;
  mutable char join_ = 0;
};

// parallel_chunks; with `isolated`, the waiting caller runs only this
// loop's chunks.
void run_chunks(size_t count, size_t grain, bool isolated,
                const ChunkBody& body) {
  const size_t chunks = chunk_count(count, grain);
  if (chunks == 0) return;
  if (chunks == 1) {
    body(0, 0, count);
    return;
  }
  ChunkLoop(count, chunks, isolated, body).run();
}

}  // namespace

size_t pool_concurrency() {
  return static_cast<size_t>(std::max(1, arena().max_concurrency()));
}

size_t chunk_count(size_t count, size_t grain) {
  if (grain == 0) grain = 1;
  if (count <= grain) return count == 0 ? 0 : 1;
  // A few chunks per worker, so that a slow chunk does not hold the rest.
  const size_t most = pool_concurrency() * 4;
  return std::min(most, (count + grain - 1) / grain);
}

void parallel_chunks(size_t count, size_t grain,
                     const std::function<void(size_t, size_t, size_t)>& body) {
  run_chunks(count, grain, false, body);
}

size_t claim_task_count(size_t count, size_t batch) {
  if (batch == 0) batch = 1;
  return std::min(pool_concurrency(), (count + batch - 1) / batch);
}

void parallel_claims(size_t count, size_t batch,
                     const std::function<void(size_t, size_t, size_t)>& body) {
  if (batch == 0) batch = 1;
  const size_t tasks = claim_task_count(count, batch);
  std::atomic<size_t> next{0};
  auto run_task = [&](size_t task) {
    for (;;) {
      const size_t lo = next.fetch_add(batch, std::memory_order_relaxed);
      if (lo >= count) return;
      body(task, lo, std::min(count, lo + batch));
    }
  };
  if (tasks <= 1) {
    if (tasks == 1) run_task(0);
    return;
  }
  ChunkLoop(tasks, tasks, false, [&](size_t task, size_t, size_t) {
    run_task(task);
  }).run();
}

void parallel_for(size_t begin, size_t end, size_t grain,
                  const std::function<void(size_t, size_t)>& body) {
  if (end <= begin) return;
  parallel_chunks(end - begin, grain, [&](size_t, size_t lo, size_t hi) {
    body(begin + lo, begin + hi);
  });
}

void parallel_for_isolated(size_t begin, size_t end, size_t grain,
                           const std::function<void(size_t, size_t)>& body) {
  if (end <= begin) return;
  run_chunks(end - begin, grain, true, [&](size_t, size_t lo, size_t hi) {
    body(begin + lo, begin + hi);
  });
}

}  // namespace tavrin

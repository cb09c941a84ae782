#include "common/thread_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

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

// The happens-before edges of one loop: the caller releases `fork` before
// the chunks start and acquires `join` after they end; each chunk acquires
// `fork` first and releases `join` last. Two addresses, so that no chunk
// synchronises with another one.
struct LoopEdges {
  char fork = 0;
  char join = 0;
#ifdef TAVRIN_POOL_TSAN
  void before_chunks() { __tsan_release(&fork); }
  void chunk_starts() { __tsan_acquire(&fork); }
  void chunk_ends() { __tsan_release(&join); }
  void after_chunks() { __tsan_acquire(&join); }
#else
  void before_chunks() {}
  void chunk_starts() {}
  void chunk_ends() {}
  void after_chunks() {}
#endif
};

// One arena for the engine, made on first use.
oneapi::tbb::task_arena& arena() {
  static oneapi::tbb::task_arena shared(
      oneapi::tbb::info::default_concurrency());
  return shared;
}

// parallel_chunks; with `isolated`, the waiting caller runs only this
// loop's chunks.
void run_chunks(size_t count, size_t grain, bool isolated,
                const std::function<void(size_t, size_t, size_t)>& body) {
  const size_t chunks = chunk_count(count, grain);
  if (chunks == 0) return;
  if (chunks == 1) {
    body(0, 0, count);
    return;
  }
  LoopEdges edges;
  auto run = [&](size_t k) {
    body(k, k * count / chunks, (k + 1) * count / chunks);
  };
  auto loop = [&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, chunks, 1),
        // The edges first and last: everything else this task reads of the
        // caller's frame is ordered after the fork.
        [&edges, &run](const oneapi::tbb::blocked_range<size_t>& r) {
          edges.chunk_starts();
          for (size_t k = r.begin(); k != r.end(); ++k) run(k);
          edges.chunk_ends();
        },
        oneapi::tbb::simple_partitioner());
  };
  edges.before_chunks();
  arena().execute([&] {
    if (isolated)
      oneapi::tbb::this_task_arena::isolate(loop);
    else
      loop();
  });
  edges.after_chunks();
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

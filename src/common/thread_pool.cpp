#include "common/thread_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

namespace tavrin {
namespace {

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
  auto run = [&](size_t k) {
    body(k, k * count / chunks, (k + 1) * count / chunks);
  };
  auto loop = [&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, chunks, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          for (size_t k = r.begin(); k != r.end(); ++k) run(k);
        },
        oneapi::tbb::simple_partitioner());
  };
  arena().execute([&] {
    if (isolated)
      oneapi::tbb::this_task_arena::isolate(loop);
    else
      loop();
  });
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

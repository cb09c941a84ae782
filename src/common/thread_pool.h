// The engine's one pool of worker threads for data-parallel work (a scan of
// every slot of a store, a bulk check). Every subsystem shares it, so that
// the engine never runs more busy workers than the machine has cores.
//
// Thread safety: every function may be called from any thread, also from
// inside a running parallel_for (the inner loop then shares the workers).
// Never throws: `body` must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace tavrin {

// The workers the pool runs at most (the cores this process may use).
size_t pool_concurrency();

// Splits [0, count) into chunk_count(count, grain) consecutive chunks of
// near-equal size and calls body(k, chunk_begin, chunk_end) once for each
// chunk k, on the pool's workers and the calling thread, in no particular
// order. Chunk k+1 starts where chunk k ends. Returns once every chunk has
// run; a single chunk runs on the calling thread alone. For callers that
// keep one result per chunk and merge the results in chunk order.
void parallel_chunks(size_t count, size_t grain,
                     const std::function<void(size_t, size_t, size_t)>& body);

// The chunks parallel_chunks makes of `count` indices: 0 for none, 1 when
// `count` is at most `grain` (0 counts as 1), else a few per worker with
// at least about `grain` indices each. Fixed for a process.
size_t chunk_count(size_t count, size_t grain);

// For loops whose items differ much in cost: claim_task_count(count, batch)
// tasks (at most one per worker) run on the pool's workers and the calling
// thread, each taking the next `batch` consecutive indices of [0, count)
// (0 counts as 1) as soon as it is done with its last, and calling
// body(task, batch_begin, batch_end) for them. Every index is in exactly one
// batch; the batches of one task run one after the other, so that a task may
// keep scratch of its own. Fixed chunks leave a worker idle at the end of
// the loop while another finishes a slow one; claimed batches end within
// about one batch of each other. Which task runs a batch depends on the
// schedule. Returns once every batch has run.
void parallel_claims(size_t count, size_t batch,
                     const std::function<void(size_t, size_t, size_t)>& body);

// The tasks parallel_claims runs: 0 for none, else at most
// pool_concurrency() and never more than there are batches.
size_t claim_task_count(size_t count, size_t batch);

// parallel_chunks without the chunk number, over [begin, end).
void parallel_for(size_t begin, size_t end, size_t grain,
                  const std::function<void(size_t, size_t)>& body);

// parallel_for whose calling thread, while it waits for the chunks, runs
// only chunks of this loop, never work of another caller of the pool: for
// callers that hold locks which that other work might take.
void parallel_for_isolated(size_t begin, size_t end, size_t grain,
                           const std::function<void(size_t, size_t)>& body);

}  // namespace tavrin

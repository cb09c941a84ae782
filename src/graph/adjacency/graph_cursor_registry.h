// The open graph cursors of one index: their walk state, the registry that
// holds them under handles "gcur-<n>", and their idle expiry.
//
// A cursor is taken out of the registry while its batch is computed and put
// back afterwards, so the registry's mutex is never held during a walk.
// Dropping a cursor releases its endpoints pin and its share of a retired
// generation; the registry drops expired cursors outside its lock.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/status.h"
#include "durable/generation_pins.h"
#include "graph/adjacency/graph_generation.h"
#include "graph/verb_endpoints/verb_endpoints_backing.h"

namespace tavrin::graph {

// A cursor whose last touch lies further back than this is expired.
inline constexpr std::chrono::seconds kCursorIdleLimit{30};

struct GraphCursor {
  // Absent: a whole-graph scan. Present: the seeds, ascending and distinct.
  std::optional<std::vector<uint64_t>> seeds;
  std::chrono::nanoseconds last_touch{0};
  // Seeded walk: verbs already returned by this cursor.
  std::unordered_set<uint64_t> emitted_verbs;
  uint64_t read_generation = kCurrentGeneration;
  // The endpoints store's generation current at open (none in memory).
  std::optional<durable::PinGuard> endpoints_pin;
  uint64_t scan_key = 0;    // scan: the source key to resume at
  uint64_t offset = 0;      // next record within the key's or seed's list
  uint64_t seed_index = 0;  // seeded walk: the current seed
  // Scan: keys and records met so far, to size each fetch to what a batch
  // will use.
  uint64_t keys_scanned = 0;
  uint64_t records_scanned = 0;
  // Set by a swap: the cursor reads these trees instead of the serving ones.
  std::shared_ptr<const GraphGeneration> retired;
  bool verb_ints_wanted = false;
  bool follow_out = true;
  bool follow_in = true;
  bool done = false;
};

class GraphCursorRegistry {
 public:
  // Expiry reads `clock`'s monotonic time (Clock::system() when null).
  explicit GraphCursorRegistry(std::shared_ptr<const Clock> clock);
  GraphCursorRegistry(const GraphCursorRegistry&) = delete;
  GraphCursorRegistry& operator=(const GraphCursorRegistry&) = delete;

  std::chrono::nanoseconds now() const { return clock_->monotonic(); }

  // Registers `cursor` under the next handle ("gcur-0" first; numbers are
  // never reused) and returns the handle.
  std::string insert(GraphCursor cursor);

  // Takes the handle's cursor out of the registry. An unknown handle is
  // "graphCursorNext: unknown cursor handle '<h>' (already closed, or never
  // opened)"; an expired cursor is dropped and refused with "SnapshotExpired:
  // graph cursor '<h>' idle > 30s; reopen with the last chunk's cursor token
  // to resume".
  Result<GraphCursor> take(std::string_view handle);
  // Registers a taken cursor again under its handle.
  void put_back(std::string_view handle, GraphCursor cursor);
  // Drops the handle's cursor; false when none is registered.
  bool close(std::string_view handle);

  // Drops every expired cursor except `spare`. A cursor touched "in the
  // future" (after the clock's reading) stays.
  void sweep(std::optional<std::string_view> spare);

  // Hands `retired` to every registered cursor that is not done and holds
  // no retired generation yet; returns retained_generations() afterwards.
  uint64_t retire(const std::shared_ptr<const GraphGeneration>& retired);
  // The number of distinct retired generations held by registered cursors.
  uint64_t retained_generations() const;
  size_t size() const;

 private:
  bool expired(const GraphCursor& cursor, std::chrono::nanoseconds now) const;
  uint64_t count_retained_locked() const TAVRIN_REQUIRES(mu_);

  std::shared_ptr<const Clock> clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, GraphCursor> cursors_ TAVRIN_GUARDED_BY(mu_);
  std::atomic<uint64_t> next_cursor_number_{0};
};

}  // namespace tavrin::graph

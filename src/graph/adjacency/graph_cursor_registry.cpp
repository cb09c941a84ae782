/*
 * Keeps open cursors in a mutex-guarded map and hands them out by value, so a cursor has one owner
 * at a time. A batch runs sweep, take, then put_back; between the last two the handle is unknown
 * to the map. Idle time is measured from last_touch, which the caller refreshes before put_back.
 * Cursors leaving the map are moved into locals that outlive the lock, because their destructors
 * release pins and shared generations.
 */
#include "graph/adjacency/graph_cursor_registry.h"

#include <algorithm>
#include <utility>

namespace tavrin::graph {

GraphCursorRegistry::GraphCursorRegistry(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()) {}

bool GraphCursorRegistry::expired(const GraphCursor& cursor,
                                  std::chrono::nanoseconds now) const {
  // The limit is strict: touched at 5 s, a cursor is still live at 35 s and expired one nanosecond
  // later.
  return now > cursor.last_touch && now - cursor.last_touch > kCursorIdleLimit;
}

std::string GraphCursorRegistry::insert(GraphCursor cursor) {
  // Relaxed order is enough: the number only has to be unique, and the map has its own lock.
  const uint64_t number =
      next_cursor_number_.fetch_add(1, std::memory_order_relaxed);
  std::string handle = "gcur-" + std::to_string(number);
  MutexLock lock(&mu_);
  cursors_.emplace(handle, std::move(cursor));
  return handle;
}

Result<GraphCursor> GraphCursorRegistry::take(std::string_view handle) {
  const std::chrono::nanoseconds now = clock_->monotonic();
  std::optional<GraphCursor> gone;  // dropped after the lock is released
  {
    MutexLock lock(&mu_);
    auto it = cursors_.find(std::string(handle));
    if (it == cursors_.end())
      return Status::invalid_argument(
          "graphCursorNext: unknown cursor handle '" + std::string(handle) +
          "' (already closed, or never opened)");
    GraphCursor cursor = std::move(it->second);
    // Erased before the expiry check, so a second take of an expired handle reports it as unknown.
    cursors_.erase(it);
    if (!expired(cursor, now)) return cursor;
    gone = std::move(cursor);
  }
  return Status::invalid_argument(
      "SnapshotExpired: graph cursor '" + std::string(handle) + "' idle > " +
      std::to_string(kCursorIdleLimit.count()) +
      "s; reopen with the last chunk's cursor token to resume");
}

void GraphCursorRegistry::put_back(std::string_view handle,
                                   GraphCursor cursor) {
  MutexLock lock(&mu_);
  cursors_.insert_or_assign(std::string(handle), std::move(cursor));
}

bool GraphCursorRegistry::close(std::string_view handle) {
  std::optional<GraphCursor> gone;  // declared first: ends after the lock
  MutexLock lock(&mu_);
  auto it = cursors_.find(std::string(handle));
  if (it == cursors_.end()) return false;
  gone = std::move(it->second);
  cursors_.erase(it);
  return true;
}

// graph_cursor_next spares its own handle, so that take can answer SnapshotExpired rather than
// unknown handle.
void GraphCursorRegistry::sweep(std::optional<std::string_view> spare) {
  const std::chrono::nanoseconds now = clock_->monotonic();
  std::vector<GraphCursor> gone;  // declared first: ends after the lock
  MutexLock lock(&mu_);
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if ((!spare || it->first != *spare) && expired(it->second, now)) {
      gone.push_back(std::move(it->second));
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t GraphCursorRegistry::retire(
    const std::shared_ptr<const GraphGeneration>& retired) {
  MutexLock lock(&mu_);
  // A cursor that already holds a generation keeps that older one across later swaps.
  for (auto& [handle, cursor] : cursors_)
    if (!cursor.done && !cursor.retired) cursor.retired = retired;
  return count_retained_locked();
}

uint64_t GraphCursorRegistry::retained_generations() const {
  MutexLock lock(&mu_);
  return count_retained_locked();
}

uint64_t GraphCursorRegistry::count_retained_locked() const {
  std::vector<const GraphGeneration*> held;
  for (const auto& [handle, cursor] : cursors_)
    if (cursor.retired) held.push_back(cursor.retired.get());
  // Sorting puts equal pointers side by side for unique: cursors holding A, B, A count as 2.
  std::sort(held.begin(), held.end());
  return static_cast<uint64_t>(std::unique(held.begin(), held.end()) -
                               held.begin());
}

size_t GraphCursorRegistry::size() const {
  MutexLock lock(&mu_);
  return cursors_.size();
}

}  // namespace tavrin::graph

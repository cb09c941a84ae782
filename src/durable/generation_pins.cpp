/*
 * Counts the live guards of each pinned generation in an ordered map, so that its first key tells
 * whether a fold has to wait. pin() raises a count and hands out a guard, whose release() lowers
 * it again through unpin(). An entry leaves the map when its count reaches zero; the minimum and
 * the number of distinct generations depend on that.
 */
#include "durable/generation_pins.h"

#include <string>

#include "common/fatal.h"

namespace tavrin::durable {

PinGuard GenerationPinTracker::pin(uint64_t generation) {
  {
    MutexLock lock(&mu_);
    // A new key starts at 0, so the first pin makes it 1.
    ++pins_[generation];
  }
  return PinGuard(shared_from_this(), generation);
}

void GenerationPinTracker::unpin(uint64_t generation) {
  MutexLock lock(&mu_);
  auto it = pins_.find(generation);
  if (it == pins_.end()) {
    fatal("PinGuard::drop: pin entry missing — refcount accounting bug");
  }
  if (--it->second == 0) pins_.erase(it);
}

std::optional<uint64_t> GenerationPinTracker::min_pinned() const {
  MutexLock lock(&mu_);
  if (pins_.empty()) return std::nullopt;
  return pins_.begin()->first;
}

uint64_t GenerationPinTracker::pinned_count() const {
  MutexLock lock(&mu_);
  return pins_.size();
}

uint64_t GenerationPinTracker::pin_count(uint64_t generation) const {
  MutexLock lock(&mu_);
  auto it = pins_.find(generation);
  return it == pins_.end() ? 0 : it->second;
}

std::optional<uint64_t> GenerationPinTracker::pin_blocking_fold(
    uint64_t generation) const {
  // min_pinned() locks mu_ itself, so it must not be held here. With 5 and 9 pinned, a fold of 7
  // gets 5 and a fold of 4 gets nullopt.
  std::optional<uint64_t> min = min_pinned();
  if (min && *min <= generation) return min;
  return std::nullopt;
}

PinGuard& PinGuard::operator=(PinGuard&& other) noexcept {
  if (this != &other) {
    // Gives up this guard's own pin first; the move then leaves the other guard without a tracker,
    // so the pin taken over is dropped only once.
    release();
    tracker_ = std::move(other.tracker_);
    generation_ = other.generation_;
  }
  return *this;
}

void PinGuard::release() {
  if (!tracker_) return;
  // unpin() must return before the reset, because the mutex it unlocks lives inside the tracker.
  tracker_->unpin(generation_);
  tracker_.reset();  // may free the tracker when its store is gone
}

Result<PinGuard> pin_at_generation(GenerationPinTracker& tracker,
                                   uint64_t requested, uint64_t current) {
  if (requested > current) {
    return Status::failed_precondition(
        "pin: requested generation " + std::to_string(requested) +
        " > current generation " + std::to_string(current) +
        " (no such state exists in this store)");
  }
  return tracker.pin(requested);
}

}  // namespace tavrin::durable

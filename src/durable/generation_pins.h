// Generation pins: a reader that serves an older state of a shadow-page store
// pins that state's generation; while a pin at or below the generation that
// maintenance would fold is held, the store keeps the files that serve it and
// maintenance defers.
//
// Thread safety: every tracker operation is atomic under the tracker's own
// mutex. That mutex is the innermost lock of the engine: it is held only
// inside the tracker's operations, which take no other lock, so a store may
// call the tracker while holding its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "common/status.h"

namespace tavrin::durable {

class PinGuard;

// The pins of one store, counted by generation. Shared: the store and every
// outstanding PinGuard hold a reference, so a guard may outlive its store.
class GenerationPinTracker
    : public std::enable_shared_from_this<GenerationPinTracker> {
  struct Key {};

 public:
  static std::shared_ptr<GenerationPinTracker> create() {
    return std::make_shared<GenerationPinTracker>(Key{});
  }
  explicit GenerationPinTracker(Key) {}
  GenerationPinTracker(const GenerationPinTracker&) = delete;
  GenerationPinTracker& operator=(const GenerationPinTracker&) = delete;

  // Pins `generation`. Never fails. The guard unpins when it ends.
  PinGuard pin(uint64_t generation);

  // The smallest pinned generation, or nullopt when nothing is pinned.
  std::optional<uint64_t> min_pinned() const;
  // The number of distinct pinned generations.
  uint64_t pinned_count() const;
  // Live guards on `generation` (0 when it is not pinned).
  uint64_t pin_count(uint64_t generation) const;

  // The deferral test of maintenance that would fold `generation`: the
  // smallest pinned generation when it is at or below `generation` (the
  // pass must defer), else nullopt.
  std::optional<uint64_t> pin_blocking_fold(uint64_t generation) const;

 private:
  friend class PinGuard;
  void unpin(uint64_t generation);

  mutable Mutex mu_;
  // generation -> live guards (>= 1 for every entry). 64-bit, so the count
  // is exact for every number of guards memory can hold.
  std::map<uint64_t, uint64_t> pins_ TAVRIN_GUARDED_BY(mu_);
};

// One held pin. Move-only; ending it (destruction or release()) unpins
// exactly once and drops its reference to the tracker.
class PinGuard {
 public:
  PinGuard(PinGuard&& other) noexcept
      : tracker_(std::move(other.tracker_)), generation_(other.generation_) {}
  PinGuard& operator=(PinGuard&& other) noexcept;
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;
  ~PinGuard() { release(); }

  uint64_t generation() const { return generation_; }
  // Whether the guard still holds its pin.
  bool held() const { return tracker_ != nullptr; }
  // Unpins now; later calls and the destructor do nothing.
  void release();

 private:
  friend class GenerationPinTracker;
  PinGuard(std::shared_ptr<GenerationPinTracker> tracker, uint64_t generation)
      : tracker_(std::move(tracker)), generation_(generation) {}

  std::shared_ptr<GenerationPinTracker> tracker_;
  uint64_t generation_;
};

// A store's pin at a requested generation: refused with
// "pin: requested generation <requested> > current generation <current> (no
// such state exists in this store)" (failed_precondition) when `requested`
// is above the store's `current` generation; otherwise tracker.pin().
Result<PinGuard> pin_at_generation(GenerationPinTracker& tracker,
                                   uint64_t requested, uint64_t current);

}  // namespace tavrin::durable

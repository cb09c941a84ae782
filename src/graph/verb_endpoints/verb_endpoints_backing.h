// VerbEndpointsBacking: where a graph index keeps each verb's endpoints, in
// one of two variants fixed when it is made:
//   - in memory (no persistence directory): a locked map from verb int to
//     endpoints (verb_endpoints_dense_map.h: an array indexed by the densely
//     minted verb ints), current state only; as-of reads of a real
//     generation are refused;
//   - the shadow-page store (verb_endpoints_shadow_page.h): a "VEPT" base, a
//     "VEND" delta log and the history that answers as-of reads.
//
// Thread safety: every operation is safe on any thread (the in-memory map
// under its mutex, the shadow-page store under its own locks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/mutex.h"
#include "durable/file_system.h"
#include "durable/generation_pins.h"
#include "graph/verb_endpoints/vept_format.h"
#include "graph/verb_endpoints/verb_endpoints_dense_map.h"
#include "graph/verb_endpoints/verb_endpoints_error.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

namespace tavrin::graph {

// The caller generation that means "now" in an as-of read.
inline constexpr uint64_t kCurrentGeneration = UINT64_MAX;

class VerbEndpointsBacking {
 public:
  // An empty in-memory backing.
  static VerbEndpointsBacking new_in_memory();
  // The shadow-page store in `dir` (VerbEndpointsShadowPage::open), its
  // error as backing operations report it (from_shadow_page_error).
  static VerbResult<VerbEndpointsBacking> open_shadow_page(
      durable::FileSystem& fs, const std::string& dir,
      VerbEndpointsOptions options = {});

  VerbEndpointsBacking(VerbEndpointsBacking&& other) noexcept
      : variant_(std::move(other.variant_)), writes_(other.writes()) {}
  VerbEndpointsBacking& operator=(VerbEndpointsBacking&& other) noexcept {
    variant_ = std::move(other.variant_);
    writes_.store(other.writes(), std::memory_order_relaxed);
    return *this;
  }

  // The current endpoints of `verb_int`. Never fails.
  std::optional<VerbEndpoints> get(uint64_t verb_int) const;
  // As of caller generation `generation` (kCurrentGeneration: as get). The
  // in-memory backing refuses any other generation (kAsOfUnversioned).
  VerbResult<std::optional<VerbEndpoints>> get_at_generation(
      uint64_t verb_int, uint64_t generation) const;
  // get_at_generation of each verb, in order, taking the backing's lock
  // once for the whole batch; the first refusal fails it. `out` is
  // replaced.
  VerbResult<std::monostate> get_many_at_generation(
      std::span<const uint64_t> verbs, uint64_t generation,
      std::vector<std::optional<VerbEndpoints>>* out) const;
  // Records endpoints. The in-memory backing never fails and ignores the
  // generation; the shadow-page store's refusals are its put's.
  VerbResult<std::monostate> put(uint64_t verb_int, uint64_t source_int,
                                 uint64_t target_int, uint8_t verb_type,
                                 uint64_t generation);
  // Removes the endpoints; whether the verb had any.
  VerbResult<bool> remove(uint64_t verb_int, uint64_t generation);
  // Raised by every put and remove (also a refused one), for readers that
  // keep what they derived from the endpoints while it stays the same.
  uint64_t writes() const { return writes_.load(std::memory_order_acquire); }
  // Verbs with present endpoints (the in-memory map's size).
  uint64_t count() const;
  // A pin on the shadow-page store's current generation; none in memory.
  std::optional<durable::PinGuard> pin_current_generation();

  // ---- Maintenance (nothing to maintain in memory: no rows).

  // One unforced pass of the shadow-page store as its report row
  // ("verb-endpoints"; a failed pass is a "failed" row). Never fails.
  std::optional<MaintenanceReport> run_maintenance();
  // The same pass forced (no backoff, no threshold).
  std::optional<MaintenanceReport> run_forced_maintenance();
  // The store's status row.
  std::optional<MaintenanceStatus> maintenance_status() const;
  // What opening the delta log recovered or dropped: "verb endpoints delta
  // log: <n> torn tail byte(s) dropped, <n> record(s) recovered from
  // archives, <n> unreadable archive(s)[, live log recreated]"; nullopt when
  // it opened clean or the store is in memory.
  std::optional<std::string> open_recovery() const;
  // Appends the store's trim rows: base, delta log, archives.
  void trim_arenas(std::vector<ArenaTrimReport>* rows);

  // The shadow-page store, or nullptr for the in-memory backing.
  VerbEndpointsShadowPage* shadow_page() const;

 private:
  struct InMemory {
    // Shared by readers: a whole-graph collection reads from many workers.
    mutable SharedMutex mu;
    DenseVerbEndpointsMap map TAVRIN_GUARDED_BY(mu);
  };
  explicit VerbEndpointsBacking(std::unique_ptr<InMemory> memory)
      : variant_(std::move(memory)) {}
  explicit VerbEndpointsBacking(std::shared_ptr<VerbEndpointsShadowPage> store)
      : variant_(std::move(store)) {}

  std::variant<std::unique_ptr<InMemory>,
               std::shared_ptr<VerbEndpointsShadowPage>>
      variant_;
  std::atomic<uint64_t> writes_{0};
};

}  // namespace tavrin::graph

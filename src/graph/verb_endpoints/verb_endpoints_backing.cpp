/*
 * Routes each verb-endpoints operation to one of two stores. An operation asks shadow_page()
 * first: a pointer means the shadow-page store takes the call, and null means the in-memory map
 * answers under its mutex or, for pins and maintenance, that there is nothing to do. The map keeps
 * no history, so it can answer for the current generation only. put and remove also raise one
 * write count, whichever store is in use.
 */
#include "graph/verb_endpoints/verb_endpoints_backing.h"

namespace tavrin::graph {

VerbEndpointsBacking VerbEndpointsBacking::new_in_memory() {
  return VerbEndpointsBacking(std::make_unique<InMemory>());
}

VerbResult<VerbEndpointsBacking> VerbEndpointsBacking::open_shadow_page(
    durable::FileSystem& fs, const std::string& dir,
    VerbEndpointsOptions options) {
  auto store = VerbEndpointsShadowPage::open(fs, dir, std::move(options));
  if (!store) return from_shadow_page_error(store.error());
  return VerbEndpointsBacking(std::move(*store));
}

VerbEndpointsShadowPage* VerbEndpointsBacking::shadow_page() const {
  // Alternative 1 is the shadow-page store. Callers take null to mean that alternative 0 is held,
  // which stops being true once a backing has been moved from. The pointer is borrowed: the
  // backing keeps its share of the ownership.
  auto* store = std::get_if<1>(&variant_);
  return store ? store->get() : nullptr;
}

std::optional<std::string> VerbEndpointsBacking::open_recovery() const {
  const VerbEndpointsShadowPage* store = shadow_page();
  if (store == nullptr) return std::nullopt;
  return store->open_recovery("verb endpoints");
}

std::optional<VerbEndpoints> VerbEndpointsBacking::get(
    uint64_t verb_int) const {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->get(verb_int);
  const InMemory& memory = *std::get<0>(variant_);
  ReaderLock lock(&memory.mu);
  // Returned by value, so the result stays valid after the lock is released.
  return memory.map.find(verb_int);
}

VerbResult<std::optional<VerbEndpoints>>
VerbEndpointsBacking::get_at_generation(uint64_t verb_int,
                                        uint64_t generation) const {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->get_at_generation(verb_int, generation);
  // In memory, generation 12 is refused even for a verb that was never written, while
  // kCurrentGeneration falls through to get.
  if (generation != kCurrentGeneration)
    return VerbEndpointsError::as_of_unversioned(generation);
  return get(verb_int);
}

VerbResult<std::monostate> VerbEndpointsBacking::get_many_at_generation(
    std::span<const uint64_t> verbs, uint64_t generation,
    std::vector<std::optional<VerbEndpoints>>* out) const {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->get_many_at_generation(verbs, generation, out);
  // Cleared before the refusal below, so a refused batch leaves `out` empty and not holding old
  // answers.
  out->clear();
  // An empty batch succeeds for any generation, because this test comes before the generation
  // check.
  if (verbs.empty()) return std::monostate{};
  if (generation != kCurrentGeneration)
    return VerbEndpointsError::as_of_unversioned(generation);
  const InMemory& memory = *std::get<0>(variant_);
  // Held across the whole batch, so its answers all come from one state of the map.
  ReaderLock lock(&memory.mu);
  memory.map.find_many(verbs, out);
  return std::monostate{};
}

namespace {

// Raises a write count when the write is done (or refused): a reader that
// read the count first never keeps a result missing the write under the
// new count.
struct CountOnExit {
  std::atomic<uint64_t>& writes;
  // The release half pairs with the acquire load in writes(): a reader that sees the raised count
  // also sees the write behind it.
  ~CountOnExit() { writes.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace

VerbResult<std::monostate> VerbEndpointsBacking::put(uint64_t verb_int,
                                                     uint64_t source_int,
                                                     uint64_t target_int,
                                                     uint8_t verb_type,
                                                     uint64_t generation) {
  // Declared before the lock, so it is destroyed after it and the count rises once the map is
  // changed and unlocked. If the count went from 4 to 5 first, a reader could load 5, then read
  // the old endpoints, and keep trusting them under 5.
  const CountOnExit counted{writes_};
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->put(verb_int, source_int, target_int, verb_type,
                      generation);
  InMemory& memory = *std::get<0>(variant_);
  WriterLock lock(&memory.mu);
  memory.map.insert_or_assign(
      verb_int, VerbEndpoints{source_int, target_int, verb_type});
  return std::monostate{};
}

VerbResult<bool> VerbEndpointsBacking::remove(uint64_t verb_int,
                                              uint64_t generation) {
  // The same order as in put. The count also rises when the verb had no endpoints, which costs
  // readers a needless refresh but never a stale result.
  const CountOnExit counted{writes_};
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->remove(verb_int, generation);
  InMemory& memory = *std::get<0>(variant_);
  WriterLock lock(&memory.mu);
  // The erase result becomes the answer to whether the verb had endpoints.
  return memory.map.erase(verb_int);
}

uint64_t VerbEndpointsBacking::count() const {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->present_count();
  const InMemory& memory = *std::get<0>(variant_);
  ReaderLock lock(&memory.mu);
  return memory.map.size();
}

// The in-memory map keeps only current values, so there is no older generation for a pin to hold.
std::optional<durable::PinGuard> VerbEndpointsBacking::pin_current_generation() {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->pin_current_generation();
  return std::nullopt;
}

// ---- Maintenance

std::optional<MaintenanceReport> VerbEndpointsBacking::run_maintenance() {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->maintenance_report(/*force=*/false);
  return std::nullopt;
}

std::optional<MaintenanceReport> VerbEndpointsBacking::run_forced_maintenance() {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->maintenance_report(/*force=*/true);
  return std::nullopt;
}

std::optional<MaintenanceStatus> VerbEndpointsBacking::maintenance_status()
    const {
  if (VerbEndpointsShadowPage* store = shadow_page())
    return store->maintenance_status();
  return std::nullopt;
}

void VerbEndpointsBacking::trim_arenas(std::vector<ArenaTrimReport>* rows) {
  // In memory `rows` is left as it was, so a caller can collect rows from several stores in one
  // vector.
  if (VerbEndpointsShadowPage* store = shadow_page()) store->trim_arenas(rows);
}

}  // namespace tavrin::graph

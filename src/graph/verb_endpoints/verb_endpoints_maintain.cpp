// The maintenance pass, its report and status rows, and the arena trim's
// base row of the verb-endpoints store: the shadow-page store's pass
// (shadow_store.h) with the slot build (verb_endpoints_compaction.h), and
// the cut of a "VEPT" base.
#include <limits>

#include "common/log.h"
#include "durable/log_trim.h"
#include "graph/verb_endpoints/verb_endpoints_compaction.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"

namespace tavrin::graph {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// A trimmed base keeps at least two slots.
constexpr uint64_t kMinTrimBytes = vept::kHeaderSize + 2 * vept::kSlotSize;

// 256 + 36 x `slots`, saturating: the header and room for twice the slots.
uint64_t bytes_for_twice(uint64_t slots) {
  constexpr uint64_t kPerSlot = 2 * vept::kSlotSize;
  if (slots > (kMaxU64 - vept::kHeaderSize) / kPerSlot) return kMaxU64;
  return vept::kHeaderSize + kPerSlot * slots;
}

std::string unmarked_base_refusal(uint64_t entries) {
  return "this base predates the high-water mark and holds " +
         std::to_string(entries) +
         " occupied slot(s) \u2014 its written range cannot be established "
         "without a capacity walk, and a trim to the mark it reports (0) "
         "would truncate live endpoints away. The next fold stamps the mark; "
         "the clean close after it trims the file.";
}

std::string below_high_water_refusal(uint64_t capacity, uint64_t high_water) {
  return "the trim target holds " + std::to_string(capacity) +
         " slot(s) but the store has written up to slot " +
         std::to_string(high_water) +
         " \u2014 refusing to shorten an arena below its own high-water mark";
}

}  // namespace

Result<durable::MaintenanceOutcome, ShadowPageError>
VerbEndpointsShadowPage::maintain(bool force) {
  if (failed()) return ShadowPageError::invariant(failure_text());
  return run_pass(
      force,
      [&](const durable::shadow_store::PassBuild<VerbEndpointsStore>& pass)
          -> Result<VerbEndpointsBuilt, ShadowPageError> {
        // A trim that failed between this pass's check and its admission.
        if (pass.old_base == nullptr)
          return ShadowPageError::invariant(failure_text());
        VerbEndpointsBuildRequest request;
        static_cast<durable::shadow_store::PassBuild<VerbEndpointsStore>&>(
            request) = pass;
        request.written_range = fold_range_;
        request.free_space = options_.free_space;
        return build_verb_endpoints_base(request);
      });
}

MaintenanceReport VerbEndpointsShadowPage::maintenance_report(bool force) {
  return durable::shadow_store::measure_pass(kVerbEndpointsLabel, debt_, hooks_,
                                             [&] { return maintain(force); });
}

MaintenanceStatus VerbEndpointsShadowPage::maintenance_status() const {
  MaintenanceStatus row = debt_row();
  row.arena_needed_bytes = bytes_for_twice(written_range());
  return row;
}

// ---- Arena trim

uint64_t VerbEndpointsShadowPage::base_bytes_locked() const {
  return durable::current_file_size(*fs_,
                                    durable::path_join(dir_, state_.base_name));
}

uint64_t VerbEndpointsShadowPage::reserved_after_trim_locked(
    uint64_t before) const {
  auto info = fs_->stat(durable::path_join(dir_, state_.base_name));
  return info && info->exists ? info->size : before;
}

ArenaTrimReport VerbEndpointsShadowPage::trim_base_locked(
    const durable::shadow_store::TrimRow& row) {
  const uint64_t size = row.current;
  auto refused = [&](std::string reason) {
    return ArenaTrimReport::refused(row.label, row.row_path, std::move(reason),
                                    size);
  };
  if (!state_.base) return refused(failure_);
  VerbEndpointsStore& base = *state_.base;
  const uint64_t high_water = base.high_water();
  const uint64_t entries = base.entry_count();
  if (high_water == 0 && entries != 0)
    return refused(unmarked_base_refusal(entries));
  const uint64_t target = std::max(kMinTrimBytes, bytes_for_twice(high_water));
  if (target >= size)
    return ArenaTrimReport::trimmed(row.label, row.row_path, size, size);
  const uint64_t capacity = vept::capacity_for_length(target);
  if (capacity < high_water)
    return refused(below_high_water_refusal(capacity, high_water));

  auto reason = [](const VerbEndpointsError& error) {
    return durable::trim_refusal_reason("base", error.message());
  };
  if (Status s = base.sync(); !s.is_ok())
    return refused(reason(VerbEndpointsError::io(s)));
  // The mapping goes before the file is cut: no mapping ever reaches past
  // the end of its file. Nobody else holds it (the driver checked).
  state_.base.reset();
  auto sizes = durable::shrink_arena_file(*fs_, row.path, vept::kHeaderSize,
                                          vept::kSlotSize, vept::kCapacityAt,
                                          capacity);
  auto reopened = VerbEndpointsStore::open(*fs_, row.path);
  if (!reopened) {
    // Neither the old mapping nor a new one: the store cannot serve its
    // base any more and says so on every refused call.
    failure_ = "verb-endpoints store: base " + row.path +
               " could not be reopened after a trim (" +
               reopened.error().message() +
               ") \u2014 the store is failed; close and reopen it";
    failed_.store(true, std::memory_order_release);
    log_line(failure_);
    return refused(reason(reopened.error()));
  }
  state_.base = std::move(*reopened);
  if (!sizes) return refused(reason(VerbEndpointsError::io(sizes.error())));
  return ArenaTrimReport::trimmed(row.label, row.row_path, size, sizes->after);
}

}  // namespace tavrin::graph

// JavaScript class NativeLsmSnapshot: a read view handed out by
// NativeLsmEngine.takeSnapshot; no constructor of its own.
#include "boundary/binder_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/registry_napi.h"
#include "metadata_index/lsm/lsm_engine_napi.h"

namespace tavrin::metadata_index::lsm {
namespace {

using SnapshotHandle = LsmSnapshotHandle;

// Turns both kinds of snapshot failure into the same io_error status, so the "SnapshotExpired: "
// prefix is what separates an expired snapshot from a failed read for the caller. Callers that
// match on this text depend on it staying unchanged.
Result<PostingList> read_posting_list(
    SnapshotHandle& h, const boundary::WellFormedString& field,
    const boundary::WellFormedString& value) {
  auto list = h.snapshot->read_posting_list(*field, *value);
  if (!list) {
    const LsmSnapshotError& e = list.error();
    return Status::io_error(e.expired() ? "SnapshotExpired: " + e.message()
                                        : "snapshot read: " + e.message());
  }
  return std::move(*list);
}

// This object is not referenced again here; constructing it ties the JavaScript names to the
// handlers. Its handlers go straight through h.snapshot, so a handle must hold a snapshot whenever
// one of them runs.
const boundary::ClassRegistration kSnapshotClass{
    boundary::ClassSpec::of<SnapshotHandle>()
        .method<[](SnapshotHandle& h) { return h.snapshot->is_expired(); }>(
            "isExpired")
        .method<read_posting_list>("readPostingList")
        .method<[](SnapshotHandle& h) { return h.snapshot->sstable_count(); },
                boundary::js_u32_saturating>("sstableCount")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm

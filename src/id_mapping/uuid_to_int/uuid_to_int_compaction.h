// The build step of a uuid_to_int maintenance pass: a new MKV1 base holding
// the old base's live entries merged with the sorted delta snapshot (the
// delta wins; tombstones drop their key). An extendible hash can refuse an
// insert for lack of directory depth or file room, so the build plans a
// geometry for the entry count it expects and, when an insert is refused,
// removes the attempt and retries with a deeper directory and at least
// twice the file, within a wall-clock budget (at most 120 s, tested before
// every attempt, the first included) and at most 37 attempts.
//
// Runs on the pass's thread without the store's lock: the old base is only
// read (it is immutable), the new file is private until the swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "durable/file_system.h"
#include "durable/shadow_store/flat_snapshot.h"
#include "durable/shadow_store/pass_build.h"
#include "id_mapping/id_error.h"
#include "id_mapping/mmap_kv/mmap_kv.h"

namespace tavrin::id_mapping {

// The pass's facts (PassBuild: fs, store_dir, path, old_base, snapshot,
// pass_start; pin_check called before every attempt and after every 65,536
// entries) and the MKV1 build's own.
struct UuidToIntBuildRequest : PassBuild<MmapKv> {
  // Key size 16, the store's value size and its configured bucket capacity;
  // the depth and file size are planned here.
  MmapKvGeometry templ;
  std::chrono::nanoseconds budget{0};  // capped at 120 s
  std::function<std::chrono::nanoseconds()> now;  // monotonic
};

// A finished build: the new base, open, written and synced; or the pin that
// deferred it (the partial file is then removed).
struct UuidToIntBuild {
  std::unique_ptr<MmapKv> base;
  std::optional<uint64_t> deferred_by;
  // What the new base reserves: its mapped length.
  uint64_t reserved_bytes() const { return base->mapped_length(); }
};

// Errors (every one leaves no file behind, except a failure to remove one):
//  - Invariant: the budget ran out before an attempt; the retries did not
//    converge (37 attempts, a full directory at depth 32, a bucket region
//    still too small after 4 doublings at depth 32, no larger size left);
//  - BaseStore: an MKV1 refusal that a larger geometry cannot cure
//    (geometry out of range, file size below the minimum, create errors,
//    other insert errors);
//  - Io: the msync of the finished file.
Result<UuidToIntBuild, ShadowPageKvError> build_uuid_to_int_base(
    const UuidToIntBuildRequest& request);

}  // namespace tavrin::id_mapping

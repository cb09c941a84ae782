// The build step of an int_to_uuid maintenance pass: a new IUID slot file in
// which slot i holds the UUID of int i, from the old base's live slots that
// the delta does not touch and every value of the sorted delta snapshot
// (tombstoned ints stay empty). Its capacity is at least twice the store's
// allocation watermark, so that ints minted later fit without a new file.
// One attempt, no budget: any error fails the pass. Also the checks the
// swap makes against the watermark, which mints may have raised meanwhile.
//
// Runs on the pass's thread without the store's lock: the old base is only
// read, the new file is private until the swap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/id_space.h"
#include "durable/file_system.h"
#include "durable/shadow_store/flat_snapshot.h"
#include "durable/shadow_store/pass_build.h"
#include "id_mapping/id_error.h"
#include "id_mapping/int_to_uuid/int_to_uuid_base.h"

namespace tavrin::id_mapping {

// The size of the new base: the reserved bytes when their capacity is at
// least 2 x `watermark`; otherwise 4096 + 24 x capacity, the capacity being
// max(old capacity, 1) doubled until it reaches 2 x `watermark` (the largest
// u64 on overflow).
uint64_t int_to_uuid_compaction_size(uint64_t reserved_bytes,
                                     uint64_t watermark);

// The pass's facts (PassBuild: fs, store_dir, path, old_base, snapshot,
// delta_before for the START line; pin_check called first and after every
// 1,048,576 ints copied and snapshot records applied) and the slot build's
// own.
struct IntToUuidBuildRequest : PassBuild<IuidBase> {
  IdSpace id_space = IdSpace::kU32;
  uint64_t watermark = 0;       // the store's next_int at the build's start
  uint64_t reserved_bytes = 0;  // the store's reserved bytes
};

// A finished build: the new base, open, written and synced, with its file
// size; or the pin that deferred it (the partial file is then removed).
struct IntToUuidBuild {
  std::shared_ptr<IuidBase> base;
  uint64_t size = 0;
  std::optional<uint64_t> deferred_by;
  // What the new base reserves: its file size.
  uint64_t reserved_bytes() const { return size; }
};

// Errors, all BaseStore but the last: IntOverflow (capacity) when the
// capacity is below the watermark; IntOverflow (4294967294) in id space U32
// once the watermark reached 2^32 - 1; Io when the file cannot be created;
// IntToUuidTooSmall when an int to be written lies beyond the capacity;
// Io (the store's own) when the msync fails. The watermark tests come
// before the file is created, so a refused build writes nothing.
Result<IntToUuidBuild, ShadowPageI2uError> build_int_to_uuid_base(
    const IntToUuidBuildRequest& request);

// The swap's checks against the watermark now (`watermark`, raised by
// mints during the build): the same IntOverflow refusals as the build;
// otherwise the new header's next_int is raised to it and synced.
Result<std::monostate, ShadowPageI2uError> check_int_to_uuid_swap(
    IuidBase& built, uint64_t watermark);

}  // namespace tavrin::id_mapping

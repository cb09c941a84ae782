// The build step of a verb-endpoints maintenance pass: a new "VEPT" base in
// which slot v holds the endpoints of verb v, from the old base's occupied
// slots that the delta does not touch and every present record of the
// sorted delta snapshot (tombstoned verbs stay empty). Its length leaves
// room for twice the written range (new_base_length), never shorter than
// the old base.
//
// Runs on the pass's thread without the store's lock: the old base is only
// read, the new file is private until the swap.
#pragma once

#include <cstdint>
#include <string>

#include "durable/shadow_store/pass_build.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "graph/verb_endpoints/verb_endpoints_sizing.h"

namespace tavrin::graph {

// Records between two pin checks of a build: the check comes before every
// 65,536th record of the copy and the apply walks together.
inline constexpr uint64_t kVerbBuildPinInterval = 65536;

// The pass's facts (PassBuild: fs, store_dir, path, old_base, snapshot,
// delta_before for the START line; pin_check asked first and then before
// every kVerbBuildPinInterval-th record) and the sizing inputs.
struct VerbEndpointsBuildRequest
    : durable::shadow_store::PassBuild<VerbEndpointsStore> {
  uint64_t written_range = 0;  // W at admission
  FreeSpaceProbe free_space = statvfs_free_bytes;
};

// The slots of the old base a build walks: up to its high water (within
// its capacity); the whole capacity when the high water is 0 but slots are
// occupied (a base written before the mark was kept); none when both are 0.
uint64_t verb_copy_end(uint64_t high_water, uint64_t entry_count,
                       uint64_t capacity);

// Builds, fills and syncs the new base, writing "arena GROWS" when its
// length differs from the old base's and "compaction START" before it is
// created. A pin at a check: the partial file is removed and `deferred_by`
// set. Errors: kBaseStore (the create's error; kVerbIdOverCapacity for a
// verb beyond the new capacity), kIo (the sync).
Result<VerbEndpointsBuilt, ShadowPageError> build_verb_endpoints_base(
    const VerbEndpointsBuildRequest& request);

}  // namespace tavrin::graph

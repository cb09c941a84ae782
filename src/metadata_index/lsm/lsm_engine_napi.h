// The JavaScript classes NativeLsmEngine (lsm_engine_napi.cpp, with the
// members over tables of lsm_engine_tables_napi.cpp and the workloads of
// lsm_engine_stress_napi.cpp) and NativeLsmSnapshot (lsm_snapshot_napi.cpp),
// and what their binding files share. Each instance holds one shared
// reference to its core object and nothing else; other bindings (a metadata
// index taking an engine) recover the handle to share the same engine.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "boundary/binder_napi.h"
#include "metadata_index/lsm/lsm_engine.h"

namespace tavrin::metadata_index::lsm {

struct LsmEngineHandle {
  std::shared_ptr<LsmEngine> engine;
};

struct LsmSnapshotHandle {
  std::shared_ptr<const LsmSnapshot> snapshot;
};

// A u64 BigInt argument of the engine.
using EngineU64 = boundary::Arg<boundary::read_u64_strict<
    "bigint must be non-negative", "bigint exceeds u64::MAX">>;

// A posting list as a new Buffer in its serialised form.
boundary::Expected<napi_value> posting_list_to_js(napi_env env,
                                                  const PostingList& list);

}  // namespace tavrin::metadata_index::lsm

TAVRIN_DECLARE_CLASS(tavrin::metadata_index::lsm::LsmEngineHandle, "NativeLsmEngine",
                     "NativeLsmEngine");
TAVRIN_DECLARE_CLASS(tavrin::metadata_index::lsm::LsmSnapshotHandle, "NativeLsmSnapshot",
                     "NativeLsmSnapshot");

template <>
struct tavrin::boundary::ToJs<tavrin::codecs::PostingList>
    : ToJsBy<tavrin::metadata_index::lsm::posting_list_to_js> {};

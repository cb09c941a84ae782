// Members of NativeMetadataIndex defined outside metadata_index_napi.cpp
// (in metadata_index_maintenance_napi.cpp): the shadow generation, canonical
// pages, the replayed tail, probes and repairs, type statistics and the
// posted-verb tally. Each converts its arguments and delegates to
// MetadataIndex. Also the two member shapes both binding files use.
#pragma once

#include <node_api.h>

#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "metadata_index/metadata_index.h"

// Joins the native index to its JavaScript class. The two templates carry the steps their members
// share: open a Call, fetch the native receiver, read the argument if there is one, test for
// failure, and only then touch the index. They differ in who ends the call: `plain` finishes it
// with the operation's value, while `over_text` leaves that to the operation. The functions
// declared after them have the Node-API callback signature.
TAVRIN_DECLARE_CLASS(tavrin::metadata_index::MetadataIndex,
                     "NativeMetadataIndex", "NativeMetadataIndex");

namespace tavrin::metadata_index::binding {

// A member without arguments: `op(env, index)` gives its JavaScript value.
template <class Op>
napi_value plain(napi_env env, napi_callback_info info, Op op) {
  boundary::Call call(env, info, 0);
  MetadataIndex* index = call.receiver<MetadataIndex>();
  // Must come before `*index`: the receiver's failure is read from the call, and the pointer may
  // be used only after this test.
  if (call.failed()) return call.throw_error();
  return call.finish(op(env, *index));
}

// A member over one string argument: `op(call, index, text)` finishes it.
template <class Op>
napi_value over_text(napi_env env, napi_callback_info info, Op op) {
  boundary::Call call(env, info, 1);
  MetadataIndex* index = call.receiver<MetadataIndex>();
  std::string text = call.arg(0, boundary::read_string);
  // One test covers both steps above, since the argument is read even when fetching the receiver
  // failed.
  if (call.failed()) return call.throw_error();
  // `op` gets the call, not just `env`, so it can end in either an error or a value. `text` dies
  // with this frame, so `op` must copy what it keeps.
  return op(call, *index, text);
}

napi_value begin_shadow_generation(napi_env env, napi_callback_info info);
napi_value swap_shadow_generation(napi_env env, napi_callback_info info);
napi_value abort_shadow_generation(napi_env env, napi_callback_info info);
napi_value has_shadow_generation(napi_env env, napi_callback_info info);
napi_value shadow_failure(napi_env env, napi_callback_info info);
napi_value shadow_stats(napi_env env, napi_callback_info info);
napi_value shadow_filter_fields(napi_env env, napi_callback_info info);
napi_value shadow_log_barriers(napi_env env, napi_callback_info info);
napi_value save_shadow_field_index(napi_env env, napi_callback_info info);
napi_value save_shadow_field_registry(napi_env env, napi_callback_info info);
napi_value apply_shadow_removal_by_int(napi_env env, napi_callback_info info);
napi_value apply_canonical_page_to_shadow(napi_env env,
                                          napi_callback_info info);
napi_value capture_replayed_tail_enumeration(napi_env env,
                                             napi_callback_info info);
napi_value fold_replayed_tail(napi_env env, napi_callback_info info);
napi_value clear_replayed_tail_field(napi_env env, napi_callback_info info);
// MetadataIndex::probe_consistency samples at most 16 ints in each of at most 12 fields, so
// finding nothing does not prove the index consistent.
napi_value probe_consistency(napi_env env, napi_callback_info info);
napi_value probe_consistency_suspect(napi_env env, napi_callback_info info);
// The index method evicts the entity from stored keys of the field that the given JSON array does
// not account for, so the array must hold all current values.
napi_value repair_entity_field_phantom(napi_env env, napi_callback_info info);
napi_value backfill_reverse_records_chunk(napi_env env,
                                          napi_callback_info info);
napi_value reverse_backfill_owed(napi_env env, napi_callback_info info);
napi_value detect_cross_bucket_phantoms(napi_env env, napi_callback_info info);
// The index method counts a uuid without an int as missing, and one failed read fails the whole
// call.
napi_value entities_missing_field(napi_env env, napi_callback_info info);
napi_value get_top_noun_types(napi_env env, napi_callback_info info);
napi_value get_top_verb_types(napi_env env, napi_callback_info info);
napi_value seed_posted_verb_tally(napi_env env, napi_callback_info info);
napi_value adopt_posted_verb_tally(napi_env env, napi_callback_info info);
napi_value posted_verb_count(napi_env env, napi_callback_info info);
napi_value posted_verb_tally_seeded(napi_env env, napi_callback_info info);

}  // namespace tavrin::metadata_index::binding

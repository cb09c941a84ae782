// The JavaScript class NativeGraphAdjacencyIndex. Its members are defined
// by area in graph_adjacency_napi.cpp (construction and figures),
// graph_verb_tracking_napi.cpp, graph_tables_napi.cpp,
// graph_maintenance_napi.cpp, graph_walks_napi.cpp and
// graph_ranking_napi.cpp, and registered together in
// graph_adjacency_napi.cpp.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "graph/adjacency/graph_adjacency_index.h"

// Uses the fully qualified type and stands at global scope, so it has to stay ahead of the
// namespace opened below.
TAVRIN_DECLARE_CLASS(tavrin::graph::GraphAdjacencyIndex,
                     "NativeGraphAdjacencyIndex", "NativeGraphAdjacencyIndex");

namespace tavrin::graph::binding {

// Reads an entity int, verb int or generation BigInt: refuses a negative
// value ("graph_adjacency: <name> cannot be negative") and one of 2^64 or
// more ("graph_adjacency: <name> exceeds u64 range"), GenericFailure.
struct GraphInt {
  // Borrowed, not copied: the text must outlive the GraphInt, as a string literal does. It fills
  // the name slot in both messages, so "verbInt" gives "graph_adjacency: verbInt cannot be
  // negative".
  const char* name;
  // Accepts 0 up to 18446744073709551615; -1 and 18446744073709551616 are refused. It has the same
  // (env, value) shape as read_config, so a GraphInt can stand where a reader of that form is
  // wanted.
  boundary::Expected<uint64_t> operator()(napi_env env, napi_value value) const;
};

// The same rule on a BigInt read earlier (graph_u64), for methods that
// check their BigInts after other arguments.
boundary::Expected<uint64_t> graph_int_of(const BigIntWord& value,
                                          const char* name);

// A count as a number, 4294967295 for anything larger.
boundary::Expected<napi_value> js_u32_limited(napi_env env, uint64_t value);

// A TraversalResult as its JavaScript object (little-endian Buffers).
boundary::Expected<napi_value> traversal_to_js(napi_env env,
                                               TraversalResult result);

// Verb tracking.
napi_value add_verb_with_endpoints(napi_env env, napi_callback_info info);
// These functions have the fixed Node-API callback signature, so the compiler can't check what
// JavaScript passes: count and types are known only once info is read. info is valid only during
// the call, and a null return reaches JavaScript as undefined.
napi_value add_verb_with_endpoints_by_index(napi_env env,
                                            napi_callback_info info);
napi_value remove_verb(napi_env env, napi_callback_info info);
napi_value remove_verb_by_id_only(napi_env env, napi_callback_info info);
napi_value track_verb_id(napi_env env, napi_callback_info info);
napi_value track_verb_id_full(napi_env env, napi_callback_info info);
napi_value untracked_verb_ids(napi_env env, napi_callback_info info);
napi_value clear_verb_tracking(napi_env env, napi_callback_info info);
// Verb ints span the full u64 range, while a JavaScript number is exact only up to
// 9007199254740991. As a number, 9007199254740993 would turn into 9007199254740992 and name
// another verb, hence the BigInts.
napi_value verb_ints_to_uuids(napi_env env, napi_callback_info info);
napi_value get_verb_endpoints(napi_env env, napi_callback_info info);
// When two arguments are bad, the one checked first decides the error JavaScript sees. GraphInt
// refuses while reading and graph_int_of only later, so swapping one for the other can change
// which error is reported.
napi_value get_verb_endpoints_at_generation(napi_env env,
                                            napi_callback_info info);

// Tables and manifests.
napi_value flush_tree_to_binary(napi_env env, napi_callback_info info);
// A callback runs on the JavaScript thread, so whatever it does before returning holds up the
// event loop.
napi_value compact_tree_to_binary(napi_env env, napi_callback_info info);
napi_value load_sstable_from_file(napi_env env, napi_callback_info info);
// Memory behind a JavaScript Buffer belongs to the JavaScript heap's owner object and may go once
// that is collected. Bytes needed after the call must be copied or the Buffer held by a reference.
napi_value load_sstable_from_binary(napi_env env, napi_callback_info info);
napi_value register_mmap_sstable(napi_env env, napi_callback_info info);
napi_value get_manifest_json(napi_env env, napi_callback_info info);
napi_value load_manifest_json(napi_env env, napi_callback_info info);
napi_value get_manifest_sstable_ids(napi_env env, napi_callback_info info);
napi_value get_manifest_sstable_level(napi_env env, napi_callback_info info);
napi_value purge_unresident_manifest_entries(napi_env env,
                                             napi_callback_info info);
napi_value mem_table_is_empty(napi_env env, napi_callback_info info);
napi_value needs_compaction(napi_env env, napi_callback_info info);

// Ranking walks and relationship statistics.
napi_value page_rank(napi_env env, napi_callback_info info);
napi_value top_by_degree(napi_env env, napi_callback_info info);
napi_value connected_components(napi_env env, napi_callback_info info);
napi_value get_relationship_count_by_type(napi_env env,
                                          napi_callback_info info);
// A count that has passed through js_u32_limited can't be told from the limit itself: 4294967295
// and 5000000000 look the same. A BigInt keeps them apart.
napi_value get_relationship_count_by_type_big(napi_env env,
                                              napi_callback_info info);
napi_value get_relationship_count_by_index(napi_env env,
                                           napi_callback_info info);
napi_value get_relationship_subtype_count(napi_env env,
                                          napi_callback_info info);
napi_value list_verb_subtypes(napi_env env, napi_callback_info info);
napi_value get_all_relationship_counts_json(napi_env env,
                                            napi_callback_info info);
napi_value get_relationship_stats_json(napi_env env, napi_callback_info info);
// Reads and walks.
napi_value get_neighbors(napi_env env, napi_callback_info info);
napi_value get_verb_ids_by_source(napi_env env, napi_callback_info info);
napi_value get_verb_ids_by_target(napi_env env, napi_callback_info info);
napi_value get_verb_ids_by_source_with_subtype(napi_env env,
                                               napi_callback_info info);
napi_value get_verb_ids_by_target_with_subtype(napi_env env,
                                               napi_callback_info info);
napi_value find_connected_subtype(napi_env env, napi_callback_info info);
// traversal_to_js takes its result by value, so a caller can move a large one in and must not read
// it afterwards. Its Buffers are little-endian: the bytes 01 00 00 00 read as a 32-bit value mean
// 1, not 16777216, so JavaScript needs the LE readers.
napi_value traverse(napi_env env, napi_callback_info info);
napi_value traverse_from_opaque_id_set(napi_env env, napi_callback_info info);
napi_value shortest_path(napi_env env, napi_callback_info info);
napi_value neighborhood_sample(napi_env env, napi_callback_info info);

// Graph cursors.
napi_value graph_cursor_open(napi_env env, napi_callback_info info);
// An napi_value made in one callback is dead once that callback returns. Anything a cursor needs
// from one call to the next has to live in native state or behind a reference.
napi_value graph_cursor_next(napi_env env, napi_callback_info info);
napi_value graph_cursor_close(napi_env env, napi_callback_info info);
napi_value retained_generation_count(napi_env env, napi_callback_info info);

// Shadow generations and the shadow forms of the table methods.
napi_value begin_shadow_generation(napi_env env, napi_callback_info info);
napi_value apply_canonical_page_to_shadow(napi_env env,
                                          napi_callback_info info);
napi_value track_canonical_page_in_shadow(napi_env env,
                                          napi_callback_info info);
napi_value remove_verbs_from_shadow(napi_env env, napi_callback_info info);
napi_value shadow_mem_table_is_empty(napi_env env, napi_callback_info info);
napi_value abort_shadow_generation(napi_env env, napi_callback_info info);
napi_value take_shadow_abort_reason(napi_env env, napi_callback_info info);
napi_value swap_shadow_generation(napi_env env, napi_callback_info info);
napi_value shadow_stats(napi_env env, napi_callback_info info);
napi_value serving_generation_stats(napi_env env, napi_callback_info info);
// The shadow forms are separate entries, not a flag on the plain ones, so a change to
// flush_tree_to_binary, register_mmap_sstable or the manifest calls may need repeating here.
// Compaction and the two load_sstable calls have no shadow form in this list.
napi_value flush_shadow_tree_to_binary(napi_env env, napi_callback_info info);
napi_value register_shadow_mmap_sstable(napi_env env, napi_callback_info info);
napi_value get_shadow_manifest_json(napi_env env, napi_callback_info info);
napi_value get_shadow_manifest_sstable_ids(napi_env env,
                                           napi_callback_info info);
napi_value purge_unresident_shadow_manifest_entries(napi_env env,
                                                    napi_callback_info info);

// Maintenance of the verb stores.
napi_value maintain(napi_env env, napi_callback_info info);
napi_value maintenance_status(napi_env env, napi_callback_info info);
napi_value trim_arenas(napi_env env, napi_callback_info info);
// The env belongs to the thread that runs the callback, so work that continues on another thread
// must not use it or any napi_value from this call.
napi_value register_maintenance_job(napi_env env, napi_callback_info info);

}  // namespace tavrin::graph::binding

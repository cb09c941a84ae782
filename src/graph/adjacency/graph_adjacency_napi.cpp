// NativeGraphAdjacencyIndex: construction, the figures of the index, and
// the class's member list.
#include "graph/adjacency/graph_adjacency_napi.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "durable/file_system.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

boundary::Expected<uint64_t> GraphInt::operator()(napi_env env,
                                                  napi_value value) const {
  const std::string prefix = std::string("graph_adjacency: ") + name;
  const std::string negative = prefix + " cannot be negative";
  const std::string too_wide = prefix + " exceeds u64 range";
  return boundary::U64Strict{negative, too_wide}(env, value);
}

Expected<napi_value> js_u32_limited(napi_env env, uint64_t value) {
  return boundary::js_u32(env,
                          static_cast<uint32_t>(std::min<uint64_t>(
                              value, std::numeric_limits<uint32_t>::max())));
}

namespace {

struct ConfigFields {
  std::optional<uint32_t> mem_table_threshold;
  std::optional<uint32_t> max_sstables_per_level;
  std::optional<std::string> persistence_dir;
  std::optional<std::string> verb_id_space;
};

constexpr const char* kConfigType = "GraphAdjacencyConfig";

Expected<ConfigFields> read_config(napi_env env, napi_value value) {
  // A config that is undefined or null fails its first property read.
  ConfigFields c;
  boundary::OptionReader r(env, value, kConfigType);
  r.optional("memTableThreshold", &c.mem_table_threshold, boundary::read_u32)
      .optional("maxSstablesPerLevel", &c.max_sstables_per_level,
                boundary::read_u32)
      .optional("persistenceDir", &c.persistence_dir, boundary::read_path)
      .optional("verbIdSpace", &c.verb_id_space, boundary::read_string);
  return r.finish(std::move(c));
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  ConfigFields config = call.arg(0, read_config);
  if (call.failed()) return call.throw_error();
  auto space = call.value(parse_verb_id_space(config.verb_id_space));
  if (!space) return call.throw_error();
  GraphAdjacencyOptions options;
  options.verb_id_space = *space;
  options.mem_table_threshold =
      config.mem_table_threshold.value_or(kDefaultMemTableThreshold);
  options.max_sstables_per_level =
      config.max_sstables_per_level.value_or(kDefaultMaxSstablesPerLevel);
  options.persistence_dir = std::move(config.persistence_dir);
  auto index = call.value(Index::open(durable::posix_file_system(), options));
  if (!index) return call.throw_error();
  return call.attach(std::move(*index));
}

// A member without arguments: `write(env, index)` gives the result.
template <class Write>
napi_value figure(napi_env env, napi_callback_info info, Write write) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(write(env, *index));
}

napi_value size(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return js_u32_limited(e, i.size());
  });
}

napi_value size_big(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bigint_u64(e, i.size());
  });
}

napi_value is_ready(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bool(e, i.is_ready());
  });
}

napi_value is_healthy(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bool(e, i.is_healthy());
  });
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    const GraphIndexStats s = i.stats();
    return boundary::ObjectWriter(e)
        .set("totalRelationships", js_u32_limited(e, s.total_relationships))
        .set("verbIdCount", js_u32_limited(e, s.verb_id_count))
        .set("relationshipTypeCount",
             js_u32_limited(e, s.relationship_type_count))
        .set("sourceMemTableSize", js_u32_limited(e, s.source_memtable_size))
        .set("targetMemTableSize", js_u32_limited(e, s.target_memtable_size))
        .set("sourceSstableCount", js_u32_limited(e, s.source_sstable_count))
        .set("targetSstableCount", js_u32_limited(e, s.target_sstable_count))
        .set("sourceMemTableMemory",
             js_u32_limited(e, s.source_memtable_memory))
        .set("targetMemTableMemory",
             js_u32_limited(e, s.target_memtable_memory))
        .set("totalRelationshipsBig",
             boundary::js_bigint_u64(e, s.total_relationships))
        .set("verbIdCountBig", boundary::js_bigint_u64(e, s.verb_id_count))
        .set("relationshipTypeCountBig",
             boundary::js_bigint_u64(e, s.relationship_type_count))
        .set("verbsSourceSstableCount",
             js_u32_limited(e, s.verbs_source_sstable_count))
        .set("verbsTargetSstableCount",
             js_u32_limited(e, s.verbs_target_sstable_count))
        .set("loadComplete", boundary::js_bool(e, s.load_complete))
        .set("verbStoreRecovery",
             boundary::js_array(e, s.verb_store_recovery.size(),
                                [&](size_t k) {
                                  return boundary::js_string(
                                      e, s.verb_store_recovery[k]);
                                }))
        .finish();
  });
}

napi_value tree_names(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index&) {
    return boundary::js_array(e, kGraphTreeNames.size(), [&](size_t k) {
      return boundary::js_string(e, kGraphTreeNames[k]);
    });
  });
}

napi_value verb_id_count(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return js_u32_limited(e, i.verb_id_count());
  });
}

napi_value verb_id_count_big(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bigint_u64(e, i.verb_id_count());
  });
}

napi_value verb_id_space(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_string(e, id_space_name(i.verb_id_space()));
  });
}

napi_value current_generation(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bigint_u64(e, i.current_generation());
  });
}

napi_value verb_endpoints_count(napi_env env, napi_callback_info info) {
  return figure(env, info, [](napi_env e, const Index& i) {
    return boundary::js_bigint_u64(e, i.verb_endpoints_count());
  });
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Index>()
        .constructor<construct>()
        .method<abort_shadow_generation>("abortShadowGeneration")
        .method<add_verb_with_endpoints>("addVerbWithEndpoints")
        .method<add_verb_with_endpoints_by_index>("addVerbWithEndpointsByIndex")
        .method<apply_canonical_page_to_shadow>("applyCanonicalPageToShadow")
        .method<begin_shadow_generation>("beginShadowGeneration")
        .method<clear_verb_tracking>("clearVerbTracking")
        .method<compact_tree_to_binary>("compactTreeToBinary")
        .method<connected_components>("connectedComponents")
        .method<current_generation>("currentGeneration")
        .method<find_connected_subtype>("findConnectedSubtype")
        .method<flush_shadow_tree_to_binary>("flushShadowTreeToBinary")
        .method<flush_tree_to_binary>("flushTreeToBinary")
        .method<get_all_relationship_counts_json>(
            "getAllRelationshipCountsJson")
        .method<get_manifest_json>("getManifestJson")
        .method<get_manifest_sstable_ids>("getManifestSstableIds")
        .method<get_manifest_sstable_level>("getManifestSstableLevel")
        .method<get_neighbors>("getNeighbors")
        .method<get_relationship_count_by_index>("getRelationshipCountByIndex")
        .method<get_relationship_count_by_type>("getRelationshipCountByType")
        .method<get_relationship_count_by_type_big>(
            "getRelationshipCountByTypeBig")
        .method<get_relationship_stats_json>("getRelationshipStatsJson")
        .method<get_relationship_subtype_count>("getRelationshipSubtypeCount")
        .method<get_shadow_manifest_json>("getShadowManifestJson")
        .method<get_shadow_manifest_sstable_ids>("getShadowManifestSstableIds")
        .method<get_stats>("getStats")
        .method<get_verb_endpoints>("getVerbEndpoints")
        .method<get_verb_endpoints_at_generation>(
            "getVerbEndpointsAtGeneration")
        .method<get_verb_ids_by_source>("getVerbIdsBySource")
        .method<get_verb_ids_by_source_with_subtype>(
            "getVerbIdsBySourceWithSubtype")
        .method<get_verb_ids_by_target>("getVerbIdsByTarget")
        .method<get_verb_ids_by_target_with_subtype>(
            "getVerbIdsByTargetWithSubtype")
        .method<graph_cursor_close>("graphCursorClose")
        .method<graph_cursor_next>("graphCursorNext")
        .method<graph_cursor_open>("graphCursorOpen")
        .method<is_healthy>("isHealthy")
        .method<is_ready>("isReady")
        .method<list_verb_subtypes>("listVerbSubtypes")
        .method<load_manifest_json>("loadManifestJson")
        .method<load_sstable_from_binary>("loadSstableFromBinary")
        .method<load_sstable_from_file>("loadSstableFromFile")
        .method<[](Index& i, std::span<const uint8_t> blob) {
          return i.load_verb_membership(blob);
        }>("loadVerbMembership")
        .method<maintain>("maintain")
        .method<maintenance_status>("maintenanceStatus")
        .method<mem_table_is_empty>("memTableIsEmpty")
        .method<needs_compaction>("needsCompaction")
        .method<neighborhood_sample>("neighborhoodSample")
        .method<page_rank>("pageRank")
        .method<purge_unresident_manifest_entries>(
            "purgeUnresidentManifestEntries")
        .method<purge_unresident_shadow_manifest_entries>(
            "purgeUnresidentShadowManifestEntries")
        .method<register_maintenance_job>("registerMaintenanceJob")
        .method<register_mmap_sstable>("registerMmapSstable")
        .method<register_shadow_mmap_sstable>("registerShadowMmapSstable")
        .method<remove_verb>("removeVerb")
        .method<remove_verb_by_id_only>("removeVerbByIdOnly")
        .method<remove_verbs_from_shadow>("removeVerbsFromShadow")
        .method<retained_generation_count>("retainedGenerationCount")
        .method<[](Index& i) { return i.serialize_verb_membership(); }>(
            "serializeVerbMembership")
        .method<serving_generation_stats>("servingGenerationStats")
        .method<shadow_mem_table_is_empty>("shadowMemTableIsEmpty")
        .method<shadow_stats>("shadowStats")
        .method<shortest_path>("shortestPath")
        .method<size>("size")
        .method<size_big>("sizeBig")
        .method<swap_shadow_generation>("swapShadowGeneration")
        .method<take_shadow_abort_reason>("takeShadowAbortReason")
        .method<top_by_degree>("topByDegree")
        .method<track_canonical_page_in_shadow>("trackCanonicalPageInShadow")
        .method<track_verb_id>("trackVerbId")
        .method<track_verb_id_full>("trackVerbIdFull")
        .method<traverse>("traverse")
        .method<traverse_from_opaque_id_set>("traverseFromOpaqueIdSet")
        .method<tree_names>("treeNames")
        .method<trim_arenas>("trimArenas")
        .method<untracked_verb_ids>("untrackedVerbIds")
        .method<verb_endpoints_count>("verbEndpointsCount")
        .method<verb_id_count>("verbIdCount")
        .method<verb_id_count_big>("verbIdCountBig")
        .method<verb_id_space>("verbIdSpace")
        .method<verb_ints_to_uuids>("verbIntsToUuids")};

}  // namespace
}  // namespace tavrin::graph::binding

// NativeGraphAdjacencyIndex: construction and the figures of the index. The
// members of each other area are added by the *_napi.cpp files beside this
// one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "durable/file_system.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::graph {
namespace {

using boundary::Expected;
using boundary::js_bigint_u64;
using boundary::js_u32_saturating;
using Index = GraphAdjacencyIndex;

// Holds the config as it was read, before defaults are applied. An empty optional means no value
// was read, which keeps an absent threshold distinct from one given as 0: construct replaces the
// first with the default and passes the 0 on.
struct ConfigFields {
  std::optional<uint32_t> mem_table_threshold;
  std::optional<uint32_t> max_sstables_per_level;
  std::optional<std::string> persistence_dir;
  // Still plain text at this stage. construct hands it to parse_verb_id_space, so a name that is
  // refused fails there and not in read_config.
  std::optional<std::string> verb_id_space;
};

Expected<ConfigFields> read_config(napi_env env, napi_value value) {
  // A config that is undefined or null fails its first property read.
  ConfigFields c;
  boundary::OptionReader r(env, value, "GraphAdjacencyConfig");
  // Each read writes into c through a pointer, so c has to stay in place until the chain is done;
  // finish then takes it by move.
  r.optional("memTableThreshold", &c.mem_table_threshold, boundary::read_u32)
      .optional("maxSstablesPerLevel", &c.max_sstables_per_level,
                boundary::read_u32)
      .optional("persistenceDir", &c.persistence_dir, boundary::read_path)
      .optional("verbIdSpace", &c.verb_id_space, boundary::read_string);
  return r.finish(std::move(c));
}

// Settles the id space first, so a refused one returns before Index::open is called. On success
// the caller owns the new index.
Result<std::unique_ptr<Index>> construct(boundary::Arg<read_config> config) {
  // The optional goes in whole, with no default chosen here, so the parser decides what an absent
  // id space means.
  auto space = parse_verb_id_space(config->verb_id_space);
  if (!space) return space.error();
  GraphAdjacencyOptions options;
  options.verb_id_space = *space;
  // With only memTableThreshold given as 500, this field becomes 500 and the next takes
  // kDefaultMaxSstablesPerLevel.
  options.mem_table_threshold =
      config->mem_table_threshold.value_or(kDefaultMemTableThreshold);
  options.max_sstables_per_level =
      config->max_sstables_per_level.value_or(kDefaultMaxSstablesPerLevel);
  // Unlike the thresholds, an absent directory stays absent. The move empties the config's string,
  // so nothing after this may read it.
  options.persistence_dir = std::move(config->persistence_dir);
  return Index::open(durable::posix_file_system(), options);
}

// Plain number fields saturate: 5000000000 relationships read as 4294967295 in totalRelationships
// and exactly in totalRelationshipsBig. Only the three totals have such a BigInt twin.
Expected<napi_value> stats_to_js(napi_env e, const GraphIndexStats& s) {
  return boundary::ObjectWriter(e)
      .set("totalRelationships", js_u32_saturating(e, s.total_relationships))
      .set("verbIdCount", js_u32_saturating(e, s.verb_id_count))
      .set("relationshipTypeCount",
           js_u32_saturating(e, s.relationship_type_count))
      .set("sourceMemTableSize", js_u32_saturating(e, s.source_memtable_size))
      .set("targetMemTableSize", js_u32_saturating(e, s.target_memtable_size))
      .set("sourceSstableCount", js_u32_saturating(e, s.source_sstable_count))
      .set("targetSstableCount", js_u32_saturating(e, s.target_sstable_count))
      .set("sourceMemTableMemory",
           js_u32_saturating(e, s.source_memtable_memory))
      .set("targetMemTableMemory",
           js_u32_saturating(e, s.target_memtable_memory))
      .set("totalRelationshipsBig", js_bigint_u64(e, s.total_relationships))
      .set("verbIdCountBig", js_bigint_u64(e, s.verb_id_count))
      .set("relationshipTypeCountBig",
           js_bigint_u64(e, s.relationship_type_count))
      .set("verbsSourceSstableCount",
           js_u32_saturating(e, s.verbs_source_sstable_count))
      .set("verbsTargetSstableCount",
           js_u32_saturating(e, s.verbs_target_sstable_count))
      .set("loadComplete", boundary::js_bool(e, s.load_complete))
      .set("verbStoreRecovery",
           boundary::js_array(e, s.verb_store_recovery.size(),
                              [&](size_t k) {
                                // Runs for an index k below the list's size, so an empty recovery
                                // list gives an empty array.
                                return boundary::js_string(
                                    e, s.verb_store_recovery[k]);
                              }))
      .finish();
}

// Built during static initialisation, in no fixed order relative to other source files, so it must
// not rely on their globals. A second template argument picks the converter, which is how one
// getter serves both size and sizeBig.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Index>()
        .constructor<construct>()
        .method<&Index::size, js_u32_saturating>("size")
        .method<&Index::size>("sizeBig")
        .method<&Index::is_ready>("isReady")
        .method<&Index::is_healthy>("isHealthy")
        .method<&Index::stats, stats_to_js>("getStats")
        .method<[](Index&) {
          // Ignores the instance, so every index reports the same names, copied from the constant
          // list into a vector for conversion.
          return std::vector<std::string>(kGraphTreeNames.begin(),
                                          kGraphTreeNames.end());
        }>("treeNames")
        .method<&Index::verb_id_count, js_u32_saturating>("verbIdCount")
        .method<&Index::verb_id_count>("verbIdCountBig")
        .method<[](Index& i) { return id_space_name(i.verb_id_space()); }>(
            "verbIdSpace")
        .method<&Index::current_generation>("currentGeneration")
        .method<&Index::verb_endpoints_count>("verbEndpointsCount")};

}  // namespace
}  // namespace tavrin::graph

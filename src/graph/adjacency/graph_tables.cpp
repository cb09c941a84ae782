// Table and manifest methods of GraphAdjacencyIndex over the serving trees:
// the host's side of persistence (flush and compaction to bytes, attaching
// stored tables, the per-tree manifest JSON).
#include <malloc.h>

#include <string>

#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/graph_manifest.h"

namespace tavrin::graph {
namespace {

// The refusal of the serving methods that can return an error; those with a plain return type
// answer an unknown name with an empty value instead.
Status unknown_tree(std::string_view tree) {
  return Status::invalid_argument("Unknown tree: " + std::string(tree));
}

// Shared by the serving and the shadow manifest, so both have the same JSON form. The lambda is
// generic because with_tree hands it whichever tree `which` names.
std::string manifest_of(const GraphGeneration& g, GraphTree which) {
  return g.with_tree(which, [](const auto& t) {
    return ManifestDataWire::serialize(t.sstables(), t.last_compaction(),
                                       t.total_relationships());
  });
}

// Copies the table ids in the order of the tree's own table map and leaves out their levels.
std::vector<std::string> manifest_ids_of(const GraphGeneration& g,
                                         GraphTree which) {
  std::vector<std::string> ids;
  g.with_tree(which, [&](const auto& t) {
    for (const auto& [id, level] : t.sstables()) ids.push_back(id);
  });
  return ids;
}

// Takes out of the manifest the ids that unresident_ids reports and returns them. With tables {a:
// 0, b: 1, c: 1} and b reported, the manifest keeps a and c, and the result is [b].
std::vector<std::string> purge_unresident(GraphGeneration& g, GraphTree which) {
  return g.with_tree(which, [](auto& t) {
    std::vector<std::string> gone = unresident_ids(t);
    // With nothing to drop, the manifest state is not set again.
    if (!gone.empty()) {
      // The erasing is done on a copy, because the state can only be set as a whole; last
      // compaction and relationship total are passed back as they were.
      auto sstables = t.sstables();
      for (const std::string& id : gone) sstables.erase(id);
      t.set_manifest_state(std::move(sstables), t.last_compaction(),
                           t.total_relationships());
    }
    return gone;
  });
}

// The open shadow generation and the named tree of it, or the shadow form's
// refusal: no shadow first, then the unknown tree.
struct ShadowTree {
  // A plain pointer that owns nothing: the generation belongs to the index, so a ShadowTree is for
  // use within one call.
  GraphGeneration* generation;
  GraphTree which;
};

// `method` is the JavaScript name and goes only into the unknown-tree message; the error for a
// missing shadow is passed on just as open_shadow made it.
Result<ShadowTree> shadow_tree(Result<GraphGeneration*> shadow,
                               std::string_view method, std::string_view tree) {
  if (!shadow) return shadow.error();
  auto which = graph_tree_by_name(tree);
  if (!which)
    return Status::invalid_argument(std::string(method) +
                                    ": unknown tree: " + std::string(tree));
  return ShadowTree{*shadow, *which};
}

}  // namespace

// An unknown tree gives nullopt here, while flush_shadow_tree reports it as an error. The sink is
// handed on to the tree, which can write the image there instead of into the result's data.
std::optional<FlushResult> GraphAdjacencyIndex::flush_tree(
    std::string_view tree, ImageSink* sink) {
  auto which = graph_tree_by_name(tree);
  if (!which) return std::nullopt;
  return serving_->with_tree(*which,
                             [&](auto& t) { return t.flush_to_binary(sink); });
}

// Merges tables of one level of the named tree; as with flush_tree, an unknown name gives nullopt
// and not an error.
std::optional<CompactionResult> GraphAdjacencyIndex::compact_tree(
    std::string_view tree, uint32_t level, ImageSink* sink) {
  auto which = graph_tree_by_name(tree);
  if (!which) return std::nullopt;
  // Held in a variable so that the trim below runs after the merge has ended, and only when there
  // was one.
  auto result = serving_->with_tree(
      *which, [&](auto& t) { return t.compact_to_binary(level, sink); });
  // The merged tables' memory is free now but mostly kept by the allocator
  // (small blocks amid live ones); hand its whole pages back.
  if (result) malloc_trim(0);
  return result;
}

// The name is checked before the tree is touched, and the tree's own Status is returned unchanged.
// The other two attaching methods below work the same way.
Status GraphAdjacencyIndex::load_sstable_from_file(std::string_view tree,
                                                   const std::string& id,
                                                   uint32_t level,
                                                   const std::string& path) {
  auto which = graph_tree_by_name(tree);
  if (!which) return unknown_tree(tree);
  return serving_->with_tree(*which, [&](auto& t) {
    return t.load_sstable_from_file(id, level, path);
  });
}

// Takes the bytes by value and moves them into the tree, so a caller that moves its vector in pays
// for no copy here. The lambda may run only once, as `bytes` is spent after that.
Status GraphAdjacencyIndex::load_sstable_from_binary(
    std::string_view tree, const std::string& id, uint32_t level,
    std::vector<uint8_t> bytes) {
  auto which = graph_tree_by_name(tree);
  if (!which) return unknown_tree(tree);
  return serving_->with_tree(*which, [&](auto& t) {
    return t.load_sstable_from_binary(id, level, std::move(bytes));
  });
}

Status GraphAdjacencyIndex::register_mmap_sstable(std::string_view tree,
                                                  const std::string& id,
                                                  uint32_t level,
                                                  const std::string& path) {
  auto which = graph_tree_by_name(tree);
  if (!which) return unknown_tree(tree);
  return serving_->with_tree(*which, [&](auto& t) {
    return t.register_mmap_sstable(id, level, path);
  });
}

// There is no way to report an error here, so an unknown tree reads as an empty JSON object.
std::string GraphAdjacencyIndex::manifest_json(std::string_view tree) const {
  auto which = graph_tree_by_name(tree);
  if (!which) return "{}";
  return manifest_of(*serving_, *which);
}

// The JSON is parsed in full before the tree is touched, so a refused manifest leaves the state
// the tree had.
Status GraphAdjacencyIndex::load_manifest_json(std::string_view tree,
                                               std::string_view json) {
  auto which = graph_tree_by_name(tree);
  if (!which) return unknown_tree(tree);
  auto wire = ManifestDataWire::deserialize(json);
  if (!wire)
    return Status::invalid_argument(
        "tree '" + std::string(tree) +
        "': LSM manifest JSON refused: " + wire.error().message() +
        " \u2014 the durable manifest claim is inconsistent (unparseable, "
        "wrong-typed, or missing its core `sstables` claim), which neither a "
        "legal power cut nor an older schema era can produce; refusing to "
        "open the tree over a lying claim");
  // Replaces the whole manifest state of the tree and does not merge it with the old one.
  serving_->with_tree(*which, [&](auto& t) {
    t.set_manifest_state(std::move(wire->sstables),
                         wire->resolved_last_compaction(),
                         wire->resolved_total_relationships());
  });
  return Status::ok();
}

// An empty list can mean an unknown tree as well as a tree without tables.
std::vector<std::string> GraphAdjacencyIndex::manifest_sstable_ids(
    std::string_view tree) const {
  auto which = graph_tree_by_name(tree);
  if (!which) return {};
  return manifest_ids_of(*serving_, *which);
}

// nullopt stands both for an unknown tree and for an id the manifest does not list.
std::optional<uint32_t> GraphAdjacencyIndex::manifest_sstable_level(
    std::string_view tree, std::string_view id) const {
  auto which = graph_tree_by_name(tree);
  if (!which) return std::nullopt;
  // The lambda spells out its return type because nullopt and a level would otherwise be deduced
  // as two different types.
  return serving_->with_tree(*which,
                             [&](const auto& t) -> std::optional<uint32_t> {
                               auto it = t.sstables().find(std::string(id));
                               if (it == t.sstables().end())
                                 return std::nullopt;
                               return it->second;
                             });
}

// Reports an unknown tree as an error, so an empty list means that nothing had to be dropped.
Result<std::vector<std::string>>
GraphAdjacencyIndex::purge_unresident_manifest_entries(std::string_view tree) {
  auto which = graph_tree_by_name(tree);
  if (!which) return unknown_tree(tree);
  return purge_unresident(*serving_, *which);
}

// An unknown tree counts as empty, so a host that asks before it flushes has nothing to do for it.
bool GraphAdjacencyIndex::mem_table_is_empty(std::string_view tree) const {
  auto which = graph_tree_by_name(tree);
  if (!which) return true;
  return serving_->with_tree(
      *which, [](const auto& t) { return t.memtable_keys() == 0; });
}

// An unknown tree never needs compaction.
bool GraphAdjacencyIndex::needs_compaction(std::string_view tree,
                                           uint32_t level) const {
  auto which = graph_tree_by_name(tree);
  if (!which) return false;
  return serving_->with_tree(*which, [&](const auto& t) {
    // A level missing from the map holds no tables. Reaching the limit is enough: with a limit of
    // 4, three tables give false and four give true.
    auto it = t.levels().find(level);
    return it != t.levels().end() &&
           it->second.size() >= t.max_sstables_per_level();
  });
}

// ---- Shadow forms

Result<std::optional<FlushResult>> GraphAdjacencyIndex::flush_shadow_tree(
    std::string_view tree) {
  // The method name is given twice: open_shadow takes it for its own check, shadow_tree for the
  // unknown-tree message. The two must stay the same, and match the name JavaScript calls.
  auto t = shadow_tree(open_shadow("flushShadowTreeToBinary"),
                       "flushShadowTreeToBinary", tree);
  if (!t) return t.error();
  // No sink is passed, so the image comes back in the result's data, and the binding copies it
  // into a Buffer from there.
  return t->generation->with_tree(t->which,
                                  [](auto& x) { return x.flush_to_binary(); });
}

// Attaches to the shadow generation only; the serving tree of the same name is not touched.
Status GraphAdjacencyIndex::register_shadow_mmap_sstable(
    std::string_view tree, const std::string& id, uint32_t level,
    const std::string& path) {
  auto t = shadow_tree(open_shadow("registerShadowMmapSstable"),
                       "registerShadowMmapSstable", tree);
  if (!t) return t.error();
  return t->generation->with_tree(t->which, [&](auto& x) {
    return x.register_mmap_sstable(id, level, path);
  });
}

// Unlike manifest_json, this can tell an unknown tree from an empty one, because it returns an
// error and not "{}".
Result<std::string> GraphAdjacencyIndex::shadow_manifest_json(
    std::string_view tree) const {
  auto t = shadow_tree(open_shadow("getShadowManifestJson"),
                       "getShadowManifestJson", tree);
  if (!t) return t.error();
  return manifest_of(*t->generation, t->which);
}

// The same listing as manifest_sstable_ids, but an unknown tree or a missing shadow is an error
// here and not an empty list.
Result<std::vector<std::string>>
GraphAdjacencyIndex::shadow_manifest_sstable_ids(std::string_view tree) const {
  auto t = shadow_tree(open_shadow("getShadowManifestSstableIds"),
                       "getShadowManifestSstableIds", tree);
  if (!t) return t.error();
  return manifest_ids_of(*t->generation, t->which);
}

// Changes the shadow's manifest only, by the same steps as the serving form.
Result<std::vector<std::string>>
GraphAdjacencyIndex::purge_unresident_shadow_manifest_entries(
    std::string_view tree) {
  auto t = shadow_tree(open_shadow("purgeUnresidentShadowManifestEntries"),
                       "purgeUnresidentShadowManifestEntries", tree);
  if (!t) return t.error();
  return purge_unresident(*t->generation, t->which);
}

}  // namespace tavrin::graph

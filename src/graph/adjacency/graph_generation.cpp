/*
 * Adds a verb to one generation's membership and to four trees, two keyed by source and two by
 * target, so that edges can be walked from either end. The helpers below it compare a tree's table
 * registry with the tables actually held in its levels, to tell whether a load has finished and
 * which tables are still absent.
 */
#include "graph/adjacency/graph_generation.h"

#include <set>
#include <string>
#include <vector>

namespace tavrin::graph {

std::optional<GraphTree> graph_tree_by_name(std::string_view name) {
  // The index in the name table is cast to the enum, so both must keep the same order.
  for (size_t i = 0; i < kGraphTreeNames.size(); ++i)
    if (name == kGraphTreeNames[i]) return static_cast<GraphTree>(i);
  return std::nullopt;
}

GraphGeneration::GraphGeneration(durable::FileSystem& fs,
                                 uint64_t mem_table_threshold,
                                 uint32_t max_sstables_per_level, IdSpace space)
    : membership_(space),
      source_(fs, mem_table_threshold, max_sstables_per_level),
      target_(fs, mem_table_threshold, max_sstables_per_level),
      verbs_source_(fs, mem_table_threshold, max_sstables_per_level),
      verbs_target_(fs, mem_table_threshold, max_sstables_per_level) {}

Result<AddVerbFlags> GraphGeneration::add_verb(uint64_t verb_int,
                                               uint64_t source_int,
                                               uint64_t target_int,
                                               uint32_t type,
                                               std::string_view subtype) {
  // The pair trees' slots load while the membership takes the verb (the id
  // trees' are asked for by prefetch_add()).
  verbs_source_.prefetch_insert(source_int, VerbPair{verb_int, target_int});
  verbs_target_.prefetch_insert(target_int, VerbPair{verb_int, source_int});
  // Membership goes first: if it refuses the verb, no tree has been changed.
  TAVRIN_RETURN_IF_ERROR(membership_.add(verb_int, type, subtype));
  AddVerbFlags flags;
  // Verb 7 from 3 to 9 stores 9 under key 3 and 3 under key 9 here, then (7, 9) under 3 and (7, 3)
  // under 9 in the pair trees.
  flags.source = source_.insert_id(source_int, target_int);
  flags.target = target_.insert_id(target_int, source_int);
  flags.verbs_source =
      verbs_source_.insert_pair(source_int, verb_int, target_int);
  flags.verbs_target =
      verbs_target_.insert_pair(target_int, verb_int, source_int);
  return flags;
}

// True when every registered table sits in the level the registry gives for it; a tree with no
// registered tables is complete.
template <class V>
bool is_load_complete(const LSMTreeCoreU64<V>& tree) {
  const auto& levels = tree.levels();
  for (const auto& [id, level] : tree.sstables()) {
    auto it = levels.find(level);
    if (it == levels.end()) return false;
    bool held = false;
    for (const auto& table : it->second)
      if (table->id() == id) {
        held = true;
        break;
      }
    if (!held) return false;
  }
  return true;
}

// Lists registered ids found in no level, in registry order. Unlike is_load_complete it ignores
// which level holds a table, so a table held at another level is not listed.
template <class V>
std::vector<std::string> unresident_ids(const LSMTreeCoreU64<V>& tree) {
  std::set<std::string, std::less<>> resident;
  for (const auto& [level, tables] : tree.levels())
    for (const auto& table : tables) resident.insert(table->id());
  std::vector<std::string> out;
  for (const auto& [id, level] : tree.sstables())
    if (!resident.contains(id)) out.push_back(id);
  return out;
}

// The templates are defined in this source file, so each value type used elsewhere needs its
// instantiation here.
template bool is_load_complete(const IdLsmTree&);
template bool is_load_complete(const PairLsmTree&);
template std::vector<std::string> unresident_ids(const IdLsmTree&);
template std::vector<std::string> unresident_ids(const PairLsmTree&);

}  // namespace tavrin::graph

// GraphGeneration: one generation of a graph index, the serving one or a
// shadow built beside it. It holds the generation's verb membership and its
// four adjacency trees:
//
//   "source"        source int -> target ints
//   "target"        target int -> source ints
//   "verbs-source"  source int -> (verb int, target int)
//   "verbs-target"  target int -> (verb int, source int)
//
// Adding a verb adds one value to each tree; nothing is ever taken out of a
// tree (the membership decides which verbs count).
//
// Not synchronised: a generation belongs to its index and is used on the
// index's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/id_space.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "graph/lsm_tree_u64.h"
#include "graph/verb_membership.h"

namespace tavrin::graph {

enum class GraphTree : uint8_t {
  kSource = 0,
  kTarget = 1,
  kVerbsSource = 2,
  kVerbsTarget = 3,
};

// The four tree names in their fixed order.
inline constexpr std::array<std::string_view, 4> kGraphTreeNames = {
    "source", "target", "verbs-source", "verbs-target"};

// The tree of `name` (exact, case-sensitive); nullopt for any other text.
std::optional<GraphTree> graph_tree_by_name(std::string_view name);

// Whether each tree's memtable reached its threshold after an add, in tree
// order.
struct AddVerbFlags {
  bool source = false;
  bool target = false;
  bool verbs_source = false;
  bool verbs_target = false;
};

class GraphGeneration {
 public:
  // Empty: empty membership of `space`, four empty trees with the given
  // threshold and per-level limit (each tree takes its build time as its
  // last compaction). `fs` serves the trees' file loads and outlives them.
  GraphGeneration(durable::FileSystem& fs, uint64_t mem_table_threshold,
                  uint32_t max_sstables_per_level, IdSpace space);
  GraphGeneration(const GraphGeneration&) = delete;
  GraphGeneration& operator=(const GraphGeneration&) = delete;

  // Adds one verb: the membership first (a verb int that a U32 membership
  // cannot hold fails here, with nothing changed), then the four tree
  // inserts. REQUIRES: type < kVerbTypeCount.
  Result<AddVerbFlags> add_verb(uint64_t verb_int, uint64_t source_int,
                                uint64_t target_int, uint32_t type,
                                std::string_view subtype);
  // Starts loading what the id trees' inserts of an add of (source, target)
  // read first, for a writer that has the verb to resolve before the add.
  void prefetch_add(uint64_t source_int, uint64_t target_int) const {
    source_.prefetch_insert(source_int, target_int);
    target_.prefetch_insert(target_int, source_int);
  }

  VerbMembership& membership() { return membership_; }
  const VerbMembership& membership() const { return membership_; }

  // Calls `f` with the tree `which` (an IdLsmTree or a PairLsmTree); `f`
  // must accept both.
  template <class F>
  decltype(auto) with_tree(GraphTree which, F&& f) {
    switch (which) {
      case GraphTree::kSource:
        return f(source_);
      case GraphTree::kTarget:
        return f(target_);
      case GraphTree::kVerbsSource:
        return f(verbs_source_);
      default:
        return f(verbs_target_);
    }
  }
  template <class F>
  decltype(auto) with_tree(GraphTree which, F&& f) const {
    switch (which) {
      case GraphTree::kSource:
        return f(source_);
      case GraphTree::kTarget:
        return f(target_);
      case GraphTree::kVerbsSource:
        return f(verbs_source_);
      default:
        return f(verbs_target_);
    }
  }

  const IdLsmTree& source() const { return source_; }
  const IdLsmTree& target() const { return target_; }
  const PairLsmTree& verbs_source() const { return verbs_source_; }
  const PairLsmTree& verbs_target() const { return verbs_target_; }

 private:
  VerbMembership membership_;
  IdLsmTree source_;
  IdLsmTree target_;
  PairLsmTree verbs_source_;
  PairLsmTree verbs_target_;
};

// Tree figures that need no table read.

// Every manifest entry of the tree is held at exactly the level it records
// (an empty manifest is complete).
template <class V>
bool is_load_complete(const LSMTreeCoreU64<V>& tree);

// Manifest entries whose table no level holds (at any level).
template <class V>
std::vector<std::string> unresident_ids(const LSMTreeCoreU64<V>& tree);

// The memtable's estimated memory: 8 bytes per key, 24 per value.
template <class V>
uint64_t memtable_memory(const LSMTreeCoreU64<V>& tree) {
  return 8 * static_cast<uint64_t>(tree.memtable_keys()) +
         24 * tree.memtable_count();
}

// Whether the tree holds nothing: no memtable key and no table.
template <class V>
bool tree_is_empty(const LSMTreeCoreU64<V>& tree) {
  return tree.memtable_keys() == 0 && tree.sstables().empty();
}

// The number of tables held over all levels.
template <class V>
uint64_t table_count(const LSMTreeCoreU64<V>& tree) {
  uint64_t n = 0;
  for (const auto& [level, tables] : tree.levels()) n += tables.size();
  return n;
}

}  // namespace tavrin::graph

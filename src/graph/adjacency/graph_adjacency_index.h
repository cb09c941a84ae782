// GraphAdjacencyIndex: the state behind a graph adjacency index. It owns the
// serving generation (and, while a rebuild is in flight, a shadow one: four
// adjacency trees and a verb membership each, graph_generation.h), and
// shares two stores with its maintenance work: the verb-id namespace, which
// gives each verb id a dense verb int, and the verb-endpoints backing, which
// keeps each verb int's source, target and type.
//
// In memory (no directory) everything is lost with the object. With a
// directory the namespace ("verb-uuid-to-int.mkv", "verb-int-to-uuid.bin")
// and the endpoints store ("verb-endpoints") are durable and reopen with
// their content; the trees and the membership always start empty, and the
// host restores them (table files and manifests through the table methods
// below, the membership from its blob). The index never flushes, compacts
// or writes a table or manifest file by itself.
//
// Thread safety: one thread (the host's) drives the index; the generations
// take no lock. The namespace and the backing lock internally, so
// maintenance may use them from another thread. The mutation counter is
// atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/big_int.h"
#include "common/id_space.h"
#include "common/mutex.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/rotating_log.h"
#include "graph/adjacency/cursor_token_format.h"
#include "graph/adjacency/graph_cursor_registry.h"
#include "graph/adjacency/graph_generation.h"
#include "graph/adjacency/graph_ranking.h"
#include "graph/adjacency/graph_walk_types.h"
#include "graph/adjacency/verb_type_mirror.h"
#include "graph/adjacency/whole_graph_tally.h"
#include "graph/verb_endpoints/verb_endpoints_backing.h"
#include "graph/verb_id_namespace.h"

namespace tavrin::graph {

class PositionIndex;  // position_index.h

inline constexpr std::string_view kVerbEndpointsDir = "verb-endpoints";

// Construction settings, resolved (defaults applied).
struct GraphAdjacencyOptions {
  uint64_t mem_table_threshold = kDefaultMemTableThreshold;
  uint32_t max_sstables_per_level = kDefaultMaxSstablesPerLevel;
  std::optional<std::string> persistence_dir;  // absent: in memory
  IdSpace verb_id_space = IdSpace::kU32;
  std::shared_ptr<const Clock> cursor_clock;  // null: Clock::system()
  // Tests: the first int an in-memory namespace hands out (default 0).
  std::optional<uint64_t> first_verb_int;
  // Live edges from which the whole-graph analyses of the current state
  // are answered by the tally kept through adds (whole_graph_tally.h);
  // a smaller graph is collected from the trees, which costs it little.
  uint64_t tally_min_edges = uint64_t{1} << 16;
};

// "U32" or "U64" exactly; absent is U32. Anything else: invalid_argument
// `graph_adjacency: verb_id_space must be "U32" or "U64" (got <text>)`.
Result<IdSpace> parse_verb_id_space(const std::optional<std::string>& text);

struct AddVerbOutcome {
  AddVerbFlags flags;  // of the serving trees
  uint64_t verb_int = 0;
};

// The figures of getStats, unlimited.
struct GraphIndexStats {
  uint64_t total_relationships = 0;
  uint64_t verb_id_count = 0;
  uint64_t relationship_type_count = 0;
  uint64_t source_memtable_size = 0;
  uint64_t target_memtable_size = 0;
  uint64_t source_sstable_count = 0;
  uint64_t target_sstable_count = 0;
  uint64_t source_memtable_memory = 0;
  uint64_t target_memtable_memory = 0;
  uint64_t verbs_source_sstable_count = 0;
  uint64_t verbs_target_sstable_count = 0;
  bool load_complete = true;
  // What the open of the verb stores recovered or dropped (torn tails,
  // records taken from archives, unreadable archives, torn bases
  // quarantined), one text per store with anything to say, each naming its
  // store (verb-uuid_to_int, verb-int_to_uuid, verb endpoints, in that
  // order); empty when every store opened clean.
  std::vector<std::string> verb_store_recovery;
};

// The BigInt rule for entity ints, verb ints and generations: a negative
// value is "graph_adjacency: <name> cannot be negative", one of 2^64 or more
// "graph_adjacency: <name> exceeds u64 range" (the sign tested first).
Result<uint64_t> graph_u64(const BigIntWord& value, std::string_view name);

// What graphCursorOpen asks for, converted. `token` decoded already; the
// seeds under the BigInt rule. Without a token `generation` is the read
// generation.
struct GraphCursorOpenRequest {
  std::optional<std::string> direction;   // "out", "in"; anything else both
  std::optional<std::string> projection;  // exactly "full": verb ints wanted
  std::optional<std::vector<uint64_t>> seeds;
  std::optional<std::span<const uint8_t>> seeds_opaque;  // wins over seeds
  std::optional<CursorToken> token;
  uint64_t generation = kCurrentGeneration;
};

// One batch: the records as a subgraph (nodeDepth empty, truncated false),
// the token to resume after it (absent once done) and whether it is done.
struct GraphCursorBatch {
  TraversalResult subgraph;
  std::optional<std::string> cursor;
  bool done = false;
};

// The five columns of a canonical page (equal lengths expected) and the
// endpoints generation stamped on its records; the BigInts are checked by
// the page itself, after the lengths.
struct CanonicalPage {
  std::span<const std::string> verb_ids;
  std::span<const BigIntWord> source_ints;
  std::span<const BigIntWord> target_ints;
  std::span<const uint32_t> verb_type_indices;
  std::span<const std::string> subtypes;
  BigIntWord generation;
};

struct ShadowPageApplyResult {
  uint64_t applied = 0;
  uint64_t endpoints_written = 0;
  bool needs_flush = false;
};

// Size figures of one generation (estimates for the host's accounting).
struct GenerationStats {
  bool active = false;
  uint64_t verb_id_count = 0;
  uint64_t mem_table_entries = 0;
  bool needs_flush = false;
  uint64_t membership_bytes = 0;
  uint64_t type_union_bytes = 0;
  uint64_t subtype_bucket_bytes = 0;
  uint64_t subtype_count_bytes = 0;
  uint64_t type_count_bytes = 0;
  uint64_t mem_table_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> abort_reason;
};

// The figures of a generation, active, without an abort reason.
GenerationStats generation_stats(const GraphGeneration& generation);

struct ShadowSwapResult {
  uint64_t read_generation = 0;
  GenerationStats serving;
  bool kept_serving_trees = false;
  uint64_t retained_generations = 0;
};

class GraphAdjacencyIndex {
 public:
  // Builds the index. With a directory, opens (or creates) the namespace,
  // then the endpoints store; failures read "NativeGraphAdjacencyIndex: open
  // verb-ID namespace at <dir>: <namespace error>" (an existing namespace of
  // the other width, or one that cannot be opened or created) and
  // "NativeGraphAdjacencyIndex: open verb-endpoints store at <dir>/
  // verb-endpoints: <store error>"; whatever was opened is released, files
  // made so far stay. `fs` outlives the index.
  static Result<std::unique_ptr<GraphAdjacencyIndex>> open(
      durable::FileSystem& fs, const GraphAdjacencyOptions& options);

  GraphAdjacencyIndex(const GraphAdjacencyIndex&) = delete;
  GraphAdjacencyIndex& operator=(const GraphAdjacencyIndex&) = delete;

  // ---- Figures (graph_adjacency_index.cpp). None reads a table file.

  // The "source" tree's total_relationships when it is load-complete, else
  // its memtable_count.
  uint64_t size() const;
  // All four serving trees load-complete and at least one holds something
  // (a manifest entry or a memtable key).
  bool is_ready() const;
  // All four serving trees load-complete.
  bool is_healthy() const;
  GraphIndexStats stats() const;
  // Verb ints in the serving membership.
  uint64_t verb_id_count() const;
  IdSpace verb_id_space() const { return verb_ids_->id_space(); }
  // The mutation counter: raised by adds, removals, tracking and clears.
  uint64_t current_generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  // Verbs with present endpoints in the backing.
  uint64_t verb_endpoints_count() const;

  // ---- The serving membership as a "CVMB" blob, which the host keeps
  // between runs (graph_adjacency_index.cpp).

  // The serving membership's blob; the membership does not change.
  // Refusals: "serializeVerbMembership: " and VerbMembership::serialize's.
  Result<std::vector<uint8_t>> serialize_verb_membership() const;
  // Replaces the serving membership with the blob's, read in the index's
  // verb-id width. A refused blob ("loadVerbMembership: " and the text of
  // VerbMembership::load) changes nothing. The shadow generation, the
  // trees, the namespace, the endpoints and the counter stay as they are.
  Status load_verb_membership(std::span<const uint8_t> blob);

  // ---- Verb tracking (graph_verb_tracking.cpp). Failures are messages
  // prefixed by their component: "verb-id namespace: ", "verb-endpoints
  // store: ", "verb-id posting list: ".

  // Finds or mints the verb int, records the endpoints at `generation`,
  // adds the verb to the serving generation and to an open shadow one (a
  // shadow that refuses it is dropped, with a reason, and the add still
  // succeeds), and raises the counter. REQUIRES: type < kVerbTypeCount.
  Result<AddVerbOutcome> add_verb(std::string_view verb_id, uint64_t source_int,
                                  uint64_t target_int, uint32_t type,
                                  std::string_view subtype,
                                  uint64_t generation);
  // Untracks the verb in the serving (and an open shadow) membership and
  // removes its endpoints at `generation` (that outcome is not reported);
  // the trees keep their entries and the verb id its int. Raises the
  // counter, also for a verb id without an int. REQUIRES: type <
  // kVerbTypeCount.
  Status remove_verb(std::string_view verb_id, uint32_t type,
                     std::string_view subtype, uint64_t generation);
  // remove_verb with the type of the verb's endpoints (else the lowest type
  // union holding it, else the fallback) and the first subtype bucket of
  // that type holding it. False, nothing changed, for a verb that has no
  // int or is not tracked.
  Result<bool> remove_verb_by_id_only(std::string_view verb_id,
                                      uint64_t generation);
  // Tracks the verb in the serving membership only (counting it on every
  // call); drops an open shadow generation first, with a reason that stays
  // if this fails. REQUIRES: type < kVerbTypeCount.
  Status track_verb_id(std::string_view verb_id, uint32_t type);
  // The same with any type index (kVerbTypeCount or more is refused before
  // anything happens) and, for a non-empty subtype, the subtype counted too.
  Status track_verb_id_full(std::string_view verb_id, uint32_t type,
                            std::string_view subtype);
  // Indexes of the ids (in input order, repeats kept) that have no int or
  // are not in the serving membership. Assigns nothing.
  Result<std::vector<size_t>> untracked_verb_ids(
      std::span<const std::string> verb_ids) const;
  // Empties the serving membership's tracked set, type unions and counts
  // (subtypes stay); drops an open shadow generation with a reason.
  void clear_verb_tracking();
  // The UUID text of each verb int (persistent namespace only; null in
  // memory and for an int without one). Membership is not consulted.
  std::vector<std::optional<std::string>> verb_ints_to_uuids(
      std::span<const uint64_t> verb_ints) const;
  // The verb's current endpoints; nothing for a verb id without an int, an
  // untracked verb or one without a record.
  Result<std::optional<VerbEndpoints>> verb_endpoints(
      std::string_view verb_id) const;
  // The endpoints as of a caller generation (kCurrentGeneration: now),
  // membership not consulted; the backing's refusals are errors. No
  // generation (a negative one from the host) has no state: nothing, once
  // the verb id has been looked up.
  Result<std::optional<VerbEndpoints>> verb_endpoints_at_generation(
      std::string_view verb_id, std::optional<uint64_t> generation) const;

  // ---- Ranking walks over the serving trees (graph_ranking.cpp). `as_of`
  // is the endpoints generation every verb is confirmed at
  // (kCurrentGeneration: now). Endpoint read failures are "verb-endpoints
  // store: <backing error>".

  // The seed list of a scope: the opaque set's ints when given (its header
  // faults are returned unchanged), else the seeds; sorted, distinct. No
  // list (the whole graph) when neither is given or the list is empty.
  static Result<std::optional<std::vector<uint64_t>>> resolve_ranking_seeds(
      const std::optional<std::vector<uint64_t>>& seeds,
      const std::optional<std::span<const uint8_t>>& seeds_opaque);
  // The live out-edges among one verbs-source entry's pairs, sorted, one
  // per verb int.
  Result<std::vector<LiveEdge>> live_out_edges(uint64_t source,
                                               std::span<const VerbPair> pairs,
                                               uint64_t as_of) const;
  // Every entity with a live edge, in order of first appearance (keys
  // ascending, each key's targets after it). `undirected` adds every edge
  // the other way too; without adjacency only offsets and in_degree are
  // filled.
  Result<RankingGraph> collect_whole_graph(uint64_t as_of, bool undirected,
                                           bool with_adjacency) const;
  // The entities within `depth` hops of the seeds over live edges taken
  // either way, ascending; only edges with both ends inside count.
  // REQUIRES: `seeds` ascending and distinct.
  Result<RankingGraph> collect_scoped_graph(std::span<const uint64_t> seeds,
                                            uint32_t depth, uint64_t as_of,
                                            bool undirected,
                                            bool with_adjacency) const;
  // The three analyses: each pins the backing's current generation, then
  // resolves the scope, walks and computes; the pin is released on return.
  // A whole-graph walk is kept and reused by the next whole-graph call
  // while nothing it was built from has changed (the mutation counter, the
  // serving verbs-source tree's content, the endpoints' writes, as_of).
  // PageRank, degree rankings and weak components of the whole graph as
  // it is now are answered by the tally instead, once it holds
  // tally_min_edges: kept through adds from an empty index, or made from
  // a collection when a change it could not take dropped it.
  Result<RankedNodes> page_rank_walk(const RankingScope& scope, bool undirected,
                                     const PageRankSettings& settings,
                                     uint64_t as_of);
  Result<RankedNodes> top_by_degree_walk(const RankingScope& scope,
                                         DegreeDirection direction,
                                         uint32_t top_k, uint64_t as_of);
  Result<ComponentsResult> components_walk(const RankingScope& scope,
                                           bool strong, uint64_t as_of);
  // Whole-graph collections made so far (a kept one reused or the tally's
  // answer is not counted).
  uint64_t whole_graph_collections() const {
    MutexLock lock(&whole_graph_mu_);
    return whole_graph_collections_;
  }

  // ---- Relationship statistics (graph_ranking.cpp): the serving
  // membership's non-zero type counts by type name, names in byte order, as
  // a compact JSON object; and that object with the totals.
  std::string relationship_counts_json() const;
  std::string relationship_stats_json() const;

  // ---- Tables and manifests of the serving trees (graph_tables.cpp).
  // `tree` is one of the four names; what another text gives is said per
  // method ("Unknown tree: <name>" where it is an error).

  // Memtable -> a level-0 table; nothing for an unknown tree, an empty
  // memtable or an image that cannot be written. With a sink, the image
  // goes into the sink's bytes (LSMTreeCoreU64::flush_to_binary).
  std::optional<FlushResult> flush_tree(std::string_view tree,
                                        ImageSink* sink = nullptr);
  // Every table of `level` -> one at level + 1, when the level holds at
  // least the per-level limit; nothing otherwise or for an unknown tree.
  std::optional<CompactionResult> compact_tree(std::string_view tree,
                                               uint32_t level,
                                               ImageSink* sink = nullptr);
  // Attach a table (see LSMTreeCoreU64 for replacement and torn files).
  Status load_sstable_from_file(std::string_view tree, const std::string& id,
                                uint32_t level, const std::string& path);
  Status load_sstable_from_binary(std::string_view tree, const std::string& id,
                                  uint32_t level, std::vector<uint8_t> bytes);
  Status register_mmap_sstable(std::string_view tree, const std::string& id,
                               uint32_t level, const std::string& path);
  // The manifest JSON; "{}" for an unknown tree.
  std::string manifest_json(std::string_view tree) const;
  // Replaces the tree's manifest state with the one `json` holds; a refused
  // text is "tree '<name>': LSM manifest JSON refused: ..." and changes
  // nothing.
  Status load_manifest_json(std::string_view tree, std::string_view json);
  // Ids of the manifest; empty for an unknown tree.
  std::vector<std::string> manifest_sstable_ids(std::string_view tree) const;
  // The level the manifest records for `id`; nothing when absent or for an
  // unknown tree.
  std::optional<uint32_t> manifest_sstable_level(std::string_view tree,
                                                 std::string_view id) const;
  // Drops the manifest entries whose table no level holds; their ids.
  Result<std::vector<std::string>> purge_unresident_manifest_entries(
      std::string_view tree);
  // True for an unknown tree.
  bool mem_table_is_empty(std::string_view tree) const;
  // False for an unknown tree or an absent level.
  bool needs_compaction(std::string_view tree, uint32_t level) const;

  // The shadow forms. Each refuses first "<method>: no shadow generation is
  // open — call beginShadowGeneration() first", then an unknown tree
  // "<method>: unknown tree: <name>"; otherwise as the serving form.
  Result<std::optional<FlushResult>> flush_shadow_tree(std::string_view tree);
  Status register_shadow_mmap_sstable(std::string_view tree,
                                      const std::string& id, uint32_t level,
                                      const std::string& path);
  Result<std::string> shadow_manifest_json(std::string_view tree) const;
  Result<std::vector<std::string>> shadow_manifest_sstable_ids(
      std::string_view tree) const;
  Result<std::vector<std::string>> purge_unresident_shadow_manifest_entries(
      std::string_view tree);

  // ---- Neighbour and verb-id reads (graph_neighbors.cpp). The point reads
  // answer from the serving trees and membership only.

  // The out step: the "verbs-source" candidates of `node` in `generation`,
  // each confirmed against the endpoints as of `as_of` (kCurrentGeneration:
  // now): kept when the endpoints' source is the node, the neighbour being
  // their target. Ascending, not deduplicated. One backing lock per call.
  // Failure: "verb-endpoints store: <backing error>", nothing returned.
  Result<std::vector<NeighborEdge>> out_edges_at(
      const GraphGeneration& generation, uint64_t node, uint64_t as_of) const;
  // The same over "verbs-target", the neighbour being the source.
  Result<std::vector<NeighborEdge>> in_edges_at(
      const GraphGeneration& generation, uint64_t node, uint64_t as_of) const;
  // The out step (out) or the in step appended to `edges`, ascending when
  // `ascending` (else in no set order: for walks that only gather sets).
  Status edges_into(const GraphGeneration& generation, uint64_t node,
                    uint64_t as_of, bool out, bool ascending,
                    std::vector<NeighborEdge>* edges) const;
  // Both steps as edges in their real direction, ascending.
  Result<std::vector<GraphEdge>> incident_edges_at(
      const GraphGeneration& generation, uint64_t node, uint64_t as_of,
      bool walk_out, bool walk_in) const;

  // The distinct ints the "source" (direction "out"), "target" ("in") or
  // both trees list under `id`, ascending, windowed.
  std::vector<uint64_t> neighbors(uint64_t id, std::string_view direction,
                                  ReadWindow window) const;
  // The same as a view into this thread's scratch, valid until the thread's
  // next call (no copy: for a caller that converts it at once).
  std::span<const uint64_t> neighbors_view(uint64_t id, WalkDirection walk,
                                           ReadWindow window) const;
  // Tracked verb ints of the "verbs-source" (by_source) or "verbs-target"
  // pairs of `id`, distinct, ascending, windowed. With a type below
  // kVerbTypeCount, only verbs in a subtype bucket of that type; with a
  // non-empty subtype, only verbs in that subtype's bucket (of the type, or
  // of any type).
  std::vector<uint64_t> verb_ids(bool by_source, uint64_t id,
                                 std::optional<uint32_t> type,
                                 std::optional<std::string> subtype,
                                 ReadWindow window) const;
  // Breadth-first over tracked out-verbs lying in a subtype bucket of
  // `type` (the bucket of `subtype` when non-empty), up to `depth` levels;
  // the ints reached in discovery order, the source excluded, at most
  // `limit` (0 or none: all). Empty for type >= kVerbTypeCount or depth 0.
  std::vector<uint64_t> find_connected_subtype(
      uint64_t source, uint32_t type, std::optional<std::string> subtype,
      uint32_t depth, std::optional<uint32_t> limit) const;

  // ---- Walks (graph_traversal.cpp, graph_paths.cpp).

  // Breadth-first from `seeds` (in order, repeats skipped). Without `as_of`
  // candidates are accepted by the serving membership and the neighbour is
  // the tree's; with it they are confirmed against the endpoints as of that
  // generation. Caps set `truncated`; failure only from the endpoints
  // ("verb-endpoints store: ...").
  Result<TraversalResult> traverse(std::span<const uint64_t> seeds,
                                   const TraverseOptions& options,
                                   std::optional<uint64_t> as_of) const;
  // A fewest-hops path as of `as_of` (kCurrentGeneration: now); nothing
  // when none exists within the options. Among equal paths the first in
  // queue order wins, each node's candidates tried ascending by (neighbour,
  // verb, type). Pins the backing's current generation while it runs.
  Result<std::optional<ShortestPath>> shortest_path(
      uint64_t from, uint64_t to, const ShortestPathOptions& options,
      uint64_t as_of);
  // Level-by-level expansion from the sorted distinct seeds keeping at
  // most `fanout` incident edges per node, chosen reproducibly from the
  // seed. Pins as shortest_path does.
  Result<TraversalResult> neighborhood_sample(std::vector<uint64_t> seeds,
                                              const SampleOptions& options,
                                              uint64_t as_of);

  // ---- Durability of a persistent index's two logs (the namespace's and
  // the endpoints store's). Both are at-ack after opening: an add returns
  // once its records are synced. In deferred mode they return once the
  // records are in the page cache (a process crash keeps them, a power loss
  // may not) until flush_logs() or a switch back to at-ack, which syncs
  // what is pending. In memory: nothing to do.
  Status set_log_durability(durable::LogDurability mode);
  Status flush_logs();

  // ---- Generations.

  GraphGeneration& serving() { return *serving_; }
  const GraphGeneration& serving() const { return *serving_; }
  GraphGeneration* shadow() { return shadow_.get(); }

  // ---- Shadow generations (graph_shadow.cpp): a second generation built
  // beside the serving one, then swapped in. Writes into it alone never
  // raise the mutation counter; adds and removals reach it too (above).

  // Opens an empty shadow generation (the serving membership's id space)
  // and clears the abort reason. Refused while one is open:
  // "beginShadowGeneration: a shadow generation is already open — ...".
  Status begin_shadow_generation();
  // Writes a page of verbs with their endpoints into the shadow generation.
  // The whole page is checked first (shadow open, lengths, BigInts, type
  // indexes), so a malformed page writes nothing. Rows then go in order: the
  // verb int (minted when new), an endpoints record when the verb has none
  // (an existing record stays as it is), the shadow trees and membership. A
  // namespace or endpoints refusal ends the call with earlier rows written
  // and the shadow open; a posting-list refusal also drops the shadow, with
  // a reason.
  Result<ShadowPageApplyResult> apply_canonical_page_to_shadow(
      const CanonicalPage& page);
  // Tracks a page of verbs in the shadow membership only (no tree, no
  // endpoints); the rows tracked. Failures as for a page.
  Result<uint64_t> track_canonical_page_in_shadow(
      std::span<const std::string> verb_ids,
      std::span<const uint32_t> verb_type_indices,
      std::span<const std::string> subtypes);
  // Untracks each tracked verb from the shadow membership (under the lowest
  // type union holding it, else the fallback type, and its first subtype
  // bucket of that type); the number removed. Assigns no verb int.
  Result<uint64_t> remove_verbs_from_shadow(
      std::span<const std::string> verb_ids);
  // Whether the shadow tree's memtable holds no key.
  Result<bool> shadow_mem_table_is_empty(std::string_view tree) const;
  // Drops the shadow generation; whether one was open. The reason stays.
  bool abort_shadow_generation();
  // The reason the last open shadow generation was dropped, cleared.
  std::optional<std::string> take_shadow_abort_reason();
  // Makes the shadow generation serve. With `keep_serving_trees` only its
  // membership moves in (the serving trees stay, nothing is retired);
  // otherwise the old serving generation is retired to every unfinished
  // cursor that holds none yet (freed with its last holder). Raises the
  // mutation counter and clears the reason. Without a shadow: "swapShadow
  // Generation: no shadow generation is open" plus, when a reason is held,
  // " — the in-flight build was ABORTED earlier: <reason>".
  Result<ShadowSwapResult> swap_shadow_generation(bool keep_serving_trees);
  GenerationStats serving_generation_stats() const;
  // The shadow's figures, or inactive zeros without one; with the held
  // reason (copied) either way.
  GenerationStats shadow_stats() const;

  // ---- Graph cursors (graph_cursors.cpp): resumable walks in batches,
  // over the generation the cursor reads (the serving one, or the one a
  // swap retired to it), verbs confirmed against the endpoints as of the
  // cursor's read generation. Each cursor pins the endpoints store's
  // current generation while it is registered.

  // Registers a cursor (after sweeping expired ones) and returns its
  // handle. A seeded token without seeds is refused with "graphCursorOpen:
  // resume token is for a seeded cursor but no seeds were supplied"; a
  // malformed seedsOpaque set with the set's refusal.
  Result<std::string> graph_cursor_open(const GraphCursorOpenRequest& request);
  // The next batch of at most `max_rows` records (0 counts as 1). Unknown
  // and expired handles as GraphCursorRegistry::take says; an endpoints
  // refusal ("verb-endpoints store: ...") drops the cursor.
  Result<GraphCursorBatch> graph_cursor_next(std::string_view handle,
                                             uint32_t max_rows);
  // Forgets the cursor; an unknown handle is no error. No sweep.
  void graph_cursor_close(std::string_view handle);
  // Distinct retired generations held by open cursors.
  uint64_t retained_generation_count() const {
    return cursors_.retained_generations();
  }
  // Drops every expired cursor (maintenance runs it first).
  void sweep_idle_cursors() { cursors_.sweep(std::nullopt); }

  const std::shared_ptr<VerbIdNamespace>& verb_ids() const { return verb_ids_; }
  const std::shared_ptr<VerbEndpointsBacking>& verb_endpoints_backing() const {
    return endpoints_;
  }
  uint64_t mem_table_threshold() const { return mem_table_threshold_; }
  uint32_t max_sstables_per_level() const { return max_sstables_per_level_; }

 private:
  GraphAdjacencyIndex(durable::FileSystem& fs,
                      const GraphAdjacencyOptions& options,
                      std::shared_ptr<VerbIdNamespace> verb_ids,
                      std::shared_ptr<VerbEndpointsBacking> endpoints);

  std::unique_ptr<GraphGeneration> new_generation(IdSpace space) const;
  void abort_shadow(std::string reason);
  // The open shadow generation, or "<method>: no shadow generation is open
  // — call beginShadowGeneration() first".
  Result<GraphGeneration*> open_shadow(std::string_view method) const;
  // The next batch of a cursor's walk over `generation`.
  Status scan_batch(const GraphGeneration& generation, GraphCursor& cursor,
                    uint32_t max_rows, GraphCursorBatch& batch) const;
  Status seeded_batch(const GraphGeneration& generation, GraphCursor& cursor,
                      uint32_t max_rows, GraphCursorBatch& batch) const;
  void bump_generation() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The whole graph as of `as_of` (undirected or not, with adjacency), from
  // the kept collections when one matches the current state, else collected
  // and kept (graph_ranking.cpp).
  Result<std::shared_ptr<const RankingGraph>> whole_graph(
      uint64_t as_of, bool undirected) const;

  // What a kept whole-graph collection was built from.
  struct WholeGraphKey {
    uint64_t mutations = 0;
    uint64_t tree_version = 0;
    uint64_t endpoint_writes = 0;
    uint64_t as_of = 0;
    bool undirected = false;
    friend bool operator==(const WholeGraphKey&,
                           const WholeGraphKey&) = default;
  };
  // A kept collection, the positions of its entities, and the edges added
  // since (entity ints, source then target) that the next call lays into it
  // before using it.
  struct KeptWholeGraph {
    WholeGraphKey key;
    std::shared_ptr<RankingGraph> graph;
    std::shared_ptr<PositionIndex> positions;
    std::vector<std::pair<uint64_t, uint64_t>> added;
  };
  WholeGraphKey whole_graph_state(uint64_t as_of, bool undirected) const;
  // The kept collection read from `wanted`, with the edges added since laid
  // in, or null (none kept, or the adds move positions). `positions`, when
  // given, gets the positions kept with it.
  std::shared_ptr<const RankingGraph> kept_current(
      const WholeGraphKey& wanted,
      std::shared_ptr<const PositionIndex>* positions = nullptr) const
      TAVRIN_REQUIRES(whole_graph_mu_);
  // collect_whole_graph, giving each entity's position in `positions`.
  Result<RankingGraph> collect_whole_graph(uint64_t as_of, bool undirected,
                                           bool with_adjacency,
                                           PositionIndex* positions) const;
  // After an add of a verb that had no endpoints before and has (source,
  // target) now: the kept current collections read from `before` take the
  // edge and move to the state now; every other is dropped.
  // The tally takes it likewise, or starts with it when the trees were
  // empty before the add (`from_empty`).
  void keep_added_edge(const WholeGraphKey& before, uint64_t source,
                       uint64_t target, bool from_empty);
  // Drops the kept collections and the tally (an add they cannot take).
  void drop_whole_graphs();
  // The tally of the current state holding at least tally_min_edges_:
  // the kept one when current, else one made from a directed collection
  // (kept too); null for a smaller graph.
  Result<WholeGraphTally*> current_tally() const
      TAVRIN_REQUIRES(whole_graph_mu_);
  // `f(tally)` when `scope` and `as_of` name the whole current graph and
  // current_tally has a tally, run with the endpoints pinned and
  // whole_graph_mu_ held; nullopt when the caller is to collect instead.
  template <class F>
  auto over_current_tally(const RankingScope& scope, uint64_t as_of, F&& f)
      -> std::optional<Result<std::invoke_result_t<F, WholeGraphTally&>>>;
  // whole_graph with whole_graph_mu_ held; `positions`, when given, gets
  // the positions kept with the graph.
  Result<std::shared_ptr<const RankingGraph>> whole_graph_locked(
      uint64_t as_of, bool undirected,
      std::shared_ptr<const PositionIndex>* positions = nullptr) const
      TAVRIN_REQUIRES(whole_graph_mu_);
  // The byte mirror of `m` when a current one is kept, or once the walks
  // since m last changed have made enough bitmap lookups to pay for
  // building it (`lookups` adds this caller's); else null.
  std::shared_ptr<const VerbTypeMirror> verb_type_mirror(
      const VerbMembership& m, uint64_t lookups) const;
  // After m.add(verb, type) took m from state version `before`: the mirror
  // kept for `before` takes the add when no walk holds it (else it is left
  // to the next walk's demand). A membership empty before the add gets an
  // empty mirror first, so an index built from empty keeps one current
  // through its adds and walks never wait for a build.
  void mirror_take_add(const VerbMembership& m, uint64_t before, uint64_t verb,
                       uint32_t type);

  durable::FileSystem& fs_;
  std::unique_ptr<GraphGeneration> serving_;
  std::unique_ptr<GraphGeneration> shadow_;
  std::optional<std::string> shadow_abort_reason_;
  std::shared_ptr<VerbIdNamespace> verb_ids_;
  std::shared_ptr<VerbEndpointsBacking> endpoints_;
  uint64_t mem_table_threshold_;
  std::atomic<uint64_t> generation_{0};
  uint32_t max_sstables_per_level_;
  GraphCursorRegistry cursors_;
  mutable Mutex whole_graph_mu_;
  mutable std::vector<KeptWholeGraph> whole_graphs_
      TAVRIN_GUARDED_BY(whole_graph_mu_);
  // Whether any collection is kept: adds check it before doing the reads
  // that keeping one up to date takes.
  mutable std::atomic<bool> keeps_whole_graphs_{false};
  mutable uint64_t whole_graph_collections_ TAVRIN_GUARDED_BY(whole_graph_mu_) =
      0;
  // The live edges kept through adds, current at tally_key_ (as_of now,
  // directed); adds check keeps_tally_ as they check keeps_whole_graphs_.
  mutable std::unique_ptr<WholeGraphTally> tally_
      TAVRIN_GUARDED_BY(whole_graph_mu_);
  mutable WholeGraphKey tally_key_ TAVRIN_GUARDED_BY(whole_graph_mu_);
  mutable std::atomic<bool> keeps_tally_{false};
  uint64_t tally_min_edges_;
  mutable Mutex mirror_mu_;
  mutable std::shared_ptr<VerbTypeMirror> mirror_ TAVRIN_GUARDED_BY(mirror_mu_);
  // Lookups made without a mirror since the membership took this version;
  // a version whose mirror would be too large is remembered as refused.
  mutable uint64_t mirror_demand_version_ TAVRIN_GUARDED_BY(mirror_mu_) = 0;
  mutable uint64_t mirror_demand_ TAVRIN_GUARDED_BY(mirror_mu_) = 0;
  mutable uint64_t mirror_refused_version_ TAVRIN_GUARDED_BY(mirror_mu_) = 0;
};

}  // namespace tavrin::graph

/*
 * Opens the two verb stores behind a graph index, builds the first, empty generation over them,
 * and answers figures about what that generation holds. open does everything that can fail and
 * hands finished stores to the private constructor, so an index object exists only with both in
 * place. The figures read the serving generation through its trees and membership, while the
 * durability calls go to the two stores and leave the generation alone.
 */
#include "graph/adjacency/graph_adjacency_index.h"

#include <utility>

namespace tavrin::graph {

Result<IdSpace> parse_verb_id_space(const std::optional<std::string>& text) {
  // The match is exact and case-sensitive, so "u64" is refused. Testing for absence first is what
  // allows the dereferences below.
  if (!text || *text == "U32") return IdSpace::kU32;
  if (*text == "U64") return IdSpace::kU64;
  return Status::invalid_argument(
      "graph_adjacency: verb_id_space must be \"U32\" or \"U64\" (got " +
      *text + ")");
}

Result<std::unique_ptr<GraphAdjacencyIndex>> GraphAdjacencyIndex::open(
    durable::FileSystem& fs, const GraphAdjacencyOptions& options) {
  std::shared_ptr<VerbIdNamespace> verb_ids;
  std::shared_ptr<VerbEndpointsBacking> endpoints;
  if (!options.persistence_dir) {
    // first_verb_int is read in this branch alone; an index with a directory ignores it.
    verb_ids = options.first_verb_int
                   ? VerbIdNamespace::in_memory_starting_at(
                         options.verb_id_space, *options.first_verb_int)
                   : VerbIdNamespace::in_memory(options.verb_id_space);
    endpoints = std::make_shared<VerbEndpointsBacking>(
        VerbEndpointsBacking::new_in_memory());
  } else {
    const std::string& dir = *options.persistence_dir;
    auto opened =
        VerbIdNamespace::open_persistent(fs, dir, options.verb_id_space);
    // The store's own status kind is replaced: a failed open, an I/O failure included, reaches the
    // caller as invalid_argument with the cause kept in the text.
    if (!opened)
      return Status::invalid_argument(
          "NativeGraphAdjacencyIndex: open verb-ID namespace at " + dir + ": " +
          opened.error().message());
    verb_ids = std::move(*opened);
    const std::string store_dir =
        durable::path_join(dir, std::string(kVerbEndpointsDir));
    auto store = VerbEndpointsBacking::open_shadow_page(fs, store_dir);
    // On this return the local verb_ids releases the namespace opened just above, so a failed open
    // leaves no half-built index behind.
    if (!store)
      return Status::invalid_argument(
          "NativeGraphAdjacencyIndex: open verb-endpoints store at " +
          store_dir + ": " + store.error().message());
    endpoints = std::make_shared<VerbEndpointsBacking>(std::move(*store));
  }
  // Plain new is needed because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<GraphAdjacencyIndex>(new GraphAdjacencyIndex(
      fs, options, std::move(verb_ids), std::move(endpoints)));
}

GraphAdjacencyIndex::GraphAdjacencyIndex(
    durable::FileSystem& fs, const GraphAdjacencyOptions& options,
    std::shared_ptr<VerbIdNamespace> verb_ids,
    std::shared_ptr<VerbEndpointsBacking> endpoints)
    : fs_(fs),
      verb_ids_(std::move(verb_ids)),
      endpoints_(std::move(endpoints)),
      mem_table_threshold_(options.mem_table_threshold),
      max_sstables_per_level_(options.max_sstables_per_level),
      cursors_(options.cursor_clock),
      tally_min_edges_(options.tally_min_edges) {
  // Built in the body, not the initializer list: serving_ is declared before verb_ids_ and the two
  // limits, so an initializer for it would run before the members that new_generation and
  // id_space() read.
  serving_ = new_generation(verb_ids_->id_space());
}

std::unique_ptr<GraphGeneration> GraphAdjacencyIndex::new_generation(
    IdSpace space) const {
  return std::make_unique<GraphGeneration>(fs_, mem_table_threshold_,
                                           max_sstables_per_level_, space);
}

Result<uint64_t> graph_u64(const BigIntWord& value, std::string_view name) {
  // The sign goes first, so -2^64, which breaks both rules, is reported as negative.
  if (value.negative)
    return Status::invalid_argument("graph_adjacency: " + std::string(name) +
                                    " cannot be negative");
  if (!value.single_word)
    return Status::invalid_argument("graph_adjacency: " + std::string(name) +
                                    " exceeds u64 range");
  return value.low;
}

// ---- Durability

Status GraphAdjacencyIndex::set_log_durability(durable::LogDurability mode) {
  // A namespace without a mapper, or a backing without a shadow page below, has no log to set, so
  // an in-memory index passes both tests and returns ok. The steps are not undone: if the
  // endpoints store fails, the namespace already has the new mode.
  if (const auto& mapper = verb_ids_->mapper()) {
    auto set = mapper->set_log_durability(mode);
    if (!set)
      return Status::io_error("verb-id namespace: " + set.error().message());
  }
  if (VerbEndpointsShadowPage* store = endpoints_->shadow_page()) {
    auto set = store->set_durability(mode);
    if (!set)
      return Status::io_error("verb-endpoints store: " + set.error().message());
  }
  return Status::ok();
}

Status GraphAdjacencyIndex::flush_logs() {
  // A namespace failure returns before the endpoints store is flushed, so its pending records stay
  // pending until another call gets that far.
  if (const auto& mapper = verb_ids_->mapper()) {
    auto flushed = mapper->flush();
    if (!flushed)
      return Status::io_error("verb-id namespace: " +
                              flushed.error().message());
  }
  if (VerbEndpointsShadowPage* store = endpoints_->shadow_page()) {
    auto flushed = store->flush_pending();
    if (!flushed)
      return Status::io_error("verb-endpoints store: " +
                              flushed.error().message());
  }
  return Status::ok();
}

// ---- Figures

namespace {

// Runs `test` on the four serving trees in order; false at the first that
// fails.
template <class F>
bool all_trees(const GraphGeneration& g, F test) {
  return test(g.source()) && test(g.target()) && test(g.verbs_source()) &&
         test(g.verbs_target());
}

}  // namespace

uint64_t GraphAdjacencyIndex::size() const {
  // Until the source tree is load-complete this counts its memtable alone, so the figure can jump
  // once loading completes. stats() reports the same number as total_relationships.
  const IdLsmTree& source = serving_->source();
  return is_load_complete(source) ? source.total_relationships()
                                  : source.memtable_count();
}

bool GraphAdjacencyIndex::is_healthy() const {
  return all_trees(*serving_,
                   [](const auto& tree) { return is_load_complete(tree); });
}

bool GraphAdjacencyIndex::is_ready() const {
  if (!is_healthy()) return false;
  // Negating "all empty" means one non-empty tree is enough. A fresh index whose four trees are
  // complete but empty is therefore healthy and not ready.
  return !all_trees(*serving_,
                    [](const auto& tree) { return tree_is_empty(tree); });
}

uint64_t GraphAdjacencyIndex::verb_id_count() const {
  return serving_->membership().all_verbs().len();
}

GraphIndexStats GraphAdjacencyIndex::stats() const {
  const GraphGeneration& g = *serving_;
  GraphIndexStats s;
  s.load_complete = is_healthy();
  s.total_relationships = size();
  s.verb_id_count = verb_id_count();
  // Counts the types in use, not the verbs: type counts of 5, 0 and 2 with zeros elsewhere give 2.
  for (uint32_t type = 0; type < kVerbTypeCount; ++type)
    if (g.membership().type_count(type) != 0) ++s.relationship_type_count;
  s.source_memtable_size = g.source().memtable_count();
  s.target_memtable_size = g.target().memtable_count();
  s.source_sstable_count = table_count(g.source());
  s.target_sstable_count = table_count(g.target());
  s.source_memtable_memory = memtable_memory(g.source());
  s.target_memtable_memory = memtable_memory(g.target());
  s.verbs_source_sstable_count = table_count(g.verbs_source());
  s.verbs_target_sstable_count = table_count(g.verbs_target());
  // The namespace's texts go in before the endpoints store's, which keeps the order promised for
  // verb_store_recovery; a store with nothing to report adds no entry.
  s.verb_store_recovery = verb_ids_->open_recovery();
  if (auto text = endpoints_->open_recovery())
    s.verb_store_recovery.push_back(std::move(*text));
  return s;
}

uint64_t GraphAdjacencyIndex::verb_endpoints_count() const {
  return endpoints_->count();
}

Result<std::vector<uint8_t>> GraphAdjacencyIndex::serialize_verb_membership()
    const {
  auto blob = serving_->membership().serialize();
  // The prefix names the host's method, so an error from the membership shows which call it came
  // from.
  if (!blob) return blob.error().with_prefix("serializeVerbMembership: ");
  return blob;
}

Status GraphAdjacencyIndex::load_verb_membership(
    std::span<const uint8_t> blob) {
  // The width passed is the namespace's, so the blob's verb ints are read in the same width that
  // this index assigns.
  Status s = serving_->membership().load(blob, verb_id_space());
  if (!s.is_ok()) return s.with_prefix("loadVerbMembership: ");
  return s;
}

}  // namespace tavrin::graph

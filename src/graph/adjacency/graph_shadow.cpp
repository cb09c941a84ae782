// Shadow generations of GraphAdjacencyIndex: opening one, writing pages of
// the canonical walk into it, removals, abort, the swap that makes it serve
// (retiring the old generation to the cursors still reading it), and the
// size figures of both generations.
#include <string>
#include <utility>

#include "graph/adjacency/graph_adjacency_index.h"

namespace tavrin::graph {
namespace {

std::string no_shadow_text(std::string_view method) {
  return std::string(method) +
         ": no shadow generation is open \u2014 call beginShadowGeneration() "
         "first";
}

// "<method>: verbTypeIndices[<i>] = <v> out of range (< 127)" for the first
// type index of 127 or more.
Status check_type_indices(std::string_view method,
                          std::span<const uint32_t> types) {
  // Stops at the first bad entry: for {3, 127, 200} the message names index 1 and value 127, and
  // 200 is not mentioned. An empty column passes.
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] >= kVerbTypeCount)
      return Status::invalid_argument(
          std::string(method) + ": verbTypeIndices[" + std::to_string(i) +
          "] = " + std::to_string(types[i]) + " out of range (< " +
          std::to_string(kVerbTypeCount) + ")");
  return Status::ok();
}

// Folds the four per-tree flags into one, so a caller learns that some tree wants a flush but not
// which.
bool any_needs_flush(const AddVerbFlags& f) {
  return f.source || f.target || f.verbs_source || f.verbs_target;
}

}  // namespace

// The pointer is borrowed: shadow_ keeps ownership, and an abort or a swap ends its validity. Most
// callers use the result only as a check and then go through shadow_ itself.
Result<GraphGeneration*> GraphAdjacencyIndex::open_shadow(
    std::string_view method) const {
  if (!shadow_) return Status::invalid_argument(no_shadow_text(method));
  return shadow_.get();
}

Status GraphAdjacencyIndex::begin_shadow_generation() {
  if (shadow_)
    return Status::invalid_argument(
        "beginShadowGeneration: a shadow generation is already open \u2014 "
        "abort it before starting another, or the two builds would each see "
        "a partial write stream");
  // The new generation is made with the id space of the serving membership, so the two memberships
  // are built over the same one.
  shadow_ = new_generation(serving_->membership().id_space());
  // Forgets why an earlier build was dropped; otherwise a later swap error or shadow_stats would
  // blame the old failure on this build.
  shadow_abort_reason_.reset();
  return Status::ok();
}

// Drops the shadow after a failed write and keeps the reason, which swap_shadow_generation,
// shadow_stats and take_shadow_abort_reason report later.
void GraphAdjacencyIndex::abort_shadow(std::string reason) {
  shadow_.reset();
  shadow_abort_reason_ = std::move(reason);
}

// The abort a caller asks for: it records no reason and leaves an existing one alone. Returns
// whether there was a shadow to drop, so a second call in a row gives false.
bool GraphAdjacencyIndex::abort_shadow_generation() {
  return std::exchange(shadow_, nullptr) != nullptr;
}

// Reading the reason also clears it, so a second call returns nothing and a later swap error no
// longer quotes it.
std::optional<std::string> GraphAdjacencyIndex::take_shadow_abort_reason() {
  return std::exchange(shadow_abort_reason_, std::nullopt);
}

// Works in two phases: the whole page is checked and converted first, then written row by row. An
// error in the first phase leaves the shadow as it was. In the second, a failed add_verb drops the
// shadow, while an error from the verb-id or endpoints store returns with the shadow still open
// and the earlier rows in it.
Result<ShadowPageApplyResult>
GraphAdjacencyIndex::apply_canonical_page_to_shadow(const CanonicalPage& page) {
  static constexpr std::string_view kMethod = "applyCanonicalPageToShadow";
  auto shadow = open_shadow(kMethod);
  if (!shadow) return shadow.error();
  // The verb id column sets the row count that the other four must match, since the loops below
  // index all of them with the same i.
  const size_t rows = page.verb_ids.size();
  if (page.source_ints.size() != rows || page.target_ints.size() != rows ||
      page.verb_type_indices.size() != rows || page.subtypes.size() != rows)
    return Status::invalid_argument(
        std::string(kMethod) +
        ": column lengths disagree \u2014 verbIds=" + std::to_string(rows) +
        ", sourceInts=" + std::to_string(page.source_ints.size()) +
        ", targetInts=" + std::to_string(page.target_ints.size()) +
        ", verbTypeIndices=" + std::to_string(page.verb_type_indices.size()) +
        ", subtypes=" + std::to_string(page.subtypes.size()));
  auto generation = graph_u64(page.generation, "generation");
  if (!generation) return generation.error();
  // Converted up front into plain integers, so a bad value in the last row is found before the
  // first row is written.
  std::vector<uint64_t> sources(rows), targets(rows);
  for (size_t i = 0; i < rows; ++i) {
    auto v =
        graph_u64(page.source_ints[i], "sourceInts[" + std::to_string(i) + "]");
    if (!v) return v.error();
    sources[i] = *v;
  }
  for (size_t i = 0; i < rows; ++i) {
    auto v =
        graph_u64(page.target_ints[i], "targetInts[" + std::to_string(i) + "]");
    if (!v) return v.error();
    targets[i] = *v;
  }
  TAVRIN_RETURN_IF_ERROR(check_type_indices(kMethod, page.verb_type_indices));

  // Nothing written so far; from here rows go in one by one.
  ShadowPageApplyResult result;
  for (size_t i = 0; i < rows; ++i) {
    const uint32_t type = page.verb_type_indices[i];
    // The verb-id table belongs to the index, not to the shadow, so ints assigned here remain when
    // the shadow is aborted.
    auto verb_int = verb_ids_->get_or_assign(page.verb_ids[i]);
    if (!verb_int)
      return Status::invalid_argument("verb-id namespace: " +
                                      verb_int.error().message());
    // Only fills gaps: a verb whose endpoints are already found keeps them, and endpoints_written
    // does not count it. The narrowing of type to uint8_t loses nothing, because
    // check_type_indices has limited it to below kVerbTypeCount.
    if (!endpoints_->get(*verb_int)) {
      auto put = endpoints_->put(*verb_int, sources[i], targets[i],
                                 static_cast<uint8_t>(type), *generation);
      if (!put)
        return Status::invalid_argument("verb-endpoints store: " +
                                        put.error().message());
      ++result.endpoints_written;
    }
    auto flags = shadow_->add_verb(*verb_int, sources[i], targets[i], type,
                                   page.subtypes[i]);
    if (!flags) {
      // A shadow lacking one row must not be swapped in as if complete, so it is dropped whole.
      // When the row at i = 4 fails, applied is 4 and the text says "after 4 verb(s)".
      abort_shadow(
          "the canonical walk could not apply verb '" + page.verb_ids[i] +
          "' to the shadow generation after " + std::to_string(result.applied) +
          " verb(s) of this page: GenericFailure, " + flags.error().message());
      return flags.error();
    }
    // Sticky over the page: one row that asks for a flush is enough, and later rows cannot clear
    // it.
    result.needs_flush = result.needs_flush || any_needs_flush(*flags);
    ++result.applied;
  }
  return result;
}

// Writes to the shadow's membership only, touching neither its trees nor the endpoints store. That
// suits a build to be swapped in with keep_serving_trees, where the membership is all that is
// taken over.
Result<uint64_t> GraphAdjacencyIndex::track_canonical_page_in_shadow(
    std::span<const std::string> verb_ids,
    std::span<const uint32_t> verb_type_indices,
    std::span<const std::string> subtypes) {
  static constexpr std::string_view kMethod = "trackCanonicalPageInShadow";
  auto shadow = open_shadow(kMethod);
  if (!shadow) return shadow.error();
  const size_t rows = verb_ids.size();
  if (verb_type_indices.size() != rows || subtypes.size() != rows)
    return Status::invalid_argument(
        std::string(kMethod) +
        ": column lengths disagree \u2014 verbIds=" + std::to_string(rows) +
        ", verbTypeIndices=" + std::to_string(verb_type_indices.size()) +
        ", subtypes=" + std::to_string(subtypes.size()));
  TAVRIN_RETURN_IF_ERROR(check_type_indices(kMethod, verb_type_indices));
  for (size_t i = 0; i < rows; ++i) {
    auto verb_int = verb_ids_->get_or_assign(verb_ids[i]);
    if (!verb_int)
      return Status::invalid_argument("verb-id namespace: " +
                                      verb_int.error().message());
    Status added =
        shadow_->membership().add(*verb_int, verb_type_indices[i], subtypes[i]);
    if (!added.is_ok()) {
      // Here i itself is the number of rows already tracked, since each earlier pass added one row
      // or returned.
      abort_shadow("the canonical walk could not track verb '" + verb_ids[i] +
                   "' in the shadow generation after " + std::to_string(i) +
                   " verb(s) of this page: GenericFailure, " + added.message());
      return added;
    }
  }
  return static_cast<uint64_t>(rows);
}

// Removes verbs from the shadow's membership; the pairs in its trees are not touched here. Ids
// that are unknown or not in the shadow are skipped without an error, so the result can be smaller
// than the list.
Result<uint64_t> GraphAdjacencyIndex::remove_verbs_from_shadow(
    std::span<const std::string> verb_ids) {
  auto shadow = open_shadow("removeVerbsFromShadow");
  if (!shadow) return shadow.error();
  VerbMembership& membership = shadow_->membership();
  uint64_t removed = 0;
  for (const std::string& id : verb_ids) {
    // Uses lookup instead of get_or_assign, so removing an unknown id does not give it an int.
    auto verb_int = verb_ids_->lookup(id);
    if (!verb_int)
      return Status::invalid_argument("verb-id namespace: " +
                                      verb_int.error().message());
    if (!verb_int->has_value() || !membership.all_verbs().contains(**verb_int))
      continue;
    const uint64_t v = **verb_int;
    // The caller passes no type, so the type unions are searched in ascending order and the first
    // one holding the verb wins. The fallback index stands if none does.
    uint32_t type = kFallbackTypeIndex;
    for (uint32_t t = 0; t < kVerbTypeCount; ++t)
      if (membership.type_union(t).contains(v)) {
        type = t;
        break;
      }
    const std::string subtype = membership.find_subtype(v, type).value_or("");
    membership.remove(true, v, type, subtype);
    ++removed;
  }
  return removed;
}

// An unknown tree name is an error, not an empty table, so a misspelt name cannot pass for a
// finished flush.
Result<bool> GraphAdjacencyIndex::shadow_mem_table_is_empty(
    std::string_view tree) const {
  static constexpr std::string_view kMethod = "shadowMemTableIsEmpty";
  auto shadow = open_shadow(kMethod);
  if (!shadow) return shadow.error();
  auto which = graph_tree_by_name(tree);
  if (!which)
    return Status::invalid_argument(std::string(kMethod) +
                                    ": unknown tree: " + std::string(tree));
  return (*shadow)->with_tree(
      *which, [](const auto& t) { return t.memtable_keys() == 0; });
}

// Makes the built shadow serve, in one of two ways. With keep_serving_trees only its membership
// moves into the serving generation, whose trees stay in use; otherwise the whole generation is
// replaced and the old one retired. Both ways advance the generation number.
Result<ShadowSwapResult> GraphAdjacencyIndex::swap_shadow_generation(
    bool keep_serving_trees) {
  if (!shadow_) {
    std::string text = "swapShadowGeneration: no shadow generation is open";
    if (shadow_abort_reason_)
      text += " \u2014 the in-flight build was ABORTED earlier: " +
              *shadow_abort_reason_;
    return Status::invalid_argument(std::move(text));
  }
  // Moving the shadow out leaves shadow_ null, so a new build can be started once this call
  // returns.
  std::unique_ptr<GraphGeneration> built = std::move(shadow_);
  ShadowSwapResult result;
  result.kept_serving_trees = keep_serving_trees;
  if (keep_serving_trees) {
    // Assigns into the existing serving object, so no generation is retired and
    // retained_generations is left unset. The trees of the shadow go away with built.
    serving_->membership() = std::move(built->membership());
    built.reset();
  } else {
    // The old serving generation becomes shared and immutable; it lives as
    // long as some cursor reads it.
    std::shared_ptr<const GraphGeneration> retired(std::move(serving_));
    // Must come after the old generation has moved into retired: assigning over a serving_ that
    // still owned it would destroy it while cursors may be reading.
    serving_ = std::move(built);
    result.retained_generations = cursors_.retire(retired);
  }
  // Advanced before it is read, so read_generation is the number valid after the swap.
  bump_generation();
  result.read_generation = current_generation();
  shadow_abort_reason_.reset();
  result.serving = generation_stats(*serving_);
  return result;
}

GenerationStats GraphAdjacencyIndex::serving_generation_stats() const {
  return generation_stats(*serving_);
}

// With no shadow open the figures keep their defaults and only the abort reason is filled in, so a
// caller can still see why a build ended.
GenerationStats GraphAdjacencyIndex::shadow_stats() const {
  GenerationStats stats;
  if (shadow_) stats = generation_stats(*shadow_);
  stats.abort_reason = shadow_abort_reason_;
  return stats;
}

// Sums up one generation, serving or shadow alike. The byte figures mix serialized sizes with
// fixed amounts per map entry, so they are estimates of memory, not measurements.
GenerationStats generation_stats(const GraphGeneration& generation) {
  GenerationStats s;
  s.active = true;
  const VerbMembership& m = generation.membership();
  s.verb_id_count = m.all_verbs().len();
  s.membership_bytes = m.all_verbs().serialized_size();
  for (uint32_t type = 0; type < kVerbTypeCount; ++type) {
    s.type_union_bytes += m.type_union(type).serialized_size();
    for (const auto& [subtype, bucket] : m.subtype_buckets(type))
      s.subtype_bucket_bytes += subtype.size() + bucket.serialized_size() + 48;
    for (const auto& [subtype, count] : m.subtype_counts(type))
      s.subtype_count_bytes += subtype.size() + 56;
  }
  // Counted as 8 bytes for each type whether or not it has verbs: 127 types make 1016.
  s.type_count_bytes = 8 * static_cast<uint64_t>(kVerbTypeCount);
  for (GraphTree which : {GraphTree::kSource, GraphTree::kTarget,
                          GraphTree::kVerbsSource, GraphTree::kVerbsTarget})
    generation.with_tree(which, [&](const auto& tree) {
      s.mem_table_entries += tree.memtable_count();
      s.mem_table_bytes += memtable_memory(tree);
      // Reaching the threshold exactly is enough, and one such tree marks the whole generation.
      if (tree.memtable_count() >= tree.mem_table_threshold())
        s.needs_flush = true;
    });
  // Adds up the byte figures only; verb_id_count and mem_table_entries are counts and stay out. A
  // new byte field has to be added here too.
  s.total_bytes = s.membership_bytes + s.type_union_bytes +
                  s.subtype_bucket_bytes + s.subtype_count_bytes +
                  s.type_count_bytes + s.mem_table_bytes;
  return s;
}

}  // namespace tavrin::graph

// Verb tracking of GraphAdjacencyIndex: adds, removals, the replay doors
// (tracking without endpoints or tree entries), clears and endpoint reads.
#include <string>

#include "durable/uuid_text.h"
#include "graph/adjacency/graph_adjacency_index.h"

namespace tavrin::graph {
namespace {

// The prefix tells the caller which of the two stores refused, the id namespace here or the
// endpoints below.
Status namespace_error(const VerbIdNamespaceError& error) {
  return Status::invalid_argument("verb-id namespace: " + error.message());
}

Status endpoints_error(const VerbEndpointsError& error) {
  return Status::invalid_argument("verb-endpoints store: " + error.message());
}

// Both doors are named because track_verb_id_full goes through track_verb_id, which is where the
// abort happens.
std::string replay_door_reason(std::string_view verb_id) {
  return "the pre-D3 serving replay door (trackVerbId/trackVerbIdFull, verb "
         "'" +
         std::string(verb_id) +
         "') ran while a shadow generation was open \u2014 the two "
         "generations would have diverged, so the in-flight rebuild was "
         "aborted";
}

}  // namespace

// Writes in a fixed order: the verb's integer, its endpoints, the serving generation, then an open
// shadow. The serving write decides the result; a failure in the shadow aborts only the shadow.
Result<AddVerbOutcome> GraphAdjacencyIndex::add_verb(
    std::string_view verb_id, uint64_t source_int, uint64_t target_int,
    uint32_t type, std::string_view subtype, uint64_t generation) {
  // With whole-graph collections or the tally kept, an add of a verb that
  // has no endpoints yet is exactly one new live edge, which they take; any
  // other add may move an edge, and they are dropped. An add into empty
  // trees starts the tally.
  serving_->prefetch_add(source_int, target_int);
  // Must be read before the add, which itself puts an entry into the tree.
  const bool from_empty = tree_is_empty(serving_->verbs_source());
  const bool keeping = keeps_whole_graphs_.load(std::memory_order_acquire) ||
                       keeps_tally_.load(std::memory_order_acquire) ||
                       from_empty;
  // The state before any write of this add, which keep_added_edge gets further down. When nothing
  // is kept, an empty key does, as it is not used.
  const WholeGraphKey before =
      keeping ? whole_graph_state(kCurrentGeneration, false) : WholeGraphKey{};
  auto verb_int = verb_ids_->get_or_assign(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  // Has to be asked before the put below, after which the verb has endpoints in any case. The read
  // is skipped when nothing is kept.
  const bool new_edge = keeping && !endpoints_->get(*verb_int).has_value();
  auto put = endpoints_->put(*verb_int, source_int, target_int,
                             static_cast<uint8_t>(type), generation);
  if (!put) return endpoints_error(put.error());
  // Read before the add, because mirror_take_add compares it with the mirror's version: a mirror
  // that was already behind must not take this verb as if it were up to date.
  const uint64_t membership_before = serving_->membership().state_version();
  auto flags =
      serving_->add_verb(*verb_int, source_int, target_int, type, subtype);
  if (!flags) return flags.error();
  mirror_take_add(serving_->membership(), membership_before, *verb_int, type);
  // The shadow gets the same integer for the verb, so both generations name it alike after a swap.
  if (shadow_) {
    auto shadow_flags =
        shadow_->add_verb(*verb_int, source_int, target_int, type, subtype);
    if (!shadow_flags)
      abort_shadow(
          "dual-write of add '" + std::string(verb_id) +
          "' into the shadow generation failed, so the in-flight rebuild "
          "was aborted; the write itself landed in the serving generation "
          "and is intact: GenericFailure, " +
          shadow_flags.error().message());
  }
  bump_generation();
  if (keeping) {
    // The record is read back, and the edge is taken over only if it holds exactly these
    // endpoints. A verb moved from 1→2 to 1→3 had endpoints before, so new_edge is false and the
    // kept collections are dropped.
    const auto now = endpoints_->get(*verb_int);
    if (new_edge && now && now->source_int == source_int &&
        now->target_int == target_int)
      keep_added_edge(before, source_int, target_int, from_empty);
    else
      drop_whole_graphs();
  }
  return AddVerbOutcome{*flags, *verb_int};
}

// Removes the verb from the membership and leaves its tree entries in place; a tree-mode walk
// checks each entry against the membership and so passes over it. An unknown id is not an error.
Status GraphAdjacencyIndex::remove_verb(std::string_view verb_id, uint32_t type,
                                        std::string_view subtype,
                                        uint64_t generation) {
  auto verb_int = verb_ids_->lookup(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  const bool found = verb_int->has_value();
  // The 0 is only a filler for an unknown id; `found` goes with it so that it is not taken for a
  // real verb.
  const uint64_t v = found ? **verb_int : 0;
  serving_->membership().remove(found, v, type, subtype);
  if (shadow_) shadow_->membership().remove(found, v, type, subtype);
  // The membership decides what counts; a record the store failed to drop
  // is never read through it, so the removal stands either way.
  if (found) (void)endpoints_->remove(v, generation);
  bump_generation();
  return Status::ok();
}

// Works out the type and subtype that the caller does not know, then leaves the removal to
// remove_verb. An unknown or untracked id gives false and does not bump the generation.
Result<bool> GraphAdjacencyIndex::remove_verb_by_id_only(
    std::string_view verb_id, uint64_t generation) {
  auto verb_int = verb_ids_->lookup(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  if (!verb_int->has_value()) return false;
  const uint64_t v = **verb_int;
  const VerbMembership& membership = serving_->membership();
  if (!membership.all_verbs().contains(v)) return false;
  uint32_t type = kFallbackTypeIndex;
  // The stored endpoints name the type first. Without a record, the lowest type whose union holds
  // the verb is taken: for a verb in unions 3 and 7 that is 3. If neither helps, the fallback type
  // stays.
  if (auto record = endpoints_->get(v)) {
    type = record->verb_type;
  } else {
    for (uint32_t t = 0; t < kVerbTypeCount; ++t)
      if (membership.type_union(t).contains(v)) {
        type = t;
        break;
      }
  }
  // A stored type byte outside the vocabulary counts as the fallback.
  if (type >= kVerbTypeCount) type = kFallbackTypeIndex;
  // Looked up under the type settled above, so it must come after the range check; a verb without
  // a subtype is removed with an empty one.
  const std::string subtype = membership.find_subtype(v, type).value_or("");
  TAVRIN_RETURN_IF_ERROR(remove_verb(verb_id, type, subtype, generation));
  return true;
}

// Tracks the verb in the serving membership alone and writes neither endpoints nor tree entries.
Status GraphAdjacencyIndex::track_verb_id(std::string_view verb_id,
                                          uint32_t type) {
  // This door does not write to the shadow, so an open one would lack the verb after a swap; it is
  // aborted before anything changes.
  if (shadow_) abort_shadow(replay_door_reason(verb_id));
  auto verb_int = verb_ids_->get_or_assign(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  TAVRIN_RETURN_IF_ERROR(serving_->membership().track(*verb_int, type));
  bump_generation();
  return Status::ok();
}

// The type is checked first, so a type out of range neither aborts an open shadow nor assigns an
// integer to the id.
Status GraphAdjacencyIndex::track_verb_id_full(std::string_view verb_id,
                                               uint32_t type,
                                               std::string_view subtype) {
  if (type >= kVerbTypeCount)
    return Status::invalid_argument("trackVerbIdFull: verb_type_index " +
                                    std::to_string(type) + " out of range (< " +
                                    std::to_string(kVerbTypeCount) + ")");
  TAVRIN_RETURN_IF_ERROR(track_verb_id(verb_id, type));
  // An empty subtype means none, and tracking the type was all there was to do.
  if (subtype.empty()) return Status::ok();
  // Finds the integer that track_verb_id has just assigned or found for the same id.
  auto verb_int = verb_ids_->get_or_assign(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  return serving_->membership().track_subtype(*verb_int, type, subtype);
}

// Returns positions in the input, not ids: for [a, b, c] with only b tracked, the result is [0,
// 2]. An id given twice is reported at both places.
Result<std::vector<size_t>> GraphAdjacencyIndex::untracked_verb_ids(
    std::span<const std::string> verb_ids) const {
  std::vector<size_t> out;
  const codecs::PostingList& tracked = serving_->membership().all_verbs();
  for (size_t i = 0; i < verb_ids.size(); ++i) {
    auto verb_int = verb_ids_->lookup(verb_ids[i]);
    if (!verb_int) return namespace_error(verb_int.error());
    // An id without an integer and one whose integer is not in the membership count alike as
    // untracked.
    if (!verb_int->has_value() || !tracked.contains(**verb_int))
      out.push_back(i);
  }
  return out;
}

// Empties the serving membership only; the ids, their endpoints and the tree entries are not
// touched here.
void GraphAdjacencyIndex::clear_verb_tracking() {
  if (shadow_)
    abort_shadow(
        "clearVerbTracking() \u2014 the pre-D3 blackout rebuild \u2014 ran "
        "while a shadow generation was open; two rebuilds were racing over "
        "one engine, so the in-flight online rebuild was aborted");
  serving_->membership().clear();
  bump_generation();
}

// The result has one slot for each input in the same order, so an integer without a UUID leaves an
// empty slot and does not shift the rest.
std::vector<std::optional<std::string>> GraphAdjacencyIndex::verb_ints_to_uuids(
    std::span<const uint64_t> verb_ints) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(verb_ints.size());
  for (uint64_t v : verb_ints) {
    auto uuid = verb_ids_->uuid_of(v);
    if (uuid)
      out.emplace_back(durable::format_uuid(*uuid));
    else
      out.emplace_back();
  }
  return out;
}

// The serving membership decides: a removed verb has no endpoints here, even if the store still
// holds a record for it.
Result<std::optional<VerbEndpoints>> GraphAdjacencyIndex::verb_endpoints(
    std::string_view verb_id) const {
  auto verb_int = verb_ids_->lookup(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  if (!verb_int->has_value() ||
      !serving_->membership().all_verbs().contains(**verb_int))
    return std::optional<VerbEndpoints>();
  return endpoints_->get(**verb_int);
}

// Does not ask the membership, which knows only the present, so a verb removed since can still be
// read as of an earlier generation.
Result<std::optional<VerbEndpoints>>
GraphAdjacencyIndex::verb_endpoints_at_generation(
    std::string_view verb_id, std::optional<uint64_t> generation) const {
  auto verb_int = verb_ids_->lookup(verb_id);
  if (!verb_int) return namespace_error(verb_int.error());
  // A missing generation gives an empty result, just as an unknown id does, and not the current
  // record.
  if (!verb_int->has_value() || !generation)
    return std::optional<VerbEndpoints>();
  auto record = endpoints_->get_at_generation(**verb_int, *generation);
  if (!record) return endpoints_error(record.error());
  return *record;
}

}  // namespace tavrin::graph

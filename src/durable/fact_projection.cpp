/*
 * Reduces each fact to at most one row, resolving ids to dense ints from what earlier facts said.
 * walk feeds facts in order to walk_fact, which checks the generation, runs through the records
 * and appends a row only once the whole fact has been accepted. After-images teach id_map_ their
 * ints; tombstones and landed embeddings carry only an id and look it up there. The map and the
 * last generation persist between walk calls, so a log can be walked in pieces, and reset must
 * come before starting again from the beginning.
 */
#include "durable/fact_projection.h"

#include <string>
#include <utility>

namespace tavrin::durable {
namespace {

using std::to_string;

GenerationLogError refuse(std::string text) {
  return GenerationLogError::refusal("projection walk: " + std::move(text));
}

// The row vector of an after-image: none, or the inline values; a reference
// to another generation is refused.
Result<std::optional<std::vector<double>>, GenerationLogError>
after_image_vector(uint64_t generation, const std::string& id, VectorLeg& leg) {
  // An inline leg with no values becomes a present but empty vector, unlike kNone, which becomes
  // no vector at all. The values are moved out of the record.
  switch (leg.kind) {
    case VectorLeg::Kind::kNone:
      return std::optional<std::vector<double>>();
    case VectorLeg::Kind::kInline:
      return std::optional<std::vector<double>>(std::move(leg.values));
    case VectorLeg::Kind::kRef:
      break;
  }
  return refuse("generation " + to_string(generation) + " after-image " + id +
                " carries a vector ref to generation " +
                to_string(leg.ref_generation) +
                " — this source resolves inline vectors only (refs are a "
                "later leg, refused identically by the reference production "
                "reader); refusing");
}

}  // namespace

std::string_view fact_op_name(FactOp op) {
  return op == FactOp::kDelete ? "delete" : "update";
}

void ProjectionWalk::reset(std::optional<uint64_t> until) {
  until_ = until;
  // With 0 as the starting point, the first fact needs a generation of at least 1; a fact of
  // generation 0 would be refused as not ascending.
  last_generation_ = 0;
  id_map_.clear();
}

Result<uint64_t, GenerationLogError> ProjectionWalk::known_int(
    uint64_t generation, std::string_view what, const std::string& id) const {
  // Uses find, as an unknown id must end in a refusal, not in a made-up entry of 0.
  auto it = id_map_.find(id);
  if (it != id_map_.end()) return it->second;
  return refuse("generation " + to_string(generation) + " " +
                std::string(what) + " names " + id +
                ", which has no after-image in this log — its dense int is "
                "unknowable here (a pre-log entity), and inventing one is "
                "never legal; the cure is tavrin's baseline backfill of "
                "pre-log rows into the log");
}

Result<bool, GenerationLogError> ProjectionWalk::walk(
    std::span<Fact> facts, std::vector<FactRow>* rows) {
  for (Fact& fact : facts) {
    auto done = walk_fact(fact, rows);
    // One return serves both ways of stopping: an error, or true for a fact beyond the bound.
    // False means carry on.
    if (!done || *done) return done;
  }
  return false;
}

Result<bool, GenerationLogError> ProjectionWalk::walk_fact(
    Fact& fact, std::vector<FactRow>* rows) {
  const uint64_t g = fact.generation;
  // The bound is inclusive: with until = 5, fact 5 is walked and fact 6 ends the walk. Being
  // tested first, it ends the walk before the order check and leaves the last generation as it
  // was.
  if (until_ && g > *until_) return true;
  // Gaps are fine, ties are not: after 7, a 10 is accepted and another 7 is refused.
  if (g <= last_generation_)
    return refuse("generation " + to_string(g) +
                  " does not strictly ascend past " +
                  to_string(last_generation_) +
                  " — the FP1 fact surface has no representation for a tie "
                  "or regression; refusing to serve a reordered log");

  size_t ops = 0;
  FactRow row;
  // Counts an operation; the row is kept only for the first one.
  auto emit = [&](FactOp op, std::string& id, uint64_t dense_int,
                  std::optional<std::vector<double>> vector) {
    // Later operations are still counted, though not kept, so that the refusal below can give the
    // full number.
    if (++ops > 1) return;
    row.generation = g;
    row.op = op;
    row.id = std::move(id);
    row.dense_int = dense_int;
    row.vector = std::move(vector);
  };

  for (FactRecord& record : fact.records) {
    if (auto* r = std::get_if<NounAfterImage>(&record)) {
      // Must precede emit, which may move the id out of the record. An id seen again takes the
      // newer int.
      id_map_[r->id] = r->entity_int;
      auto vector = after_image_vector(g, r->id, r->vector);
      if (!vector) return std::move(vector).error();
      emit(FactOp::kUpdate, r->id, r->entity_int, std::move(*vector));
    } else if (auto* r = std::get_if<VerbAfterImage>(&record)) {
      id_map_[r->id] = r->verb_int;
      // The two ends are recorded as well, so a later tombstone for a source or target resolves
      // even if the walk met no after-image of its own for it.
      id_map_[r->source_id] = r->source_int;
      id_map_[r->target_id] = r->target_int;
      auto vector = after_image_vector(g, r->id, r->vector);
      if (!vector) return std::move(vector).error();
      emit(FactOp::kUpdate, r->id, r->verb_int, std::move(*vector));
    } else if (auto* r = std::get_if<NounTombstone>(&record)) {
      // The int has to come from an earlier fact: a record that adds to the map is itself an
      // operation, so having both in one fact is refused below.
      auto dense = known_int(g, "tombstone", r->id);
      if (!dense) return std::move(dense).error();
      emit(FactOp::kDelete, r->id, *dense, std::nullopt);
    } else if (auto* r = std::get_if<VerbTombstone>(&record)) {
      auto dense = known_int(g, "tombstone", r->id);
      if (!dense) return std::move(dense).error();
      emit(FactOp::kDelete, r->id, *dense, std::nullopt);
    } else if (auto* r = std::get_if<EmbedLanded>(&record)) {
      auto dense = known_int(g, "embed.landed", r->id);
      if (!dense) return std::move(dense).error();
      // The vector is always set on this row, even when it has no values.
      emit(FactOp::kUpdate, r->id, *dense, std::move(r->vector));
    } else if (auto* r = std::get_if<BootstrapBaseline>(&record)) {
      return refuse("generation " + to_string(g) +
                    " carries a bootstrap.baseline for " + r->id +
                    " — no production writer emits baselines yet, and "
                    "silently ignoring one would serve as-of state missing "
                    "the baselined rows; a source leg that maps baselines "
                    "must land before this log can serve");
    }
    // batch.meta, embed.pending, blob.manifest, projection.note and
    // log.genesis carry no entity operation.
  }

  // Checked after the loop to have the total, and before the state changes below, so a refused
  // fact neither advances the last generation nor adds a row. A noun after-image plus a tombstone,
  // for example, gives ops = 2.
  if (ops > 1)
    return refuse("generation " + to_string(g) + " carries " + to_string(ops) +
                  " entity ops — the FP1 fact surface is SINGLE-OP (one "
                  "entity op per generation), and flattening a multi-op "
                  "transact would tie generations or synthesize "
                  "sub-generation ordering; this log's transacts cannot serve "
                  "the exact as-of tier until the pair ships a multi-op fact "
                  "surface");
  // Also advances for a fact without any entity operation, such as one holding only batch.meta: it
  // yields no row, but its generation cannot be used again.
  last_generation_ = g;
  if (ops == 1) rows->push_back(std::move(row));
  return false;
}

}  // namespace tavrin::durable

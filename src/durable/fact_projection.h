// The projection walk of generation-log facts: each fact becomes at most one
// entity operation (an update or a delete of a noun or verb, with its dense
// int and vector). Facts it cannot represent faithfully are refused with a
// reason, never skipped. Not thread-safe: the owning source serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "durable/fact_record.h"
#include "durable/generation_log_error.h"

namespace tavrin::durable {

enum class FactOp : uint8_t { kUpdate = 0, kDelete = 1 };

// "update" or "delete".
std::string_view fact_op_name(FactOp op);

// One projected entity operation. Fields are in the order of the keys of the
// JavaScript row object:
//   generation -> "generation" (BigInt, one word)
//   op         -> "op" ("update" or "delete", see fact_op_name)
//   id         -> "id" (36-character lowercase text)
//   dense_int  -> "denseInt" (BigInt, one word)
//   vector     -> "vector" (array of numbers), set only when present; a row
//                 without a vector has no "vector" property at all. An empty
//                 vector is present and empty.
struct FactRow {
  uint64_t generation = 0;
  FactOp op = FactOp::kUpdate;
  std::string id;
  uint64_t dense_int = 0;
  std::optional<std::vector<double>> vector;
};

class ProjectionWalk {
 public:
  // Forgets every id and the last generation; later walks stop at the first
  // fact beyond `until` (none: no bound).
  void reset(std::optional<uint64_t> until);

  // Walks `facts` in order, appending a row per fact that holds exactly one
  // entity operation (vectors are moved out of `facts`). Returns true once a
  // fact beyond `until` was met: that fact and the later ones are not looked
  // at. Every fact walked must strictly exceed the last generation walked.
  // On failure (message kind, "projection walk: ...") the rows appended by
  // this call must be discarded; the last generation and the id map keep
  // what the facts walked before the failing one put into them.
  Result<bool, GenerationLogError> walk(std::span<Fact> facts,
                                        std::vector<FactRow>* rows);

  uint64_t last_generation() const { return last_generation_; }

 private:
  Result<bool, GenerationLogError> walk_fact(Fact& fact,
                                             std::vector<FactRow>* rows);
  // The dense int the id map holds for `id`, or the no-after-image refusal
  // naming `what` (tombstone, embed.landed).
  Result<uint64_t, GenerationLogError> known_int(uint64_t generation,
                                                 std::string_view what,
                                                 const std::string& id) const;

  std::optional<uint64_t> until_;
  uint64_t last_generation_ = 0;
  // The dense int of every id an after-image has named so far; tombstones
  // never remove entries.
  std::unordered_map<std::string, uint64_t> id_map_;
};

}  // namespace tavrin::durable

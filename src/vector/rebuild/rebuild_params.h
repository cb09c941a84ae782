// The parameters of a rebuild from an existing index: as the caller hands
// them in (RebuildRequest, borrowing the caller's bytes) and as the rebuild
// consumes them (ValidatedRebuildParams, owning copies, so that the rebuild
// may run on another thread after the caller's call has returned).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/big_int.h"
#include "common/status.h"
#include "vector/build_config.h"
#include "vector/family_stamp.h"

namespace tavrin::vector {

// A commit generation as JavaScript may give it: a number or a BigInt.
using SourceGenerationValue = std::variant<double, BigIntWord>;

// The request as read, keys not yet checked against each other. The spans
// borrow the caller's buffers and must outlive validate_rebuild_params.
struct RebuildRequest {
  std::optional<std::string> existing_path;
  std::vector<uint32_t> live_old_slots;  // new slot i holds old slot [i]
  std::optional<std::span<const uint8_t>> delta_vectors;  // little-endian f32
  uint32_t delta_count = 0;
  uint32_t dim = 0;
  std::string output_path;
  std::optional<DiskAnnConfig> config;
  std::optional<std::span<const uint8_t>> slot_ids;  // little-endian u64
  std::optional<SourceGenerationValue> source_generation;
  std::optional<std::string> model_id;
  std::optional<uint32_t> model_dimension;
  std::optional<std::string> model_variant;
};

struct ValidatedRebuildParams {
  BuildOptions options;  // resolved for dim; options.mode opens the result
  std::optional<uint64_t> source_generation;
  std::vector<uint32_t> live_old_slots;
  std::string output_path;
  std::optional<std::string> existing_path;
  std::optional<std::vector<float>> delta_vectors;
  std::optional<std::vector<uint64_t>> slot_ids;
  std::optional<ModelIdentity> model;
  uint32_t dim = 0;
  uint32_t delta_count = 0;
};

// Checks, in this order, each failure a failed_precondition with its full
// text: dim 0 ("dim must be > 0"); the delta bytes against delta_count * dim
// * 4 ("delta_vectors length (<got>) does not match delta_count*dim*4
// (<expected>)"); the slot ids against (live slots + delta_count) * 8
// ("slot_ids length (...) does not match node_count*8 (...)"); the
// configuration (resolve_build_options' own errors); the source generation
// (a number must be +0, -0 or positive and finite: "source_generation <n> is
// not a non-negative finite number"; it is truncated toward zero and
// saturates at 2^64 - 1; a negative BigInt: "BigInt must be non-negative", a
// wider one saturates too); the model identity (model_id and model_dimension
// together, neither empty text; a variant only with both and not empty).
// The bytes are copied out; nothing of the request is kept.
Result<ValidatedRebuildParams> validate_rebuild_params(
    const RebuildRequest& request);

}  // namespace tavrin::vector

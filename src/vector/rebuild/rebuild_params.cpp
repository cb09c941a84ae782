/*
 * Turns a rebuild request that borrows the caller's bytes into parameters that own their data, or
 * returns the first failure met. The checks run in a fixed order, so a request with several faults
 * reports just one of them. Delta bytes become floats and slot id bytes become 64-bit integers.
 * Two helpers then settle the source generation and the model identity, each telling an absent
 * value apart from a refused one. No file is touched here, so what depends on the existing index
 * is left to the rebuild.
 */
#include "vector/rebuild/rebuild_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/coding.h"

namespace tavrin::vector {
namespace {

// Non-finite delta components and repeated slot ids do not go through here: they return
// invalid_argument.
Status params_failed(std::string text) {
  return Status::failed_precondition(std::move(text));
}

// A number as the messages show it: positional, shortest digits that read
// back to it; "NaN", "inf", "-inf" for the non-finite ones.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The longest fixed form of a double, a tiny value with its leading zeros, stays under 350
  // characters, so the conversion cannot run out of room and its error code is not consulted.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An empty optional inside a successful result means no generation was given. A number loses its
// fraction, so 3.9 gives 3.
Result<std::optional<uint64_t>> source_generation(
    const std::optional<SourceGenerationValue>& given) {
  if (!given) return std::optional<uint64_t>();
  if (const BigIntWord* big = std::get_if<BigIntWord>(&*given)) {
    // The sign is tested before the width, so a wide negative value is refused and not saturated.
    if (big->negative) return params_failed("BigInt must be non-negative");
    if (!big->single_word)
      return std::optional<uint64_t>(std::numeric_limits<uint64_t>::max());
    return std::optional<uint64_t>(big->low);
  }
  const double v = std::get<double>(*given);
  // -0 compares equal to 0 and passes; NaN fails every comparison.
  if (!(v >= 0) || std::isinf(v))
    return params_failed("source_generation " + number_text(v) +
                  " is not a non-negative finite number");
  // Converting a double of 2^64 or more to uint64_t is undefined, so saturation must come before
  // the cast.
  if (v >= 18446744073709551616.0)  // 2^64
    return std::optional<uint64_t>(std::numeric_limits<uint64_t>::max());
  return std::optional<uint64_t>(static_cast<uint64_t>(v));
}

Result<std::optional<ModelIdentity>> model_identity(const RebuildRequest& r) {
  const bool id = r.model_id.has_value();
  const bool dimension = r.model_dimension.has_value();
  if (!id && !dimension) {
    if (r.model_variant)
      return params_failed(
          "model_variant was supplied without model_id/model_dimension (a "
          "weight variant with no model names nothing)");
    return std::optional<ModelIdentity>();
  }
  // At least one of the two is present here, so a difference means exactly one is. Past this check
  // both are set, which the dereferences below rely on.
  if (id != dimension)
    return params_failed(
        "model_id and model_dimension must be supplied together (half a "
        "model identity is unverifiable at open time)");
  if (r.model_id->empty())
    return params_failed("model_id must be a non-empty provider/model identifier");
  if (r.model_variant && r.model_variant->empty())
    return params_failed(
        "model_variant must be a non-empty weight-variant name (e.g. "
        "'int8-native') \u2014 omit it entirely to stamp an unknown leg");
  return std::optional<ModelIdentity>(
      ModelIdentity{*r.model_id, *r.model_dimension, r.model_variant});
}

}  // namespace

Result<ValidatedRebuildParams> validate_rebuild_params(
    const RebuildRequest& request) {
  // Must come first: locating a bad component below divides by dim.
  if (request.dim == 0) return params_failed("dim must be > 0");
  ValidatedRebuildParams out;
  out.dim = request.dim;
  out.delta_count = request.delta_count;

  // A nonzero delta_count without bytes passes here; MergedVectorSource::make lists that check.
  if (request.delta_vectors) {
    // Both factors are below 2^32, so the product fits 64 bits.
    const uint64_t expected =
        uint64_t{request.delta_count} * request.dim * sizeof(float);
    const uint64_t got = request.delta_vectors->size();
    if (got != expected)
      return params_failed("delta_vectors length (" + std::to_string(got) +
                    ") does not match delta_count*dim*4 (" +
                    std::to_string(expected) + ")");
    // The length matched, so the division is exact. With dim 4, a bad float at index 10 is
    // reported as vector 2, component 2.
    std::vector<float> floats(got / sizeof(float));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (got != 0)
      std::memcpy(floats.data(), request.delta_vectors->data(), got);
    // A NaN or infinite component makes every distance to its vector
    // meaningless: the graph built around it serves wrong neighbours.
    for (size_t i = 0; i < floats.size(); ++i)
      if (!std::isfinite(floats[i]))
        return Status::invalid_argument(
            "delta_vectors holds " + number_text(floats[i]) + " at vector " +
            std::to_string(i / request.dim) + ", component " +
            std::to_string(i % request.dim) +
            " (every component must be a finite number)");
    out.delta_vectors = std::move(floats);
  }

  if (request.slot_ids) {
    const uint64_t nodes =
        uint64_t{request.live_old_slots.size()} + request.delta_count;
    // Three live slots and two new vectors need 40 bytes. Ids follow node order, live slots first.
    const uint64_t expected = nodes * 8;
    const uint64_t got = request.slot_ids->size();
    if (got != expected)
      return params_failed("slot_ids length (" + std::to_string(got) +
                    ") does not match node_count*8 (" +
                    std::to_string(expected) + ")");
    std::vector<uint64_t> ids(nodes);
    const auto* bytes =
        reinterpret_cast<const std::byte*>(request.slot_ids->data());
    for (uint64_t i = 0; i < nodes; ++i) ids[i] = load_u64(bytes + i * 8);
    // Two slots of one int: the reverse map could name only one of them.
    std::vector<uint64_t> sorted = ids;
    // Only the copy is sorted, since a position in ids is the slot number. For ids 7, 9, 7 the
    // sorted copy shows 7 twice, and the searches in ids then name slots 0 and 2.
    std::sort(sorted.begin(), sorted.end());
    if (auto twice = std::adjacent_find(sorted.begin(), sorted.end());
        twice != sorted.end()) {
      const uint64_t id = *twice;
      const auto first = std::find(ids.begin(), ids.end(), id);
      const auto second = std::find(first + 1, ids.end(), id);
      return Status::invalid_argument(
          "slot_ids gives the int " + std::to_string(id) + " to slots " +
          std::to_string(first - ids.begin()) + " and " +
          std::to_string(second - ids.begin()) +
          " (each int names one slot)");
    }
    out.slot_ids = std::move(ids);
  }

  auto options = resolve_build_options(request.config, request.dim);
  if (!options) return options.error();
  out.options = std::move(options).value();

  auto generation = source_generation(request.source_generation);
  if (!generation) return generation.error();
  out.source_generation = *generation;

  auto model = model_identity(request);
  if (!model) return model.error();
  out.model = std::move(model).value();

  // Slot numbers are copied without a range check, because the node count is known only once the
  // existing index is open.
  out.live_old_slots = request.live_old_slots;
  out.output_path = request.output_path;
  out.existing_path = request.existing_path;
  return out;
}

}  // namespace tavrin::vector

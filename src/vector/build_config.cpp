/*
 * Turns the optional JavaScript settings into the BuildOptions a build runs on.
 * resolve_build_options starts from the defaults and lets a given nested object replace its whole
 * group of values. It then settles the mode through parse_mode, and the mode decides whether the
 * PQ and row backend settings are looked at.
 */
#include "vector/build_config.h"

#include <limits>

#include "vector/pq_planning.h"

namespace tavrin::vector {
namespace {

// The f32 nearest a double; beyond the f32 range, an infinity.
float nearest_f32(double value) {
  // Casting a double beyond the f32 range is undefined, so both ends are settled by hand. NaN
  // fails both comparisons and reaches the plain cast.
  if (value > std::numeric_limits<float>::max()) {
    // Past the largest f32 by half an ulp or more rounds to infinity.
    return value >= 0x1.ffffffp+127 ? std::numeric_limits<float>::infinity()
                                    : std::numeric_limits<float>::max();
  }
  if (value < -std::numeric_limits<float>::max())
    return value <= -0x1.ffffffp+127 ? -std::numeric_limits<float>::infinity()
                                     : -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

}  // namespace

Result<DiskAnnMode> parse_mode(const std::optional<std::string>& text) {
  if (!text) return DiskAnnMode::kAuto;
  if (*text == "in-memory") return DiskAnnMode::kInMemory;
  if (*text == "hybrid") return DiskAnnMode::kHybrid;
  if (*text == "on-disk") return DiskAnnMode::kOnDisk;
  return Status::invalid_argument(
      "unknown DiskANN mode '" + *text +
      "' (expected 'in-memory', 'hybrid', or 'on-disk')");
}

Result<BuildOptions> resolve_build_options(
    const std::optional<DiskAnnConfig>& config, uint64_t dim) {
  BuildOptions out;
  VamanaParams& vamana = out.vamana;  // the defaults until a config says
  if (config && config->vamana) {
    const DiskAnnVamanaConfig& given = *config->vamana;
    if (given.seed.negative)
      return Status::invalid_argument("BigInt must be non-negative");
    // Taken as given, zeros included: a max_degree of 0 does not fall back to the default.
    vamana.max_degree = given.max_degree;
    vamana.search_list_size = given.search_list_size;
    vamana.alpha = nearest_f32(given.alpha);
    vamana.seed = given.seed.low;
    vamana.parallel = given.parallel;
    vamana.parallel_batch = given.parallel_batch;
  }

  // A missing mode becomes "hybrid" before parsing, so the kAuto that parse_mode gives for absent
  // text does not arise here.
  const std::string mode_text =
      config && config->mode ? *config->mode : std::string("hybrid");
  auto mode = parse_mode(mode_text);
  if (!mode) return mode.error();
  out.mode = *mode;
  // Returning here leaves pq and mmap_path absent, which is how the build learns to skip PQ and
  // keep its rows in memory.
  if (out.mode == DiskAnnMode::kInMemory) return out;

  // The last value, the code width in bits, has no key in DiskAnnPqConfig and stays 8 whatever the
  // config says.
  PqConfig pq{0, 256, 25, 200000, 8};
  if (config && config->pq) {
    pq.m = config->pq->m;
    pq.ksub = config->pq->ksub;
    pq.iterations = config->pq->iterations;
    pq.training_sample = config->pq->training_sample;
  }
  // Reached with 0 both when no pq object was given and when its m is 0.
  if (pq.m == 0) pq.m = pq_derive_m(dim);
  out.pq = pq;

  if (config && config->adjacency) {
    const DiskAnnAdjacencyBackend& backend = *config->adjacency;
    // A path given along with kind "ram" is ignored.
    if (backend.kind == "mmap") {
      if (!backend.mmap_path)
        return Status::invalid_argument(
            "adjacency.mmap_path required when kind='mmap'");
      out.mmap_path = backend.mmap_path;
    } else if (backend.kind != "ram") {
      return Status::invalid_argument("unknown adjacency backend '" +
                                      backend.kind +
                                      "' (expected 'ram' or 'mmap')");
    }
  }
  return out;
}

}  // namespace tavrin::vector

// The settings of a vector index build: DiskAnnConfig as JavaScript gives
// it (every nested object optional, every key of a given nested object
// required), and BuildOptions, what the build consumes once defaults are
// filled in, the PQ subspaces derived and the mode and row backend chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/big_int.h"
#include "common/status.h"
#include "vector/disk_ann_mode.h"
#include "vector/pq.h"
#include "vector/vamana_pass.h"

namespace tavrin::vector {

struct DiskAnnVamanaConfig {
  uint32_t max_degree = 0;
  uint32_t search_list_size = 0;
  double alpha = 0;
  BigIntWord seed;
  bool parallel = false;
  uint32_t parallel_batch = 0;
};

struct DiskAnnPqConfig {
  uint32_t m = 0;  // 0: derived from dim
  uint32_t ksub = 0;
  uint32_t iterations = 0;
  uint32_t training_sample = 0;  // 0: every vector
};

struct DiskAnnAdjacencyBackend {
  std::string kind;  // "ram" or "mmap"
  std::optional<std::string> mmap_path;
};

struct DiskAnnConfig {
  std::optional<DiskAnnVamanaConfig> vamana;
  std::optional<DiskAnnPqConfig> pq;
  std::optional<DiskAnnAdjacencyBackend> adjacency;
  std::optional<std::string> mode;
};

struct BuildOptions {
  std::optional<PqConfig> pq;             // absent in mode in-memory
  std::optional<std::string> mmap_path;   // rows in a mapped file
  VamanaParams vamana;
  DiskAnnMode mode = DiskAnnMode::kHybrid;
};

// Absent → kAuto; exactly "in-memory", "hybrid" or "on-disk" (case
// matters); any other text: "unknown DiskANN mode '<text>' (expected
// 'in-memory', 'hybrid', or 'on-disk')".
Result<DiskAnnMode> parse_mode(const std::optional<std::string>& text);

// Fills in the defaults (R 64, L 100, alpha 1.2, kDefaultBuildSeed, parallel
// in chunks of 64; PQ 256 centroids, 25 iterations, 200,000 training rows,
// m from pq_derive_m(dim), 8-bit codes; mode hybrid; rows in memory). Only
// these are refused here, in this order: a negative seed ("BigInt must be
// non-negative"), an unknown mode text, then, unless the mode is in-memory
// (which ignores the pq and adjacency values), an adjacency kind other than
// "ram" and "mmap" ("unknown adjacency backend '<kind>' (expected 'ram' or
// 'mmap')") and kind "mmap" without a path ("adjacency.mmap_path required
// when kind='mmap'"). Every other value goes to the build as given (the
// build refuses what it cannot do). A seed wider than 64 bits is taken
// modulo 2^64.
Result<BuildOptions> resolve_build_options(
    const std::optional<DiskAnnConfig>& config, uint64_t dim);

}  // namespace tavrin::vector

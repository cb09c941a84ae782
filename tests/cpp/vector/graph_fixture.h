// Small hand-built graphs for the graph-build tests: points given by their
// coordinates (small integers, so every squared distance is exact in every
// distance kernel) and rows given as lists.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "vector/ram_adjacency.h"
#include "vector/vector_source.h"

namespace tavrin::testing {}

namespace tavrin::vector::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

using Ids = std::vector<uint32_t>;

// Points of equal dimension, as a vector source.
class Points {
 public:
  Points(std::vector<std::vector<float>> points) : dim_(points.at(0).size()) {
    for (const auto& p : points) data_.insert(data_.end(), p.begin(), p.end());
    source_ = std::make_unique<InMemoryVectorSource>(data_, dim_);
  }
  // Points on a line.
  static Points line(std::vector<float> xs) {
    std::vector<std::vector<float>> points;
    for (float x : xs) points.push_back({x});
    return Points(points);
  }
  const VectorSource& source() const { return *source_; }
  const float* operator[](uint32_t i) const { return source_->vector(i); }
  uint64_t count() const { return source_->count(); }
  uint64_t dim() const { return dim_; }
  std::vector<float>& data() { return data_; }

 private:
  uint64_t dim_;
  std::vector<float> data_;
  std::unique_ptr<InMemoryVectorSource> source_;
};

inline std::unique_ptr<RamAdjacency> make_rows(const std::vector<Ids>& rows,
                                               uint64_t max_degree) {
  auto made = RamAdjacency::create(rows.size(), max_degree);
  EXPECT_TRUE(made.is_ok());
  auto out = std::move(made).value();
  for (uint32_t r = 0; r < rows.size(); ++r) out->replace_row(r, rows[r]);
  return out;
}

inline std::vector<Ids> all_rows(const NeighborRows& rows) {
  std::vector<Ids> out(rows.node_count());
  for (uint32_t r = 0; r < out.size(); ++r) rows.read_row(r, out[r]);
  return out;
}

// n points in `clusters` Gaussian clusters (centres uniform over
// [-range, range]^dim, spread 1), reproducible from `seed`.
inline std::vector<float> clustered(uint64_t n, uint64_t dim, int clusters,
                                    uint32_t seed, float range = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-range, range);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = rng() % clusters;
    for (uint64_t d = 0; d < dim; ++d)
      out[i * dim + d] = centres[c * dim + d] + noise(rng);
  }
  return out;
}

}  // namespace tavrin::vector::testing

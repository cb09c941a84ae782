#include "vector/pq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "test_util.h"

namespace tavrin::vector {
namespace {
namespace pq_test {

// One-dimensional k-means on 4 rows, so every assignment can be followed
// by hand. Initial centroids are rows (k * step) % rows, step = rows / ksub.
TEST(PqTraining, KMeansTieAndEmptyClusterRules) {
  struct Case {
    const char* what;
    std::vector<float> rows;
    uint64_t ksub;
    uint64_t iterations;
    std::vector<float> centroids;
  };
  const std::vector<Case> cases = {
      // Start 0 and 2; row 1 is 1 from both and joins centroid 0.
      {"tie goes to the lower centroid", {0, 1, 2, 9}, 2, 1, {0.5f, 5.5f}},
      // Start 0, 1, 1: the second 1 never wins a row and keeps its value.
      {"empty cluster keeps its centroid", {0, 1, 1, 100}, 3, 1, {0, 34, 1}},
      {"zero iterations keep the initial rows", {0, 1, 2, 9}, 2, 0, {0, 2}},
      {"rows == ksub: each row its own", {3, 1, 4, 1}, 4, 5, {3, 1, 4, 1}},
  };
  for (const Case& c : cases) {
    const PqShape shape{1, 1, c.ksub, 1};
    auto codebook = train_codebook(c.rows, shape, c.iterations);
    ASSERT_OK(codebook);
    EXPECT_EQ(codebook->centroids, c.centroids) << c.what;
  }
}

TEST(PqTraining, SubspacesAreTrainedApart) {
  // dim 4, m 2: subspace 0 sees components 0-1, subspace 1 components 2-3.
  const std::vector<float> rows = {0, 0, 10, 10,  //
                                   1, 1, 20, 20,  //
                                   2, 2, 30, 30,  //
                                   3, 3, 40, 40};
  auto codebook = train_codebook(rows, PqShape{4, 2, 2, 2}, 0);
  ASSERT_OK(codebook);
  // Initial rows 0 and 2 in each subspace, subspace-major.
  EXPECT_EQ(codebook->centroids,
            (std::vector<float>{0, 0, 2, 2, 10, 10, 30, 30}));
}

// Subspaces trained side by side on the pool give each the codebook it gets
// when trained alone (as a one-subspace codebook of its own columns).
TEST(PqTraining, ParallelSubspacesEqualEachTrainedAlone) {
  const uint64_t rows = 3000, dim = 24, m = 12, ksub = 32, dsub = dim / m;
  std::mt19937 rng(13);
  std::normal_distribution<float> normal;
  std::vector<float> data(rows * dim);
  for (float& x : data) x = normal(rng);
  auto all = train_codebook(data, PqShape{dim, m, ksub, dsub}, 6);
  ASSERT_OK(all);
  for (uint64_t j = 0; j < m; ++j) {
    std::vector<float> columns(rows * dsub);
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t d = 0; d < dsub; ++d)
        columns[r * dsub + d] = data[r * dim + j * dsub + d];
    auto alone = train_codebook(columns, PqShape{dsub, 1, ksub, dsub}, 6);
    ASSERT_OK(alone);
    EXPECT_EQ(0, std::memcmp(alone->centroids.data(), all->centroid(j, 0),
                             ksub * dsub * sizeof(float)))
        << "subspace " << j;
  }
}

TEST(PqTraining, StridedSample) {
  std::vector<float> data(1000);
  for (int i = 0; i < 1000; ++i) data[i] = float(i);
  InMemoryVectorSource source(data, 1);
  struct Case {
    uint64_t training_sample;
    uint64_t size;
    uint64_t stride;
  };
  for (const Case& c : std::vector<Case>{{300, 300, 3},
                                         {0, 1000, 1},
                                         {5000, 1000, 1},
                                         {256, 256, 3},
                                         {999, 999, 1}}) {
    PqConfig config{1, 256, 0, c.training_sample, 8};
    auto rows = select_training_rows(source, config);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), c.size);
    for (uint64_t t = 0; t < c.size; ++t)
      ASSERT_EQ((*rows)[t], float(t * c.stride)) << c.training_sample;
  }
  // n = 1000, sample 300: rows 0, 3, ..., 897, and training works on them.
  auto codebook = train_pq(source, PqConfig{1, 256, 2, 300, 8});
  ASSERT_OK(codebook);
  EXPECT_EQ(codebook->centroids.size(), 256u);
}

TEST(PqEncoding, TiesGoToTheLowerCentroidAndNanToZero) {
  DiskAnnCodebook codebook{{2, 2, 3, 1}, {1, 3, 3, /* subspace 1 */ 5, 5, 7}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> vector;
    std::vector<uint8_t> code;
  };
  for (const Case& c : std::vector<Case>{{{2, 6}, {0, 0}},
                                         {{3, 7}, {1, 2}},
                                         {{9, 5}, {1, 0}},
                                         {{nan, 100}, {0, 2}}}) {
    uint8_t out[2] = {0xAA, 0xAA};
    encode_vector(codebook, c.vector.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), c.code)
        << c.vector[0] << "," << c.vector[1];
  }
}

TEST(PqEncoding, EncodeAllMatchesOneByOneAndAdcIsZeroAtTheReconstruction) {
  const uint64_t n = 5000, dim = 16;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> data(n * dim);
  for (float& x : data) x = normal(rng);
  InMemoryVectorSource source(data, dim);
  auto codebook = train_pq(source, PqConfig{4, 32, 4, 1000, 8});
  ASSERT_OK(codebook);
  auto codes = encode_all(*codebook, source);
  ASSERT_OK(codes);
  ASSERT_EQ(codes->size(), n * 4);
  uint8_t one[4];
  for (uint64_t i = 0; i < n; ++i) {
    encode_vector(*codebook, source.vector(i), one);
    ASSERT_EQ(0, std::memcmp(one, codes->data() + i * 4, 4)) << i;
  }

  // The query made of the centroids of vector 0's code row.
  const uint8_t* code0 = codes->data();
  std::vector<float> query(dim);
  for (uint64_t j = 0; j < 4; ++j)
    std::memcpy(query.data() + j * 4, codebook->centroid(j, code0[j]),
                4 * sizeof(float));
  const std::vector<float> table = adc_table(*codebook, query.data());
  ASSERT_EQ(table.size(), 4u * 32u);
  EXPECT_EQ(adc_distance(table, 32, code0, 4), 0.0f);
  for (uint64_t j = 0; j < 4; ++j) {
    const float* row = table.data() + j * 32;
    EXPECT_EQ(row[code0[j]], 0.0f);
    for (uint64_t k = 0; k < 32; ++k) EXPECT_GE(row[k], 0.0f);
  }
  // Elsewhere the ADC estimate is the distance to the reconstruction.
  const uint8_t* code1 = codes->data() + 4;
  std::vector<float> rec1(dim);
  for (uint64_t j = 0; j < 4; ++j)
    std::memcpy(rec1.data() + j * 4, codebook->centroid(j, code1[j]),
                4 * sizeof(float));
  double exact = 0;
  for (uint64_t d = 0; d < dim; ++d)
    exact += double(query[d] - rec1[d]) * double(query[d] - rec1[d]);
  EXPECT_NEAR(adc_distance(table, 32, code1, 4), exact, 1e-4 * (exact + 1));
}

// Every kernel picks the centroid the portable loop picks, on centroid
// counts that fill whole registers and ones that leave a tail, with ties
// across registers, NaN and infinite components.
TEST(PqEncoding, NearestCentroidKernelsAgreeWithThePortableLoop) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-2, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const uint64_t ksub : {1u, 3u, 8u, 16u, 17u, 40u, 256u}) {
    for (const uint64_t dsub : {1u, 2u, 8u}) {
      // Small integers: many equal distances, in different lanes.
      std::vector<float> transposed(ksub * dsub);
      for (float& c : transposed) c = float(small(rng));
      if (ksub > 20) transposed[dsub > 1 ? ksub + 5 : 5] = nan;
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<float> x(dsub);
        for (float& v : x) v = float(small(rng));
        if (trial == 1) x[0] = nan;
        if (trial == 2) x[dsub - 1] = inf;
        const uint32_t want = nearest_centroid_with(
            L2Kernel::kPortable, x.data(), transposed.data(), ksub, dsub);
        for (const L2Kernel kernel : {L2Kernel::kAvx2Fma, L2Kernel::kAvx512f}) {
          if (!l2_kernel_supported(kernel)) continue;
          EXPECT_EQ(nearest_centroid_with(kernel, x.data(), transposed.data(),
                                          ksub, dsub),
                    want)
              << l2_kernel_name(kernel) << " ksub " << ksub << " dsub " << dsub
              << " trial " << trial;
        }
      }
    }
  }
}

// The wide kernels sum several registers of centroids together and take
// their minima afterwards: the first centroid of the least distance must
// still win when equals sit in the same lane of different registers, in
// different lanes, in the registers summed together and in those summed
// one at a time after them, or in the scalar tail.
TEST(PqEncoding, NearestCentroidFirstOfEqualsAcrossRegisterGroups) {
  struct Case {
    uint64_t ksub;
    std::vector<uint32_t> equal;  // centroids at the least distance
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {256, {3 + 64, 3}, 3},         // same lane, two groups
      {256, {3 + 16, 3}, 3},         // same lane, two registers of a group
      {256, {40, 7}, 7},             // two lanes of one group
      {256, {255}, 255},             // alone in the last register
      {85, {64 + 5, 16 + 5}, 21},    // a group, then a register on its own
      {85, {82, 70}, 70},            // a register on its own, then the tail
      {85, {84}, 84},                // alone in the tail
      {100, {96, 99}, 96},           // the tail only
      {64, {63, 48, 32}, 32},        // one group, no register after it
      {200, {0, 199}, 0},            // the very first
  };
  for (const uint64_t dsub : {1u, 8u}) {
    for (const Case& c : cases) {
      // Every centroid 3 from x in each component, but the equal ones 1.
      std::vector<float> centroids(c.ksub * dsub, 3.0f);
      for (const uint32_t k : c.equal)
        for (uint64_t d = 0; d < dsub; ++d) centroids[k * dsub + d] = 1.0f;
      DiskAnnCodebook codebook{PqShape{dsub, 1, c.ksub, dsub}, centroids};
      const std::vector<float> transposed = transpose_codebook(codebook);
      const std::vector<float> x(dsub, 0.0f);
      for (const L2Kernel kernel :
           {L2Kernel::kPortable, L2Kernel::kAvx2Fma, L2Kernel::kAvx512f}) {
        if (!l2_kernel_supported(kernel)) continue;
        EXPECT_EQ(nearest_centroid_with(kernel, x.data(), transposed.data(),
                                        c.ksub, dsub),
                  c.want)
            << l2_kernel_name(kernel) << " ksub " << c.ksub << " dsub "
            << dsub << " want " << c.want;
      }
    }
  }
}

}  // namespace pq_test
}  // namespace
}  // namespace tavrin::vector

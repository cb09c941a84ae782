#include "vector/search/pq_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vector/pq.h"

namespace tavrin::vector {
namespace {
namespace pq_batch_test {

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Every kernel gives, slot for slot, the bits of adc_distance: subspace
// counts with and without a partial block of four, partial rounds of
// eight, repeated slots, the first and the last code row, and table values
// whose sum depends on the order of the additions.
TEST(PqBatch, EveryKernelSumsLikeOneSlotAtATime) {
  struct Case {
    uint32_t m, ksub, rows;
  };
  const std::vector<Case> cases = {{1, 4, 9},    {3, 16, 40},  {4, 256, 33},
                                   {5, 7, 20},   {7, 32, 25},  {8, 1, 12},   {48, 256, 300},
                                   {97, 64, 50}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    std::vector<float> table(size_t{c.m} * c.ksub);
    // Magnitudes spread over many binades: reordering would change bits.
    for (float& x : table)
      x = std::ldexp(std::uniform_real_distribution<float>(1, 2)(rng),
                     int(rng() % 40) - 20);
    std::vector<uint8_t> codes(size_t{c.rows} * c.m);
    for (uint8_t& code : codes) code = uint8_t(rng() % c.ksub);
    std::vector<PqBatchKernel> kernels = {PqBatchKernel::kPortable};
    if (pq_batch_kernel(c.rows, c.m) != PqBatchKernel::kPortable)
      kernels.push_back(pq_batch_kernel(c.rows, c.m));
    for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}}) {
      std::vector<uint32_t> slots(count);
      for (uint32_t& slot : slots) slot = rng() % c.rows;
      slots[0] = c.rows - 1;
      if (count > 2) slots[count - 1] = 0, slots[1] = slots[0];
      for (PqBatchKernel kernel : kernels) {
        std::vector<float> out(count + 1, -1.0f);
        adc_distances_with(kernel, table.data(), c.ksub, codes.data(), c.m,
                           slots.data(), count, out.data());
        for (size_t i = 0; i < count; ++i) {
          const float expected = adc_distance(
              table, c.ksub, codes.data() + size_t{slots[i]} * c.m, c.m);
          EXPECT_EQ(bits(out[i]), bits(expected))
              << "kernel " << int(kernel) << " count " << count << " lane " << i;
        }
        EXPECT_EQ(out[count], -1.0f);  // nothing written past count
      }
    }
  }
}

// The query table of every kernel has the bits of adc_table: centroid
// counts with and without a partial block of eight, one to many components
// per subspace.
TEST(PqBatch, QueryTableOfEveryKernelMatchesAdcTable) {
  struct Case {
    uint64_t dim, m, ksub;
  };
  std::mt19937 rng(3);
  for (const Case& c : std::vector<Case>{
           {8, 8, 256}, {384, 48, 256}, {12, 3, 13}, {10, 5, 7}, {6, 1, 9}}) {
    SCOPED_TRACE(c.dim);
    DiskAnnCodebook codebook;
    codebook.shape = {c.dim, c.m, c.ksub, c.dim / c.m};
    codebook.centroids.resize(c.m * c.ksub * (c.dim / c.m));
    std::normal_distribution<float> normal(0, 3);
    for (float& x : codebook.centroids) x = normal(rng);
    std::vector<float> query(c.dim);
    for (float& x : query) x = normal(rng);
    const std::vector<float> expected = adc_table(codebook, query.data());
    const std::vector<float> transposed = transpose_codebook(codebook);
    for (PqBatchKernel kernel : {PqBatchKernel::kPortable,
                                 pq_batch_kernel(1, 1)}) {
      std::vector<float> table(expected.size(), -1.0f);
      query_table_with(kernel, codebook.shape, transposed, query.data(),
                       table.data());
      for (size_t i = 0; i < table.size(); ++i)
        ASSERT_EQ(bits(table[i]), bits(expected[i]))
            << "kernel " << int(kernel) << " entry " << i;
    }
  }
}

TEST(PqBatch, WideKernelOnlyWhereGatherOffsetsFit) {
  const bool wide = pq_batch_kernel(10, 48) != PqBatchKernel::kPortable;
  EXPECT_EQ(pq_batch_kernel(uint64_t{1} << 31, 1) != PqBatchKernel::kPortable,
            wide);
  EXPECT_EQ(pq_batch_kernel((uint64_t{1} << 31) + 1, 1),
            PqBatchKernel::kPortable);
  EXPECT_EQ(pq_batch_kernel(uint64_t{1} << 26, 64), PqBatchKernel::kPortable);
  EXPECT_EQ(pq_batch_kernel(10, 0), PqBatchKernel::kPortable);
}

}  // namespace pq_batch_test
}  // namespace
}  // namespace tavrin::vector

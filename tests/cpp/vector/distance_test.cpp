#include "vector/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tavrin::vector {
namespace {
namespace distance_test {

class L2KernelTest : public ::testing::TestWithParam<L2Kernel> {};

// Each kernel against a double-precision sum, for every length 1..2000, on
// data whose tails and block boundaries differ from one length to the next.
TEST_P(L2KernelTest, MatchesExactSumForEveryLength) {
  const L2Kernel kernel = GetParam();
  if (!l2_kernel_supported(kernel))
    GTEST_SKIP() << l2_kernel_name(kernel) << " not available here";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  std::vector<float> a(2000), b(2000);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = dist(rng);
    b[i] = dist(rng);
  }
  for (size_t n = 1; n <= 2000; ++n) {
    double exact = 0;
    for (size_t k = 0; k < n; ++k) {
      const double d = double(a[k]) - double(b[k]);
      exact += d * d;
    }
    const float got = l2_squared_with(kernel, a.data(), b.data(), n);
    ASSERT_NEAR(got, exact, exact * 1e-5) << l2_kernel_name(kernel) << " n=" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, L2KernelTest,
                         ::testing::Values(L2Kernel::kPortable,
                                           L2Kernel::kAvx2Fma,
                                           L2Kernel::kAvx512f),
                         [](const auto& info) {
                           return std::string(info.param == L2Kernel::kPortable
                                                  ? "Portable"
                                              : info.param == L2Kernel::kAvx2Fma
                                                  ? "Avx2Fma"
                                                  : "Avx512f");
                         });

TEST(L2Squared, UsesTheShorterLengthAndTheWidestKernel) {
  const std::vector<float> a = {1, 2, 3, 100};
  const std::vector<float> b = {0, 0, 0};
  EXPECT_EQ(l2_squared(a, b), 14.0f);
  EXPECT_EQ(l2_squared(b, a), 14.0f);
  EXPECT_EQ(l2_squared(std::span<const float>(), a), 0.0f);

  const L2Kernel active = active_l2_kernel();
  EXPECT_TRUE(l2_kernel_supported(active));
  if (l2_kernel_supported(L2Kernel::kAvx512f)) {
    EXPECT_EQ(active, L2Kernel::kAvx512f);
  } else if (l2_kernel_supported(L2Kernel::kAvx2Fma)) {
    EXPECT_EQ(active, L2Kernel::kAvx2Fma);
  }
}

// Several distances at once are each the one-vector distance bit for bit,
// under every kernel, for counts that fill whole groups of four and ones
// that leave a rest, and lengths with and without a tail.
TEST(L2Squared, ManyAtOnceEqualsOneAtATime) {
  const L2Kernel selected = active_l2_kernel();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (const L2Kernel kernel :
       {L2Kernel::kPortable, L2Kernel::kAvx2Fma, L2Kernel::kAvx512f}) {
    if (!override_l2_kernel_for_testing(kernel)) continue;
    for (const size_t dim : {1u, 7u, 16u, 37u, 128u}) {
      std::vector<float> query(dim), pool(9 * dim);
      for (float& x : query) x = dist(rng);
      for (float& x : pool) x = dist(rng);
      for (size_t count = 0; count <= 9; ++count) {
        std::vector<const float*> vectors;
        for (size_t i = 0; i < count; ++i) vectors.push_back(&pool[i * dim]);
        std::vector<float> out(count, -1.0f);
        l2_squared_many(query.data(), vectors.data(), count, dim, out.data());
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(out[i], l2_squared(query.data(), vectors[i], dim))
              << l2_kernel_name(kernel) << " dim " << dim << " count "
              << count << " i " << i;
      }
    }
  }
  ASSERT_TRUE(override_l2_kernel_for_testing(selected));
}

TEST(L2Squared, TestOverrideInstallsAKernelAndRefusesAMissingOne) {
  const L2Kernel selected = active_l2_kernel();
  ASSERT_TRUE(override_l2_kernel_for_testing(L2Kernel::kPortable));
  EXPECT_EQ(active_l2_kernel(), L2Kernel::kPortable);
  // 17 components: the portable loop sums in index order, so the result is
  // that of a plain float loop bit for bit.
  std::vector<float> a(17), b(17, 0.0f);
  float expected = 0.0f;
  for (int i = 0; i < 17; ++i) {
    a[i] = 0.1f * float(i + 1);
    expected += a[i] * a[i];
  }
  EXPECT_EQ(l2_squared(a, b), expected);
  for (L2Kernel k : {L2Kernel::kAvx2Fma, L2Kernel::kAvx512f})
    if (!l2_kernel_supported(k)) {
      EXPECT_FALSE(override_l2_kernel_for_testing(k));
    }
  ASSERT_TRUE(override_l2_kernel_for_testing(selected));
  EXPECT_EQ(active_l2_kernel(), selected);
}

}  // namespace distance_test
}  // namespace
}  // namespace tavrin::vector

// The PQ codebook: deterministic training, encoding and ADC, and the
// serialised form with its refusals.
#include "embedding/pq/pq_codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/coding.h"
#include "embedding/pq/pq_codebook_format.h"

namespace tavrin::embedding {
namespace {
namespace pq_codebook_test {

using V = std::vector<double>;
using B = std::vector<uint8_t>;

// Lays the n vectors end to end. The same seed repeats the same values within one build, but
// normal_distribution may differ between standard libraries, so tests should compare results with
// each other and not with literals drawn from here.
V random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0, 1);
  V out(n * dim);
  for (auto& x : out) x = d(rng);
  return out;
}

TEST(PqCodebook, TrainingRefusals) {
  const V v(24, 1.0);
  struct Case {
    uint32_t dim, m, ksub;
    size_t length;
    const char* message;
  };
  // The 24 values make 6 vectors of dim 4, so ksub 7 asks for one too many. The 257 case is short
  // of vectors as well, yet expects the ksub message, which fixes the order of those two checks.
  const Case cases[] = {
      {0, 1, 1, 24, "dim, m, and ksub must be > 0"},
      {4, 0, 1, 24, "dim, m, and ksub must be > 0"},
      {4, 1, 0, 24, "dim, m, and ksub must be > 0"},
      {4, 1, 257, 24, "ksub (257) must be at most 256: codes are one byte"},
      {6, 4, 2, 24, "dim (6) must be divisible by m (4)"},
      {5, 1, 2, 24, "vectors length (24) must be divisible by dim (5)"},
      {4, 2, 7, 24, "Need at least ksub (7) training vectors, got 6"},
  };
  for (const Case& c : cases) {
    auto r = PqCodebook::train(std::span(v).first(c.length), c.dim, c.m,
                               c.ksub, 3);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PqCodebook, StartingCentroidsAndTies) {
  // n = 2 * ksub: the starting centroids are vectors 0, 2, 4, 6; with no
  // pass they are the codebook.
  V v;
  // Vector i is (i, -i), so the centroids in the expected list can be read back as vector numbers.
  for (int i = 0; i < 8; ++i) v.insert(v.end(), {double(i), double(-i)});
  auto cb = PqCodebook::train(v, 2, 1, 4, 0);
  ASSERT_TRUE(cb.is_ok());
  EXPECT_EQ(std::vector<float>(cb->centroids().begin(), cb->centroids().end()),
            (std::vector<float>{0, 0, 2, -2, 4, -4, 6, -6}));
  // 1 lies between centroids 0 and 2 at equal distance: the lower wins.
  EXPECT_EQ(*cb->encode(V{1, -1}), B{0});
  // NaN input has no finite distance: index 0.
  EXPECT_EQ(*cb->encode(V{NAN, NAN}), B{0});
  // Passes over (0,0) x3 and (10,10), three centroids all starting at (0,0):
  // pass 1 puts every vector in centroid 0 (ties) and moves it to the mean;
  // pass 2 splits them. Centroids without members stay where they were.
  const V four{0, 0, 0, 0, 0, 0, 10, 10};
  // The lambda trains afresh for each pass count, so the two expectations below show the state
  // after pass 1 and after pass 2 from the same start.
  auto centroids = [&](uint32_t passes) {
    auto c = *PqCodebook::train(four, 2, 1, 3, passes);
    return std::vector<float>(c.centroids().begin(), c.centroids().end());
  };
  // The mean of all four vectors is 10 / 4 = 2.5 in each coordinate.
  EXPECT_EQ(centroids(1), (std::vector<float>{2.5, 2.5, 0, 0, 0, 0}));
  // In pass 2 each (0,0) is 12.5 away from centroid 0 and 0 away from centroid 1, so all three
  // leave. (10,10) is 112.5 from centroid 0 and 200 from the others, so it stays as the sole
  // member and centroid 0 moves onto it.
  EXPECT_EQ(centroids(2), (std::vector<float>{10, 10, 0, 0, 0, 0}));
}

TEST(PqCodebook, TrainingIsDeterministicAndEncodesLikeTheBatch) {
  const V v = random_vectors(600, 16, 1);
  auto a = PqCodebook::train(v, 16, 4, 32, 8);
  auto b = PqCodebook::train(v, 16, 4, 32, 8);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  // Comparing the serialised bytes demands bit-identical centroids, not merely close ones.
  EXPECT_EQ(serialize_pq_codebook(*a), serialize_pq_codebook(*b));
  for (size_t n : {0u, 63u, 64u, 600u}) {
    auto batch = a->encode_batch(std::span(v).first(n * 16), 16);
    ASSERT_TRUE(batch.is_ok());
    // Each vector takes m = 4 code bytes, one per subspace, so vector i owns bytes 4i to 4i + 3 of
    // the batch.
    ASSERT_EQ(batch->size(), n * 4);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(B(batch->begin() + i * 4, batch->begin() + i * 4 + 4),
                *a->encode(std::span(v).subspan(i * 16, 16)));
  }
  // 8 divides the 9600 values evenly, so the mismatch with the codebook is the one thing left to
  // refuse. The next call has the right dimension but one value too many for a single vector.
  EXPECT_EQ(a->encode_batch(v, 8).error().message(),
            "Vector dimension 8 doesn't match codebook dimension 16");
  EXPECT_EQ(a->encode_batch(std::span(v).first(17), 16).error().message(),
            "vectors length must be divisible by dim");
  EXPECT_EQ(a->encode(V(3)).error().message(),
            "Vector dimension 3 doesn't match codebook dimension 16");
}

TEST(PqCodebook, AdcEqualsTheSquaredDistanceToTheDecodedVector) {
  const V v = random_vectors(300, 12, 2);
  auto cb = *PqCodebook::train(v, 12, 3, 16, 5);
  const V query = random_vectors(1, 12, 3);
  // The table holds one squared distance for each pair of subspace and centroid, 3 * 16 = 48
  // entries. A code picks one entry per subspace and their sum is the distance.
  const V table = *cb.adc_table(query);
  ASSERT_EQ(table.size(), 3u * 16u);
  B codes;
  for (size_t i = 0; i < 100; ++i) {
    const B code = *cb.encode(std::span(v).subspan(i * 12, 12));
    const V decoded = *cb.decode(code);
    double exact = 0;
    for (size_t d = 0; d < 12; ++d)
      exact += (query[d] - decoded[d]) * (query[d] - decoded[d]);
    // The table sums subspace by subspace while `exact` adds all 12 dimensions in a row, so the
    // rounding may differ slightly and a tolerance is needed.
    EXPECT_NEAR(*cb.distance_adc(table, code), exact, 1e-9);
    codes.insert(codes.end(), code.begin(), code.end());
  }
  for (uint32_t n : {0u, 63u, 64u, 100u}) {
    const V batch =
        *cb.distance_adc_batch(table, std::span(codes).first(n * 3), n);
    // Batch and single results are compared exactly, so a change to the order of additions in one
    // of them has to be made in both.
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(batch[i], *cb.distance_adc(table, std::span(codes).subspan(i * 3, 3)));
  }
}

TEST(PqCodebook, CodeAndTableRefusals) {
  // With m = 2 and ksub = 8 a code is two bytes, each from 0 to 7, and the table has 16 entries.
  // The refusals below are built around these sizes.
  auto cb = *PqCodebook::train(random_vectors(40, 4, 4), 4, 2, 8, 2);
  const V table = *cb.adc_table(V(4, 0.5));
  struct Case {
    Status status;
    const char* message;
  };
  B many(64 * 2, 1);
  // Byte 77 is the second byte of code 38 (38 * 2 + 1), so checking just the first code or the
  // first byte of each code would miss it.
  many[77] = 8;  // one byte equal to ksub, far into a pooled batch
  // Each status is held by value, so it outlives the temporary result it came from. The wrong
  // table size is expected to be refused even with n = 0.
  const Case cases[] = {
      {cb.decode(B{1, 8}).error(), "Centroid index 8 out of range (ksub=8)"},
      {cb.decode(B{1}).error(), "PQ code length 1 doesn't match m 2"},
      {cb.adc_table(V(5)).error(),
       "Query dimension 5 doesn't match codebook dimension 4"},
      {cb.distance_adc(V(3), B{0, 0}).error(),
       "ADC table size 3 doesn't match m*ksub=16"},
      {cb.distance_adc(table, B{0}).error(), "PQ code length 1 doesn't match m 2"},
      {cb.distance_adc(table, B{0, 255}).error(),
       "Centroid index 255 out of range (ksub=8)"},
      {cb.distance_adc_batch(V(3), B{}, 0).error(), "ADC table size mismatch"},
      {cb.distance_adc_batch(table, B{0, 0, 0}, 2).error(),
       "codes length 3 doesn't match n*m=4"},
      {cb.distance_adc_batch(table, many, 64).error(),
       "Centroid index 8 out of range (ksub=8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.message(), c.message);
  // With a table of the right size, zero codes are a success with an empty result, not an error.
  EXPECT_TRUE(cb.distance_adc_batch(table, B{}, 0)->empty());
  EXPECT_TRUE(cb.encode_batch(V{}, 4)->empty());
}

TEST(PqCodebookFormat, RoundTripAndRefusals) {
  auto cb = *PqCodebook::train(random_vectors(50, 6, 5), 6, 3, 4, 3);
  B bytes = serialize_pq_codebook(cb);
  // A 16-byte header, then 4-byte floats for m 3 * ksub 4 * dsub 2: 16 + 96 = 112 bytes.
  ASSERT_EQ(bytes.size(), 16u + 4 * 3 * 4 * 2);
  B longer = bytes;
  longer.push_back(9);  // bytes after the centroids are ignored
  auto back = deserialize_pq_codebook(longer);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(serialize_pq_codebook(*back), bytes);

  // Builds a header without centroids, with the four fields in stored order: m, ksub, dsub, dim.
  auto header = [](uint32_t m, uint32_t ksub, uint32_t dsub, uint32_t dim) {
    B h(16);
    store_u32(h.data(), m);
    store_u32(h.data() + 4, ksub);
    store_u32(h.data() + 8, dsub);
    store_u32(h.data() + 12, dim);
    return h;
  };
  struct Case {
    B bytes;
    const char* message;
  };
  // A valid header alone still lacks 4 * 2 * 4 * 3 = 96 bytes of centroids. The zero cases keep
  // dim equal to m * dsub, so the zero check itself must catch them. In the last case 65536 *
  // 65536 is 2^32, which wraps to 0 in 32 bits and would then match dim 0.
  const Case cases[] = {
      {B(15), "PQ codebook data too short"},
      {header(2, 4, 3, 6), "PQ codebook data too short: expected 112 bytes, got 16"},
      {header(0, 4, 3, 0), "PQ codebook header invalid: m, ksub and dsub must be > 0"},
      {header(2, 0, 3, 6), "PQ codebook header invalid: m, ksub and dsub must be > 0"},
      {header(2, 4, 0, 0), "PQ codebook header invalid: m, ksub and dsub must be > 0"},
      {header(2, 4, 3, 7), "PQ codebook header invalid: dim 7 != m 2 * dsub 3"},
      {header(2, 300, 3, 6), "PQ codebook header invalid: ksub 300 above 256"},
      // A product that would wrap 32 bits is refused, not taken modulo.
      {header(65536, 4, 65536, 0),
       "PQ codebook header invalid: dim 0 != m 65536 * dsub 65536"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_pq_codebook(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace pq_codebook_test
}  // namespace
}  // namespace tavrin::embedding

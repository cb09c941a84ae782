/*
 * Turns a query into a table of squared distances from each sub-vector to its centroids, then
 * estimates a coded slot's distance by summing the one table entry each of its code bytes selects.
 * The table must be built before any slots are scored, and both halves must agree on its layout:
 * one row of ksub floats per subspace. Each half has an AVX2 and a portable path, chosen at run
 * time, and the paths add in the same order because float addition is not associative. The only
 * state kept between calls is the cached processor check.
 */
#include "vector/search/pq_batch.h"

#include <immintrin.h>

#include <algorithm>

#include "vector/distance.h"

namespace tavrin::vector {
namespace {

void adc_distances_portable(const float* table, uint32_t ksub,
                            const uint8_t* codes, uint32_t m,
                            const uint32_t* slots, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    // The product is widened first, since a slot times m can pass 32 bits in a large section.
    const uint8_t* code = codes + uint64_t{slots[i]} * m;
    float sum = 0.0f;
    for (uint32_t j = 0; j < m; ++j) sum += table[size_t{j} * ksub + code[j]];
    out[i] = sum;
  }
}

// Eight slots per round; a last partial round repeats its first slot in
// the spare lanes and drops their sums. Subspaces in blocks of four (one
// 32-bit gather brings four code bytes per lane); the m % 4 last ones are
// added per lane after the block sums, keeping the order.
__attribute__((target("avx2"))) void adc_distances_avx2(
    const float* table, uint32_t ksub, const uint8_t* codes, uint32_t m,
    const uint32_t* slots, size_t count, float* out) {
  // Rounds m down to a multiple of four: m = 10 gives 8, leaving subspaces 8 and 9 to the scalar
  // tail.
  const uint32_t whole = m & ~3u;
  const __m256i row_bytes = _mm256_set1_epi32(static_cast<int>(m));
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  alignas(32) uint32_t padded[8];
  alignas(32) float lanes[8];
  for (size_t i = 0; i < count; i += 8) {
    const size_t here = std::min<size_t>(8, count - i);
    const uint32_t* ids = slots + i;
    if (here < 8) {
      // Repeating a slot of this round keeps the spare lanes' gathers inside the code section;
      // with 3 slots left, lanes 3 to 7 all reread the first.
      for (size_t l = 0; l < 8; ++l) padded[l] = ids[l < here ? l : 0];
      ids = padded;
    }
    // This keeps the low 32 bits of each product, and the gather reads them as signed, so the
    // caller must already have bounded rows * m.
    const __m256i offsets = _mm256_mullo_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids)), row_bytes);
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t j = 0; j < whole; j += 4) {
      // Scale 1 makes the offsets plain bytes. On little-endian x86 the code of subspace j lands
      // in the low byte and that of j + 3 in the top one.
      const __m256i four = _mm256_i32gather_epi32(
          reinterpret_cast<const int*>(codes + j), offsets, 1);
      const float* t = table + size_t{j} * ksub;
      acc = _mm256_add_ps(
          acc, _mm256_i32gather_ps(t, _mm256_and_si256(four, low_byte), 4));
      acc = _mm256_add_ps(
          acc, _mm256_i32gather_ps(
                   t + ksub,
                   _mm256_and_si256(_mm256_srli_epi32(four, 8), low_byte), 4));
      acc = _mm256_add_ps(
          acc, _mm256_i32gather_ps(
                   t + 2 * size_t{ksub},
                   _mm256_and_si256(_mm256_srli_epi32(four, 16), low_byte), 4));
      // The shift by 24 fills with zeros, so the top byte needs no mask.
      acc = _mm256_add_ps(
          acc, _mm256_i32gather_ps(t + 3 * size_t{ksub},
                                   _mm256_srli_epi32(four, 24), 4));
    }
    _mm256_store_ps(lanes, acc);
    for (size_t l = 0; l < here; ++l) {
      float sum = lanes[l];
      const uint8_t* code = codes + uint64_t{ids[l]} * m;
      for (uint32_t j = whole; j < m; ++j)
        sum += table[size_t{j} * ksub + code[j]];
      out[i + l] = sum;
    }
  }
}

// Eight centroids per register; the products and sums are separate
// instructions (never fused), as in the portable loop.
__attribute__((target("avx2"))) void query_table_avx2(
    const PqShape& s, const float* transposed, const float* query,
    float* table) {
  const uint64_t ksub = s.ksub, dsub = s.dsub;
  // Centroids past the last full group of eight go through the scalar loop: ksub = 20 gives 16 in
  // registers and 4 singly.
  const uint64_t whole = ksub & ~uint64_t{7};
  for (uint64_t i = 0; i < s.m; ++i) {
    float* row = table + i * ksub;
    const float* sub = query + i * dsub;
    // Component d of all ksub centroids lies contiguously at d * ksub, which lets one load fetch
    // eight centroids.
    const float* columns = transposed + i * dsub * ksub;
    for (uint64_t k = 0; k < whole; k += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (uint64_t d = 0; d < dsub; ++d) {
        const __m256 diff = _mm256_sub_ps(
            _mm256_set1_ps(sub[d]), _mm256_loadu_ps(columns + d * ksub + k));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
      }
      _mm256_storeu_ps(row + k, acc);
    }
    for (uint64_t k = whole; k < ksub; ++k) {
      float acc = 0.0f;
      for (uint64_t d = 0; d < dsub; ++d) {
        const float diff = sub[d] - columns[d * ksub + k];
        acc += diff * diff;
      }
      row[k] = acc;
    }
  }
}

}  // namespace

void query_table_with(PqBatchKernel kernel, const PqShape& shape,
                      std::span<const float> transposed, const float* query,
                      float* table) {
  if (kernel == PqBatchKernel::kAvx2)
    query_table_avx2(shape, transposed.data(), query, table);
  else
    adc_table_into(shape, transposed, query, table);
}

void query_table(const PqShape& shape, std::span<const float> transposed,
                 const float* query, float* table) {
  static const bool avx2 = l2_kernel_supported(L2Kernel::kAvx2Fma);
  query_table_with(avx2 ? PqBatchKernel::kAvx2 : PqBatchKernel::kPortable,
                   shape, transposed, query, table);
}

PqBatchKernel pq_batch_kernel(uint64_t rows, uint64_t m) {
  static const bool avx2 = l2_kernel_supported(L2Kernel::kAvx2Fma);
  // Testing m first avoids dividing by zero, and dividing instead of multiplying avoids overflow.
  // With m = 16 the limit is 134217728 rows, whose last byte is at offset 2^31 - 1.
  if (avx2 && m != 0 && rows <= (uint64_t{1} << 31) / m)
    return PqBatchKernel::kAvx2;
  return PqBatchKernel::kPortable;
}

void adc_distances_with(PqBatchKernel kernel, const float* table,
                        uint32_t ksub, const uint8_t* codes, uint32_t m,
                        const uint32_t* slots, size_t count, float* out) {
  // The kernel is taken as given, with no check here of the processor or the section size.
  if (kernel == PqBatchKernel::kAvx2)
    adc_distances_avx2(table, ksub, codes, m, slots, count, out);
  else
    adc_distances_portable(table, ksub, codes, m, slots, count, out);
}

void adc_distances(const float* table, uint32_t ksub, const uint8_t* codes,
                   uint64_t rows, uint32_t m, const uint32_t* slots,
                   size_t count, float* out) {
  adc_distances_with(pq_batch_kernel(rows, m), table, ksub, codes, m, slots,
                     count, out);
}

}  // namespace tavrin::vector

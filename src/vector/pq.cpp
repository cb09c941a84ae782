#include "vector/pq.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/thread_pool.h"
#include "vector/distance.h"

namespace tavrin::vector {
namespace {

using enum VectorErrorTraits::Kind;

DiskAnnError invalid(std::string text) {
  return DiskAnnError(kPqConfigInvalid, text);
}

DiskAnnError out_of_memory(const Status& status) {
  return DiskAnnError::io(kIo, status);
}

// The centroids of one subspace laid out dimension by dimension: component
// d of centroid k at [d * ksub + k], so that the distances from one
// sub-vector to all centroids run across the centroids in SIMD lanes.
void transpose_subspace(const float* centroids, uint64_t ksub, uint64_t dsub,
                        float* out) {
  for (uint64_t k = 0; k < ksub; ++k)
    for (uint64_t d = 0; d < dsub; ++d) out[d * ksub + k] = centroids[k * dsub + d];
}

// The portable nearest_centroid: strictly smaller wins, so the first of
// equals wins and NaN never does. Each squared distance is summed in
// component order from 0, as the portable distance loop sums it.
// `distances` holds ksub floats.
uint32_t nearest_centroid_portable(const float* x, const float* transposed,
                                   uint32_t ksub, uint32_t dsub,
                                   float* distances) {
  std::fill(distances, distances + ksub, 0.0f);
  for (uint32_t d = 0; d < dsub; ++d) {
    const float component = x[d];
    const float* column = transposed + size_t{d} * ksub;
    for (uint32_t k = 0; k < ksub; ++k) {
      const float diff = component - column[k];
      distances[k] += diff * diff;
    }
  }
  float best = std::numeric_limits<float>::infinity();
  uint32_t best_index = 0;
  for (uint32_t k = 0; k < ksub; ++k) {
    if (distances[k] < best) {
      best = distances[k];
      best_index = k;
    }
  }
  return best_index;
}

// The scalar tail of the wide kernels: centroids from `first` on, each
// summed like the portable loop, against the best of the wide part.
inline uint32_t finish_nearest(const float* x, const float* transposed,
                               uint32_t ksub, uint32_t dsub, uint32_t first,
                               float best, uint32_t best_index) {
  for (uint32_t k = first; k < ksub; ++k) {
    float sum = 0.0f;
    for (uint32_t d = 0; d < dsub; ++d) {
      const float diff = x[d] - transposed[size_t{d} * ksub + k];
      sum += diff * diff;
    }
    if (sum < best) {
      best = sum;
      best_index = k;
    }
  }
  return best_index;
}

// The lanes' bests merged: the least distance, and among lanes holding it
// the lowest centroid index (each lane kept the first of its equals).
// +inf with index 0 when no lane found a number below +inf.
template <int kLanes>
inline void merge_lanes(const float* best, const uint32_t* index,
                        float& out_best, uint32_t& out_index) {
  out_best = std::numeric_limits<float>::infinity();
  out_index = 0;
  bool found = false;
  for (int l = 0; l < kLanes; ++l) {
    if (!(best[l] < std::numeric_limits<float>::infinity())) continue;
    if (!found || best[l] < out_best ||
        (best[l] == out_best && index[l] < out_index)) {
      out_best = best[l];
      out_index = index[l];
      found = true;
    }
  }
}

// One register of centroid distances against the lanes' bests so far: a
// strictly smaller distance takes the lane, with its centroid index.
__attribute__((target("avx512f"))) inline void keep_least(
    __m512 acc, __m512& best, __m512i& best_index, __m512i& index,
    __m512i step) {
  const __mmask16 less = _mm512_cmp_ps_mask(acc, best, _CMP_LT_OQ);
  best = _mm512_mask_mov_ps(best, less, acc);
  best_index = _mm512_mask_mov_epi32(best_index, less, index);
  index = _mm512_add_epi32(index, step);
}

__attribute__((target("avx2"))) inline void keep_least(
    __m256 acc, __m256& best, __m256i& best_index, __m256i& index,
    __m256i step) {
  const __m256 less = _mm256_cmp_ps(acc, best, _CMP_LT_OQ);
  best = _mm256_blendv_ps(best, acc, less);
  best_index = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(best_index), _mm256_castsi256_ps(index), less));
  index = _mm256_add_epi32(index, step);
}

// `kRegs` registers of sixteen centroids from centroid k on against the
// lanes' bests, distances kept in registers across the components; products
// and sums are separate instructions (never fused), so every distance is
// bit for bit the portable one, and the lane-wise strict minimum keeps the
// portable loop's choice. Several registers are summed together: their sums
// are independent chains, so they overlap instead of each waiting on its
// own additions, and each component is broadcast once for all of them.
// Their minima are then taken in centroid order, as one register at a time
// would take them.
template <int kRegs>
__attribute__((target("avx512f"))) inline void nearest_in_block(
    const float* x, const float* transposed, uint32_t ksub, uint32_t dsub,
    uint32_t k, __m512& best, __m512i& best_index, __m512i& index,
    __m512i step) {
  __m512 acc[kRegs];
  for (int g = 0; g < kRegs; ++g) acc[g] = _mm512_setzero_ps();
  for (uint32_t d = 0; d < dsub; ++d) {
    const __m512 component = _mm512_set1_ps(x[d]);
    const float* column = transposed + size_t{d} * ksub + k;
    for (int g = 0; g < kRegs; ++g) {
      const __m512 diff =
          _mm512_sub_ps(component, _mm512_loadu_ps(column + 16 * g));
      acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(diff, diff));
    }
  }
  for (int g = 0; g < kRegs; ++g)
    keep_least(acc[g], best, best_index, index, step);
}

// The same with eight centroids per register.
template <int kRegs>
__attribute__((target("avx2"))) inline void nearest_in_block(
    const float* x, const float* transposed, uint32_t ksub, uint32_t dsub,
    uint32_t k, __m256& best, __m256i& best_index, __m256i& index,
    __m256i step) {
  __m256 acc[kRegs];
  for (int g = 0; g < kRegs; ++g) acc[g] = _mm256_setzero_ps();
  for (uint32_t d = 0; d < dsub; ++d) {
    const __m256 component = _mm256_set1_ps(x[d]);
    const float* column = transposed + size_t{d} * ksub + k;
    for (int g = 0; g < kRegs; ++g) {
      const __m256 diff =
          _mm256_sub_ps(component, _mm256_loadu_ps(column + 8 * g));
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(diff, diff));
    }
  }
  for (int g = 0; g < kRegs; ++g)
    keep_least(acc[g], best, best_index, index, step);
}

// Sixteen centroids per register, four registers at a time, then one at a
// time, then the scalar tail.
__attribute__((target("avx512f"))) uint32_t nearest_centroid_avx512(
    const float* x, const float* transposed, uint32_t ksub, uint32_t dsub,
    float*) {
  const uint32_t whole = ksub & ~15u;
  const uint32_t grouped = ksub & ~63u;
  __m512 best = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512i best_index = _mm512_setzero_si512();
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                    13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  uint32_t k = 0;
  for (; k < grouped; k += 64)
    nearest_in_block<4>(x, transposed, ksub, dsub, k, best, best_index, index,
                        step);
  for (; k < whole; k += 16)
    nearest_in_block<1>(x, transposed, ksub, dsub, k, best, best_index, index,
                        step);
  // The lanes merged as merge_lanes merges them, in registers: no lane
  // holds NaN (a strict minimum from +inf never takes one), so the least
  // distance is the least lane, and the lowest index among the lanes that
  // hold it wins.
  const float b = _mm512_reduce_min_ps(best);
  uint32_t i = 0;
  if (b < std::numeric_limits<float>::infinity()) {
    const __mmask16 least =
        _mm512_cmp_ps_mask(best, _mm512_set1_ps(b), _CMP_EQ_OQ);
    i = _mm512_mask_reduce_min_epu32(least, best_index);
  }
  return finish_nearest(x, transposed, ksub, dsub, whole, b, i);
}

// The same with eight centroids per register.
__attribute__((target("avx2"))) uint32_t nearest_centroid_avx2(
    const float* x, const float* transposed, uint32_t ksub, uint32_t dsub,
    float*) {
  const uint32_t whole = ksub & ~7u;
  const uint32_t grouped = ksub & ~31u;
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i best_index = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i step = _mm256_set1_epi32(8);
  uint32_t k = 0;
  for (; k < grouped; k += 32)
    nearest_in_block<4>(x, transposed, ksub, dsub, k, best, best_index, index,
                        step);
  for (; k < whole; k += 8)
    nearest_in_block<1>(x, transposed, ksub, dsub, k, best, best_index, index,
                        step);
  alignas(32) float lanes[8];
  alignas(32) uint32_t indexes[8];
  _mm256_store_ps(lanes, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(indexes), best_index);
  float b;
  uint32_t i;
  merge_lanes<8>(lanes, indexes, b, i);
  return finish_nearest(x, transposed, ksub, dsub, whole, b, i);
}

using NearestFn = uint32_t (*)(const float*, const float*, uint32_t, uint32_t,
                               float*);

NearestFn nearest_fn(L2Kernel kernel) {
  switch (kernel) {
    case L2Kernel::kAvx512f:
      return nearest_centroid_avx512;
    case L2Kernel::kAvx2Fma:
      return nearest_centroid_avx2;
    case L2Kernel::kPortable:
      break;
  }
  return nearest_centroid_portable;
}

// Index of the centroid nearest `x` (dsub floats) over a transposed
// subspace, by the widest kernel this processor runs; the same answer as
// the portable loop.
uint32_t nearest_centroid(const float* x, const float* transposed,
                          uint64_t ksub, uint64_t dsub, float* distances) {
  static const NearestFn fn = nearest_fn(active_l2_kernel());
  return fn(x, transposed, static_cast<uint32_t>(ksub),
            static_cast<uint32_t>(dsub), distances);
}

void encode_with(const PqShape& s, const std::vector<float>& transposed,
                 const float* vector, uint8_t* out, float* distances) {
  for (uint64_t i = 0; i < s.m; ++i)
    out[i] = static_cast<uint8_t>(
        nearest_centroid(vector + i * s.dsub,
                         transposed.data() + i * s.ksub * s.dsub, s.ksub,
                         s.dsub, distances));
}

// One worker's buffers for training a subspace.
struct SubspaceBuffers {
  CheckedBuffer<float> x;              // rows x dsub: the subspace's rows
  CheckedBuffer<uint32_t> assignment;  // each row's centroid
  std::vector<float> sums;             // ksub x dsub
  std::vector<uint32_t> counts;        // ksub
  std::vector<float> transposed;       // ksub x dsub, component-major
};

// k-means of subspace j into `centroids` (ksub x dsub): initial rows
// (k * step) % rows, then `iterations` rounds of assignment (ties to the
// lower centroid) and update (an empty cluster keeps its centroid).
void train_subspace(std::span<const float> training, const PqShape& shape,
                    uint64_t rows, uint64_t j, uint64_t iterations,
                    SubspaceBuffers& b, float* centroids) {
  const uint64_t dim = shape.dim, ksub = shape.ksub, dsub = shape.dsub;
  float* xs = b.x.data();
  for (uint64_t r = 0; r < rows; ++r)
    std::memcpy(xs + r * dsub, training.data() + r * dim + j * dsub,
                dsub * sizeof(float));
  const uint64_t step = std::max<uint64_t>(1, rows / ksub);
  for (uint64_t k = 0; k < ksub; ++k)
    std::memcpy(centroids + k * dsub, xs + ((k * step) % rows) * dsub,
                dsub * sizeof(float));

  for (uint64_t it = 0; it < iterations; ++it) {
    // Each row's nearest centroid on its own, so on the pool; the sums
    // below stay in row order.
    transpose_subspace(centroids, ksub, dsub, b.transposed.data());
    uint32_t* assigned = b.assignment.data();
    const float* transposed = b.transposed.data();
    parallel_for(0, rows, 4096, [&](size_t begin, size_t end) {
      std::vector<float> distances(ksub);
      for (size_t r = begin; r < end; ++r)
        assigned[r] = nearest_centroid(xs + r * dsub, transposed, ksub, dsub,
                                       distances.data());
    });
    std::fill(b.sums.begin(), b.sums.end(), 0.0f);
    std::fill(b.counts.begin(), b.counts.end(), 0u);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint32_t c = assigned[r];
      float* sum = b.sums.data() + c * dsub;
      const float* row = xs + r * dsub;
      for (uint64_t d = 0; d < dsub; ++d) sum[d] += row[d];
      ++b.counts[c];
    }
    for (uint64_t k = 0; k < ksub; ++k) {
      if (b.counts[k] == 0) continue;  // an empty cluster keeps its centroid
      const float count = static_cast<float>(b.counts[k]);
      for (uint64_t d = 0; d < dsub; ++d)
        centroids[k * dsub + d] = b.sums[k * dsub + d] / count;
    }
  }
}

}  // namespace

std::optional<PqConfigError> PqConfig::check_code_width() const {
  uint64_t ceiling;
  if (bits_per_code == 8) {
    ceiling = 256;
  } else if (bits_per_code == 4) {
    ceiling = 16;
  } else {
    return PqConfigError(kBadBitsPerCode, bits_per_code);
  }
  if (ksub > ceiling)
    return PqConfigError(kKsubOverCeiling, ksub, ceiling, bits_per_code);
  return std::nullopt;
}

Result<PqShape> PqConfig::validate_shape(uint64_t dim, uint64_t m,
                                         uint64_t ksub) {
  if (dim == 0 || m == 0 || ksub == 0)
    return Status::invalid_argument("dim, m, ksub must all be > 0");
  if (dim % m != 0)
    return Status::invalid_argument("dim (" + std::to_string(dim) +
                                    ") must be divisible by m (" +
                                    std::to_string(m) + ")");
  if (ksub > 256)
    return Status::invalid_argument("ksub (" + std::to_string(ksub) +
                                    ") must be <= 256 so codes fit in u8");
  return PqShape{dim, m, ksub, dim / m};
}

Result<CheckedBuffer<float>, DiskAnnError> select_training_rows(
    const VectorSource& source, const PqConfig& config) {
  const uint64_t n = source.count();
  const uint64_t dim = source.dim();
  const uint64_t s =
      config.training_sample == 0 ? n : std::min(n, config.training_sample);
  if (s < config.ksub) return DiskAnnError(kSampleTooSmall, s, config.ksub);
  const uint64_t stride = std::max<uint64_t>(1, n / s);
  // s <= n and the source holds n * dim floats, so s * dim cannot overflow.
  auto buffer = CheckedBuffer<float>::zeroed(s * dim);
  if (!buffer) return out_of_memory(buffer.error());
  float* out = buffer->data();
  for (uint64_t t = 0; t < s; ++t)
    std::memcpy(out + t * dim, source.vector(t * stride), dim * sizeof(float));
  return std::move(buffer).value();
}

Result<DiskAnnCodebook, DiskAnnError> train_codebook(
    std::span<const float> training, const PqShape& shape,
    uint64_t iterations) {
  const uint64_t dim = shape.dim, m = shape.m, ksub = shape.ksub,
                 dsub = shape.dsub;
  if (training.size() % dim != 0)
    return invalid("vectors length (" + std::to_string(training.size()) +
                   ") must be a multiple of dim (" + std::to_string(dim) + ")");
  const uint64_t rows = training.size() / dim;
  if (rows < ksub)
    return invalid("need at least ksub (" + std::to_string(ksub) +
                   ") training vectors, got " + std::to_string(rows));

  DiskAnnCodebook codebook{shape, std::vector<float>(m * ksub * dsub, 0.0f)};
  // Subspaces are independent: each worker trains whole subspaces with
  // buffers of its own, allocated here so that a refusal is an error. Within
  // a subspace every step runs in a fixed order (the rows' assignments may
  // spread further over the pool), so the codebook is that of one thread.
  const uint64_t workers = std::min<uint64_t>(m, pool_concurrency());
  const uint64_t per_worker = (m + workers - 1) / workers;
  std::vector<SubspaceBuffers> buffers;
  buffers.reserve(workers);
  for (uint64_t w = 0; w < workers; ++w) {
    auto x = CheckedBuffer<float>::zeroed(rows * dsub);
    if (!x) return out_of_memory(x.error());
    auto assignment = CheckedBuffer<uint32_t>::zeroed(rows);
    if (!assignment) return out_of_memory(assignment.error());
    buffers.push_back({std::move(x).value(), std::move(assignment).value(),
                       std::vector<float>(ksub * dsub),
                       std::vector<uint32_t>(ksub),
                       std::vector<float>(ksub * dsub)});
  }
  parallel_chunks(m, per_worker, [&](size_t w, size_t first, size_t last) {
    for (size_t j = first; j < last; ++j)
      train_subspace(training, shape, rows, j, iterations, buffers[w],
                     codebook.centroids.data() + j * ksub * dsub);
  });
  return codebook;
}

Result<DiskAnnCodebook, DiskAnnError> train_pq(const VectorSource& source,
                                               const PqConfig& config) {
  if (auto width = config.check_code_width())
    return invalid("PqConfig validation: " + width->message());
  auto shape = PqConfig::validate_shape(source.dim(), config.m, config.ksub);
  if (!shape) return invalid(shape.error().message());
  auto training = select_training_rows(source, config);
  if (!training) return std::move(training).error();
  return train_codebook(training->span(), *shape, config.iterations);
}

void encode_vector(const DiskAnnCodebook& codebook, const float* vector,
                   uint8_t* out) {
  std::vector<float> distances(codebook.shape.ksub);
  encode_with(codebook.shape, transpose_codebook(codebook), vector, out,
              distances.data());
}

Result<CheckedBuffer<uint8_t>, DiskAnnError> encode_all(
    const DiskAnnCodebook& codebook, const VectorSource& source) {
  const uint64_t n = source.count();
  const uint64_t m = codebook.shape.m;
  // n * m <= n * dim, which the source already holds.
  auto codes = CheckedBuffer<uint8_t>::zeroed(n * m);
  if (!codes) return out_of_memory(codes.error());
  uint8_t* out = codes->data();
  const std::vector<float> transposed = transpose_codebook(codebook);
  parallel_for(0, n, 256, [&](size_t begin, size_t end) {
    std::vector<float> distances(codebook.shape.ksub);
    for (size_t i = begin; i < end; ++i)
      encode_with(codebook.shape, transposed, source.vector(i), out + i * m,
                  distances.data());
  });
  return std::move(codes).value();
}

uint32_t nearest_centroid_with(L2Kernel kernel, const float* x,
                               const float* transposed, uint64_t ksub,
                               uint64_t dsub) {
  std::vector<float> distances(ksub);
  return nearest_fn(kernel)(x, transposed, static_cast<uint32_t>(ksub),
                            static_cast<uint32_t>(dsub), distances.data());
}

std::vector<float> transpose_codebook(const DiskAnnCodebook& codebook) {
  const PqShape& s = codebook.shape;
  std::vector<float> out(s.m * s.ksub * s.dsub);
  for (uint64_t i = 0; i < s.m; ++i)
    transpose_subspace(codebook.centroid(i, 0), s.ksub, s.dsub,
                       out.data() + i * s.ksub * s.dsub);
  return out;
}

std::vector<float> adc_table(const DiskAnnCodebook& codebook,
                             const float* query) {
  return adc_table(codebook.shape, transpose_codebook(codebook), query);
}

std::vector<float> adc_table(const PqShape& s,
                             std::span<const float> transposed,
                             const float* query) {
  std::vector<float> table(s.m * s.ksub);
  adc_table_into(s, transposed, query, table.data());
  return table;
}

void adc_table_into(const PqShape& s, std::span<const float> transposed,
                    const float* query, float* table) {
  std::fill(table, table + s.m * s.ksub, 0.0f);
  for (uint64_t i = 0; i < s.m; ++i) {
    float* row = table + i * s.ksub;
    for (uint64_t d = 0; d < s.dsub; ++d) {
      const float component = query[i * s.dsub + d];
      const float* column = transposed.data() + (i * s.dsub + d) * s.ksub;
      for (uint64_t k = 0; k < s.ksub; ++k) {
        const float diff = component - column[k];
        row[k] += diff * diff;
      }
    }
  }
}

}  // namespace tavrin::vector

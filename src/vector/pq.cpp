#include "vector/pq.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/thread_pool.h"
#include "vector/distance.h"

namespace tavrin::vector {
namespace {

DiskAnnError invalid(std::string text) {
  return errors::PqConfigInvalid{std::move(text)};
}

DiskAnnError out_of_memory(const Status& status) {
  return errors::BuildIo{IoError::from(status)};
}

// The centroids of one subspace laid out dimension by dimension: component
// d of centroid k at [d * ksub + k], so that the distances from one
// sub-vector to all centroids run across the centroids in SIMD lanes.
void transpose_subspace(const float* centroids, uint64_t ksub, uint64_t dsub,
                        float* out) {
  for (uint64_t k = 0; k < ksub; ++k)
    for (uint64_t d = 0; d < dsub; ++d) out[d * ksub + k] = centroids[k * dsub + d];
}

// Index of the centroid nearest `x` (dsub floats), over a transposed
// subspace: strictly smaller wins, so the first of equals wins and NaN never
// does. Each squared distance is summed in component order from 0, as the
// portable distance loop sums it. `distances` holds ksub floats.
uint64_t nearest_centroid(const float* x, const float* transposed,
                          uint64_t ksub, uint64_t dsub, float* distances) {
  std::fill(distances, distances + ksub, 0.0f);
  for (uint64_t d = 0; d < dsub; ++d) {
    const float component = x[d];
    const float* column = transposed + d * ksub;
    for (uint64_t k = 0; k < ksub; ++k) {
      const float diff = component - column[k];
      distances[k] += diff * diff;
    }
  }
  float best = std::numeric_limits<float>::infinity();
  uint64_t best_index = 0;
  for (uint64_t k = 0; k < ksub; ++k) {
    if (distances[k] < best) {
      best = distances[k];
      best_index = k;
    }
  }
  return best_index;
}

void encode_with(const PqShape& s, const std::vector<float>& transposed,
                 const float* vector, uint8_t* out, float* distances) {
  for (uint64_t i = 0; i < s.m; ++i)
    out[i] = static_cast<uint8_t>(
        nearest_centroid(vector + i * s.dsub,
                         transposed.data() + i * s.ksub * s.dsub, s.ksub,
                         s.dsub, distances));
}

}  // namespace

std::optional<PqConfigError> PqConfig::check_code_width() const {
  uint64_t ceiling;
  if (bits_per_code == 8) {
    ceiling = 256;
  } else if (bits_per_code == 4) {
    ceiling = 16;
  } else {
    return PqConfigError(errors::BadBitsPerCode{bits_per_code});
  }
  if (ksub > ceiling)
    return PqConfigError(errors::KsubOverCeiling{ksub, ceiling, bits_per_code});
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
  if (s < config.ksub) return DiskAnnError(errors::SampleTooSmall{s, config.ksub});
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
  auto x = CheckedBuffer<float>::zeroed(rows * dsub);
  if (!x) return out_of_memory(x.error());
  auto assignment = CheckedBuffer<uint32_t>::zeroed(rows);
  if (!assignment) return out_of_memory(assignment.error());
  std::vector<float> sums(ksub * dsub);
  std::vector<uint32_t> counts(ksub);
  std::vector<float> transposed(ksub * dsub);

  for (uint64_t j = 0; j < m; ++j) {
    float* xs = x->data();
    for (uint64_t r = 0; r < rows; ++r)
      std::memcpy(xs + r * dsub, training.data() + r * dim + j * dsub,
                  dsub * sizeof(float));

    float* centroids = codebook.centroids.data() + j * ksub * dsub;
    const uint64_t step = std::max<uint64_t>(1, rows / ksub);
    for (uint64_t k = 0; k < ksub; ++k)
      std::memcpy(centroids + k * dsub, xs + ((k * step) % rows) * dsub,
                  dsub * sizeof(float));

    for (uint64_t it = 0; it < iterations; ++it) {
      // Each row's nearest centroid on its own, so on the pool; the sums
      // below stay in row order, and the result is that of one thread.
      transpose_subspace(centroids, ksub, dsub, transposed.data());
      uint32_t* assigned = assignment->data();
      parallel_for(0, rows, 1024, [&](size_t begin, size_t end) {
        std::vector<float> distances(ksub);
        for (size_t r = begin; r < end; ++r)
          assigned[r] = static_cast<uint32_t>(nearest_centroid(
              xs + r * dsub, transposed.data(), ksub, dsub, distances.data()));
      });
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0u);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint32_t c = (*assignment)[r];
        float* sum = sums.data() + c * dsub;
        const float* row = xs + r * dsub;
        for (uint64_t d = 0; d < dsub; ++d) sum[d] += row[d];
        ++counts[c];
      }
      for (uint64_t k = 0; k < ksub; ++k) {
        if (counts[k] == 0) continue;  // an empty cluster keeps its centroid
        const float count = static_cast<float>(counts[k]);
        for (uint64_t d = 0; d < dsub; ++d)
          centroids[k * dsub + d] = sums[k * dsub + d] / count;
      }
    }
  }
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

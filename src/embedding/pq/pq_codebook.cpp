/*
 * Trains product-quantisation codebooks, encodes and decodes vectors with them, and estimates
 * distances from look-up tables. train checks its arguments and lets train_subspace fill one slice
 * of the centroid array per subspace. Encoding and adc_table share subspace_distances, so for
 * finite input the code byte chosen for a vector is the lowest entry in the matching row of its
 * own table. For searching, adc_table is called once per query and its result goes to distance_adc
 * or distance_adc_batch. Length and code byte checks come before any indexing, because the inner
 * loops test nothing.
 */
#include "embedding/pq/pq_codebook.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/ordered_parallel.h"
#include "common/thread_pool.h"
#include "embedding/pq/pq_kmeans.h"

#pragma STDC FP_CONTRACT OFF

namespace tavrin::embedding {
namespace {

std::string str(uint64_t v) { return std::to_string(v); }

// `got` is 64 bits wide so that it takes both a span length and a 32-bit dim.
Status dimension_mismatch(const char* what, uint64_t got, uint32_t dim) {
  return Status::invalid_argument(std::string(what) + " dimension " + str(got) +
                                  " doesn't match codebook dimension " +
                                  str(dim));
}

// The squared distance, in 64-bit floats and component order, of `x` to
// each of the ksub centroids of one subspace; calls out(j, distance).
template <class Out>
void subspace_distances(const double* x, const float* centroids,
                        uint32_t ksub, uint32_t dsub, Out out) {
  for (uint32_t j = 0; j < ksub; ++j) {
    // Widening j first keeps the offset from being computed in 32 bits.
    const float* c = centroids + size_t{j} * dsub;
    double s = 0.0;
    for (uint32_t d = 0; d < dsub; ++d) {
      const double diff = x[d] - static_cast<double>(c[d]);
      s += diff * diff;
    }
    out(j, s);
  }
}

}  // namespace

// Checks nothing itself, so the parameters and the centroid count must already agree; the other
// methods index by them without a further test.
PqCodebook::PqCodebook(PqParams params, std::vector<float> centroids)
    : params_(params), centroids_(std::move(centroids)) {}

Result<PqCodebook> PqCodebook::train(std::span<const double> vectors,
                                     uint32_t dim, uint32_t m, uint32_t ksub,
                                     uint32_t iterations) {
  // The zero checks come first because the later ones divide by m and dim.
  if (dim == 0 || m == 0 || ksub == 0)
    return Status::invalid_argument("dim, m, and ksub must be > 0");
  if (ksub > kPqMaxKsub)
    return Status::invalid_argument("ksub (" + str(ksub) +
                                    ") must be at most 256: codes are one byte");
  if (dim % m != 0)
    return Status::invalid_argument("dim (" + str(dim) +
                                    ") must be divisible by m (" + str(m) + ")");
  if (vectors.size() % dim != 0)
    return Status::invalid_argument("vectors length (" + str(vectors.size()) +
                                    ") must be divisible by dim (" + str(dim) +
                                    ")");
  const size_t n = vectors.size() / dim;
  // With at least ksub vectors, the starting centroids can all be taken from different training
  // vectors. It also rules out an empty training set, as ksub is at least 1 here.
  if (n < ksub)
    return Status::invalid_argument("Need at least ksub (" + str(ksub) +
                                    ") training vectors, got " + str(n));
  // Field order is m, ksub, dsub, dim. With dim 128, m 8 and ksub 256, dsub is 16 and the codebook
  // holds 8 * 256 * 16 = 32768 floats.
  const PqParams params{m, ksub, dim / m, dim};
  std::vector<float> centroids(size_t{m} * ksub * params.dsub);
  // One task per subspace; each writes its own slice.
  parallel_for(0, m, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      // In that example subspace 2 writes from float 2 * 256 * 16 = 8192 on, and no two slices
      // overlap, so the tasks need no lock.
      train_subspace(vectors, params, static_cast<uint32_t>(s), iterations,
                     centroids.data() + s * ksub * params.dsub);
    }
  });
  return PqCodebook(params, std::move(centroids));
}

// Picks the nearest centroid for each subspace. Trusts its callers for the sizes: `vector` must
// have dim values and `code` room for m bytes.
void PqCodebook::encode_into(const double* vector, uint8_t* code) const {
  const uint32_t m = params_.m, ksub = params_.ksub, dsub = params_.dsub;
  for (uint32_t s = 0; s < m; ++s) {
    double best = std::numeric_limits<double>::infinity();
    uint32_t best_index = 0;
    subspace_distances(vector + size_t{s} * dsub,
                       centroids_.data() + size_t{s} * ksub * dsub, ksub, dsub,
                       [&](uint32_t j, double d) {
                         // The strict comparison keeps the lowest index on a tie. A NaN distance
                         // never compares below `best`, so a subspace whose distances are all NaN
                         // gets code 0.
                         if (d < best) {
                           best = d;
                           best_index = j;
                         }
                       });
    // The narrowing loses nothing: ksub is at most 256, so the index is at most 255.
    code[s] = static_cast<uint8_t>(best_index);
  }
}

Result<std::vector<uint8_t>> PqCodebook::encode(
    std::span<const double> vector) const {
  if (vector.size() != params_.dim)
    return dimension_mismatch("Vector", vector.size(), params_.dim);
  std::vector<uint8_t> code(params_.m);
  encode_into(vector.data(), code.data());
  return code;
}

Result<std::vector<uint8_t>> PqCodebook::encode_batch(
    std::span<const double> vectors, uint32_t dim) const {
  // Has to come before the remainder below: the codebook's dim is never 0, so a `dim` equal to it
  // can't divide by zero.
  if (dim != params_.dim) return dimension_mismatch("Vector", dim, params_.dim);
  if (vectors.size() % dim != 0)
    return Status::invalid_argument("vectors length must be divisible by dim");
  const size_t n = vectors.size() / dim;
  std::vector<uint8_t> codes(n * params_.m);
  // Each index reads its own vector and writes its own m bytes. With dim 128 and m 8, vector 3
  // starts at value 384 and fills bytes 24 to 31.
  for_each_in_order(n, kPqBatchPoolFrom, [&](size_t i) {
    encode_into(vectors.data() + i * dim, codes.data() + i * params_.m);
  });
  return codes;
}

// Takes one code or many laid end to end, since only the byte values matter. With ksub 16 and
// bytes 3, 17, 20 the first scan finds 20, and the second names 17, the first offender. An empty
// span passes.
Status PqCodebook::check_code_bytes(std::span<const uint8_t> code) const {
  if (params_.ksub == kPqMaxKsub) return Status::ok();  // every byte is valid
  // The largest byte first (a scan the compiler vectorises); the first
  // byte out of range only when there is one.
  uint8_t largest = 0;
  for (uint8_t c : code) largest = std::max(largest, c);
  if (largest < params_.ksub) return Status::ok();
  for (uint8_t c : code) {
    if (c >= params_.ksub)
      return Status::invalid_argument("Centroid index " + str(c) +
                                      " out of range (ksub=" +
                                      str(params_.ksub) + ")");
  }
  return Status::ok();
}

Result<std::vector<double>> PqCodebook::decode(
    std::span<const uint8_t> code) const {
  const uint32_t m = params_.m, ksub = params_.ksub, dsub = params_.dsub;
  if (code.size() != m)
    return Status::invalid_argument("PQ code length " + str(code.size()) +
                                    " doesn't match m " + str(m));
  // Must precede the loop, where each code byte becomes an index into the centroids.
  TAVRIN_RETURN_IF_ERROR(check_code_bytes(code));
  std::vector<double> out(size_t{m} * dsub);
  for (uint32_t s = 0; s < m; ++s) {
    // With ksub 4 and dsub 3, code 2 in subspace 1 starts at float (1 * 4 + 2) * 3 = 18.
    const float* c = centroids_.data() + (size_t{s} * ksub + code[s]) * dsub;
    for (uint32_t d = 0; d < dsub; ++d) out[size_t{s} * dsub + d] = c[d];
  }
  return out;
}

Result<std::vector<double>> PqCodebook::adc_table(
    std::span<const double> query) const {
  const uint32_t m = params_.m, ksub = params_.ksub, dsub = params_.dsub;
  const uint32_t dim = params_.dim;
  if (query.size() != dim)
    return Status::invalid_argument("Query dimension " + str(query.size()) +
                                    " doesn't match codebook dimension " +
                                    str(dim));
  std::vector<double> table(size_t{m} * ksub);
  for (uint32_t s = 0; s < m; ++s) {
    double* row = table.data() + size_t{s} * ksub;
    // Each call fills one row of ksub entries, using the same part of the query that encode_into
    // would use for that subspace.
    subspace_distances(query.data() + size_t{s} * dsub,
                       centroids_.data() + size_t{s} * ksub * dsub, ksub, dsub,
                       [&](uint32_t j, double d) { row[j] = d; });
  }
  return table;
}

Result<double> PqCodebook::distance_adc(std::span<const double> table,
                                        std::span<const uint8_t> code) const {
  const uint32_t m = params_.m, ksub = params_.ksub;
  // Only the table's size is checked, so a table built by another codebook with the same m and
  // ksub is accepted; the caller must pair them correctly.
  if (table.size() != size_t{m} * ksub)
    return Status::invalid_argument("ADC table size " + str(table.size()) +
                                    " doesn't match m*ksub=" +
                                    str(uint64_t{m} * ksub));
  if (code.size() != m)
    return Status::invalid_argument("PQ code length " + str(code.size()) +
                                    " doesn't match m " + str(m));
  TAVRIN_RETURN_IF_ERROR(check_code_bytes(code));
  double sum = 0.0;
  // With ksub 4 and code bytes 3, 1 this adds table[3] and table[1 * 4 + 1] = table[5].
  for (uint32_t s = 0; s < m; ++s) sum += table[size_t{s} * ksub + code[s]];
  return sum;
}

Result<std::vector<double>> PqCodebook::distance_adc_batch(
    std::span<const double> table, std::span<const uint8_t> codes,
    uint32_t n) const {
  const uint32_t m = params_.m, ksub = params_.ksub;
  if (table.size() != size_t{m} * ksub)
    return Status::invalid_argument("ADC table size mismatch");
  // The exact match keeps every codes + i * m slice below inside the span.
  if (codes.size() != size_t{n} * m)
    return Status::invalid_argument("codes length " + str(codes.size()) +
                                    " doesn't match n*m=" +
                                    str(uint64_t{n} * m));
  // Every byte is checked once up front, so the sums index the table
  // without a test.
  TAVRIN_RETURN_IF_ERROR(check_code_bytes(codes));
  std::vector<double> out(n);
  const double* t = table.data();
  for_each_in_order(n, kPqBatchPoolFrom, [&](size_t i) {
    const uint8_t* code = codes.data() + i * m;
    double sum = 0.0;
    // Adds in the same subspace order as distance_adc, so both give the same sum for the same
    // code.
    for (uint32_t s = 0; s < m; ++s) sum += t[size_t{s} * ksub + code[s]];
    out[i] = sum;
  });
  return out;
}

}  // namespace tavrin::embedding

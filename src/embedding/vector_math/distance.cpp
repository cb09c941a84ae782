#include "embedding/vector_math/distance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/ordered_parallel.h"

// Every sum is a plain multiply then add, in element order: no contraction
// into fused multiply-adds, whatever the target.
#pragma STDC FP_CONTRACT OFF

namespace tavrin::embedding {
namespace {

constexpr const char* kDimensionMismatch =
    "Vectors must have the same dimensions";

Status dimension_mismatch() { return Status::invalid_argument(kDimensionMismatch); }

double cosine_from_sums(double dot, double na, double nb) {
  if (na == 0.0 || nb == 0.0) return 2.0;  // also for empty vectors
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

double squared_norm(const double* a, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += a[i] * a[i];
  return s;
}

// The batch kernels take kLanes vectors at once: each lane keeps its own
// sums in element order (bit-identical to one vector at a time), while the
// lanes' independent chains keep the adder busy instead of waiting on one.
constexpr size_t kLanes = 4;

void cosine_lanes(const double* q, double nq, const Vector* v, size_t n,
                  double* out) {
  double dot[kLanes] = {0.0, 0.0, 0.0, 0.0};
  double nv[kLanes] = {0.0, 0.0, 0.0, 0.0};
  const double* p[kLanes] = {v[0].data(), v[1].data(), v[2].data(),
                             v[3].data()};
  for (size_t i = 0; i < n; ++i) {
    const double x = q[i];
    for (size_t l = 0; l < kLanes; ++l) {
      const double y = p[l][i];
      dot[l] += x * y;
      nv[l] += y * y;
    }
  }
  for (size_t l = 0; l < kLanes; ++l)
    out[l] = cosine_from_sums(dot[l], nq, nv[l]);
}

void euclidean_lanes(const double* q, const Vector* v, size_t n, double* out) {
  double s[kLanes] = {-0.0, -0.0, -0.0, -0.0};
  const double* p[kLanes] = {v[0].data(), v[1].data(), v[2].data(),
                             v[3].data()};
  for (size_t i = 0; i < n; ++i) {
    const double x = q[i];
    for (size_t l = 0; l < kLanes; ++l) {
      const double d = x - p[l][i];
      s[l] += d * d;
    }
  }
  for (size_t l = 0; l < kLanes; ++l) out[l] = n == 0 ? s[l] : std::sqrt(s[l]);
}

// Runs `lanes` over groups of kLanes vectors of the query's length and
// `one` over the rest, on the pool from kBatchPoolFrom vectors on. Items
// are groups, so a group's vectors are all checked before any is computed.
template <class Lanes, class One>
Result<std::vector<double>> batch(Vector query, std::span<const Vector> vectors,
                                  Lanes lanes, One one) {
  std::vector<double> out(vectors.size());
  const size_t groups = (vectors.size() + kLanes - 1) / kLanes;
  const size_t n = query.size();
  // The pool threshold counts vectors, not groups.
  const size_t pool_from =
      vectors.size() < kBatchPoolFrom ? SIZE_MAX : size_t{0};
  Status st = run_in_order(groups, pool_from, [&](size_t g) -> Status {
    const size_t begin = g * kLanes;
    const size_t end = std::min(begin + kLanes, vectors.size());
    for (size_t i = begin; i < end; ++i)
      if (vectors[i].size() != n) return dimension_mismatch();
    if (end - begin == kLanes) {
      lanes(vectors.data() + begin, out.data() + begin);
    } else {
      for (size_t i = begin; i < end; ++i) out[i] = one(vectors[i].data());
    }
    return Status::ok();
  });
  if (!st.is_ok()) return st;
  return out;
}

}  // namespace

double cosine_distance_unchecked(const double* a, const double* b, size_t n) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return cosine_from_sums(dot, na, nb);
}

double euclidean_distance_unchecked(const double* a, const double* b,
                                    size_t n) {
  double s = -0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    s += d * d;
  }
  return n == 0 ? s : std::sqrt(s);
}

double cosine_similarity(Vector a, Vector b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

Result<double> cosine_distance(Vector a, Vector b) {
  if (a.size() != b.size()) return dimension_mismatch();
  return cosine_distance_unchecked(a.data(), b.data(), a.size());
}

Result<double> euclidean_distance(Vector a, Vector b) {
  if (a.size() != b.size()) return dimension_mismatch();
  return euclidean_distance_unchecked(a.data(), b.data(), a.size());
}

Result<double> manhattan_distance(Vector a, Vector b) {
  if (a.size() != b.size()) return dimension_mismatch();
  double s = -0.0;
  for (size_t i = 0; i < a.size(); ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

Result<double> dot_product_distance(Vector a, Vector b) {
  if (a.size() != b.size()) return dimension_mismatch();
  double s = -0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return -s;
}

Result<std::vector<double>> cosine_distance_batch(
    Vector query, std::span<const Vector> vectors) {
  const double* q = query.data();
  const size_t n = query.size();
  // The query's squared norm is the same sum for every vector: once.
  const double nq = squared_norm(q, n);
  return batch(
      query, vectors,
      [&](const Vector* v, double* out) { cosine_lanes(q, nq, v, n, out); },
      [&](const double* v) { return cosine_distance_unchecked(q, v, n); });
}

Result<std::vector<double>> euclidean_distance_batch(
    Vector query, std::span<const Vector> vectors) {
  const double* q = query.data();
  const size_t n = query.size();
  return batch(
      query, vectors,
      [&](const Vector* v, double* out) { euclidean_lanes(q, v, n, out); },
      [&](const double* v) { return euclidean_distance_unchecked(q, v, n); });
}

}  // namespace tavrin::embedding

/*
 * Computes the encoder's matrix products and the row-wise steps around them, on float buffers the
 * caller owns. The products add onto `beta · c`, so filling c with the bias first and passing beta
 * 1 yields product plus bias in one pass. No kernel keeps state between calls; only the OpenBLAS
 * thread count, set once, is shared by the whole process.
 */
#include "embedding/encoder/matrix_ops.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tavrin::embedding {

void use_single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// CblasTrans lets b keep its [n × k] layout, so ldb steps over rows of k floats and must be at
// least k.
void gemm_abt(size_t m, size_t n, size_t k, float alpha, const float* a,
              size_t lda, const float* b, size_t ldb, float beta, float* c,
              size_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
              static_cast<int>(n), static_cast<int>(k), alpha, a,
              static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
              static_cast<int>(ldc));
}

void gemm_ab(size_t m, size_t n, size_t k, const float* a, size_t lda,
             const float* b, size_t ldb, float beta, float* c, size_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m),
              static_cast<int>(n), static_cast<int>(k), 1.0f, a,
              static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
              static_cast<int>(ldc));
}

// Floats between `width` and `ld` in each row are left untouched.
void fill_rows(float* x, size_t rows, size_t width, size_t ld,
               const float* bias) {
  for (size_t r = 0; r < rows; ++r)
    std::copy(bias, bias + width, x + r * ld);
}

void fill_rows_with_residual(float* x, const float* residual, size_t rows,
                             size_t width, const float* bias) {
  for (size_t r = 0; r < rows; ++r) {
    float* out = x + r * width;
    const float* in = residual + r * width;
    for (size_t i = 0; i < width; ++i) out[i] = in[i] + bias[i];
  }
}

void layer_norm_rows(float* x, size_t rows, size_t width, const float* gamma,
                     const float* beta, float eps) {
  const float inv_width = 1.0f / static_cast<float>(width);
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    float sum = 0;
    for (size_t i = 0; i < width; ++i) sum += row[i];
    // The variance divides by width, not width − 1: a row {1, 3} has mean 2 and variance 1, giving
    // about {−1, 1} before gamma and beta.
    const float mean = sum * inv_width;
    float squares = 0;
    for (size_t i = 0; i < width; ++i) {
      const float d = row[i] - mean;
      squares += d * d;
    }
    // eps keeps the root above zero for a row of equal values.
    const float scale = 1.0f / std::sqrt(squares * inv_width + eps);
    for (size_t i = 0; i < width; ++i)
      row[i] = (row[i] - mean) * scale * gamma[i] + beta[i];
  }
}

float gelu_erf(float x) {
  return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
}

float gelu_tanh(float x) {
  constexpr float kSqrt2OverPi = 0.79788456080286536f;
  return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * (x + 0.044715f * x * x * x)));
}

void activate(std::span<float> x, HiddenAct act) {
  switch (act) {
    case HiddenAct::kGelu:
      for (float& v : x) v = gelu_erf(v);
      return;
    case HiddenAct::kGeluApproximate:
      for (float& v : x) v = gelu_tanh(v);
      return;
    case HiddenAct::kRelu:
      for (float& v : x) v = v > 0 ? v : 0.0f;
      return;
  }
}

void softmax_rows(float* x, size_t rows, size_t width, size_t ld) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    // With the row's maximum subtracted, no exponent exceeds 0, so exp cannot overflow and the sum
    // is at least 1: {1000, 1000} becomes {0.5, 0.5}. The row must hold at least one value.
    const float top = *std::max_element(row, row + width);
    float sum = 0;
    for (size_t i = 0; i < width; ++i) {
      row[i] = std::exp(row[i] - top);
      sum += row[i];
    }
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < width; ++i) row[i] *= inv;
  }
}

}  // namespace tavrin::embedding

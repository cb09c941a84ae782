// The encoder's dense kernels: matrix products through OpenBLAS
// cblas_sgemm, run single-threaded on the calling thread (the encoder
// spreads its work over the shared pool itself, so that OpenBLAS never
// starts threads of its own beside it), and the row-wise steps between
// them. Row-major float matrices throughout; every function is reentrant.
#pragma once

#include <cstddef>
#include <span>

#include "embedding/model/bert_config_format.h"

namespace tavrin::embedding {

// Makes OpenBLAS run every call on its calling thread. Called once before
// the first product; later calls do nothing.
void use_single_threaded_blas();

// c[m×n] = alpha · a[m×k] · bᵀ + beta · c, with b stored [n×k] (the layout
// of a linear layer's weight). Leading dimensions in floats.
void gemm_abt(size_t m, size_t n, size_t k, float alpha, const float* a,
              size_t lda, const float* b, size_t ldb, float beta, float* c,
              size_t ldc);
// c[m×n] = a[m×k] · b[k×n] + beta · c.
void gemm_ab(size_t m, size_t n, size_t k, const float* a, size_t lda,
             const float* b, size_t ldb, float beta, float* c, size_t ldc);

// Each of `rows` rows of `x` (width `width`, leading dimension ld) set to
// `bias`.
void fill_rows(float* x, size_t rows, size_t width, size_t ld,
               const float* bias);
// x[r] = residual[r] + bias for each of `rows` rows (both width wide).
void fill_rows_with_residual(float* x, const float* residual, size_t rows,
                             size_t width, const float* bias);
// LayerNorm of each row in place: (x − mean) / sqrt(var + eps) · gamma + beta.
void layer_norm_rows(float* x, size_t rows, size_t width, const float* gamma,
                     const float* beta, float eps);
// The activation applied to every element in place.
void activate(std::span<float> x, HiddenAct act);
// Softmax of each row in place.
void softmax_rows(float* x, size_t rows, size_t width, size_t ld);

// The activations one value at a time (the kernels' exact formulas).
float gelu_erf(float x);
float gelu_tanh(float x);

}  // namespace tavrin::embedding

// The C distance functions over the engine's kernels.
#include "embedding/c_api/tavrin.h"
#include "embedding/quantization/quantized_cosine.h"
#include "embedding/vector_math/distance.h"

using tavrin::embedding::Sq8Operand;

extern "C" {

double tavrin_cosine_distance(const double* a, const double* b, uint32_t n) {
  // The kernel called below does no checking of its own, so null pointers and a zero length are
  // turned away first.
  if (a == nullptr || b == nullptr || n == 0) return -1.0;
  return tavrin::embedding::cosine_distance_unchecked(a, b, n);
}

double tavrin_euclidean_distance(const double* a, const double* b,
                                 uint32_t n) {
  // A square root is never negative, so a caller cannot mistake -1.0 for a distance.
  if (a == nullptr || b == nullptr || n == 0) return -1.0;
  return tavrin::embedding::euclidean_distance_unchecked(a, b, n);
}

double tavrin_cosine_distance_sq8(const uint8_t* a, const uint8_t* b,
                                  uint32_t n, double min_a, double max_a,
                                  double min_b, double max_b) {
  if (a == nullptr || b == nullptr || n == 0) return -1.0;
  // Each operand carries its own range beside its codes. The result can be empty, and then gives
  // the same -1.0.
  auto d = tavrin::embedding::sq8_cosine_distance(
      Sq8Operand{{a, n}, min_a, max_a}, Sq8Operand{{b, n}, min_b, max_b});
  return d ? *d : -1.0;
}

}  // extern "C"

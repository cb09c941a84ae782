// A float64 BERT forward pass written plainly from the model's definition,
// over the generator's exact weight values: the oracle the encoder and the
// engine are checked against. One unpadded text at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/embedding_model.h"

namespace tavrin::embedding::synthetic {

// hidden must be a multiple of heads, since the width of a head is hidden / heads rounded down and
// leftover columns would get no attention output. Any act other than "gelu" and "relu" selects the
// tanh approximation. eps is added to the variance, inside the square root.
struct ReferenceShape {
  size_t hidden, heads, intermediate, layers;
  std::string act;  // "gelu", "geluapproximate", "relu"
  double eps = 1e-12;
};

// Hidden states (len × hidden) of one text.
inline std::vector<double> reference_forward(const GeneratedModel& m,
                                             const ReferenceShape& s,
                                             const std::vector<uint32_t>& ids,
                                             const std::vector<uint32_t>& types) {
  // Nothing is checked here: types needs at least as many entries as ids, each id and type must be
  // a row of its table, and the text must not be longer than the position table.
  const size_t len = ids.size(), h = s.hidden, inter = s.intermediate;
  // at() throws on an unknown name, so a misspelt weight stops the run instead of adding an empty
  // entry.
  auto w = [&](const std::string& name) -> const std::vector<double>& {
    return m.values.at(name);
  };
  // Normalises each row in place. Mean and variance are finished before the row is overwritten,
  // and the variance divides by h, not h - 1. With eps ignored, a row (1, 3) has mean 2 and
  // variance 1 and becomes (-1, 1) before the gain g and bias b.
  auto layer_norm = [&](std::vector<double>& x, const std::vector<double>& g,
                        const std::vector<double>& b) {
    for (size_t r = 0; r < len; ++r) {
      double mean = 0, var = 0;
      for (size_t k = 0; k < h; ++k) mean += x[r * h + k];
      mean /= static_cast<double>(h);
      for (size_t k = 0; k < h; ++k) var += (x[r * h + k] - mean) * (x[r * h + k] - mean);
      var /= static_cast<double>(h);
      for (size_t k = 0; k < h; ++k)
        x[r * h + k] = (x[r * h + k] - mean) / std::sqrt(var + s.eps) * g[k] + b[k];
    }
  };
  // y (len × out) = x (len × in) · Wᵀ + bias, W stored (out × in).
  auto linear = [&](const std::vector<double>& x, size_t in, const std::vector<double>& wt,
                    const std::vector<double>& bias, size_t out) {
    std::vector<double> y(len * out);
    for (size_t r = 0; r < len; ++r)
      for (size_t o = 0; o < out; ++o) {
        double acc = bias[o];
        for (size_t i = 0; i < in; ++i) acc += x[r * in + i] * wt[o * in + i];
        y[r * out + o] = acc;
      }
    return y;
  };
  // The position is the row number itself, counted from 0, which holds because the text has no
  // padding.
  std::vector<double> x(len * h);
  for (size_t r = 0; r < len; ++r)
    for (size_t k = 0; k < h; ++k)
      x[r * h + k] = w("embeddings.word_embeddings.weight")[ids[r] * h + k] +
                     w("embeddings.position_embeddings.weight")[r * h + k] +
                     w("embeddings.token_type_embeddings.weight")[types[r] * h + k];
  layer_norm(x, w("embeddings.LayerNorm.weight"), w("embeddings.LayerNorm.bias"));
  const size_t dh = h / s.heads;
  for (size_t l = 0; l < s.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    // The projections keep the full hidden width, and each head reads its own slice of columns.
    // With hidden 8 and 2 heads, dh is 4 and head 1 uses columns 4 to 7.
    auto q = linear(x, h, w(p + "attention.self.query.weight"), w(p + "attention.self.query.bias"), h);
    auto k = linear(x, h, w(p + "attention.self.key.weight"), w(p + "attention.self.key.bias"), h);
    auto v = linear(x, h, w(p + "attention.self.value.weight"), w(p + "attention.self.value.bias"), h);
    // Must start at zero, because the weighted values are added up in place.
    std::vector<double> ctx(len * h, 0.0);
    for (size_t head = 0; head < s.heads; ++head)
      for (size_t i = 0; i < len; ++i) {
        std::vector<double> score(len);
        double top = -INFINITY;
        for (size_t j = 0; j < len; ++j) {
          double dot = 0;
          for (size_t d = 0; d < dh; ++d)
            dot += q[i * h + head * dh + d] * k[j * h + head * dh + d];
          score[j] = dot / std::sqrt(static_cast<double>(dh));
          // Subtracting the largest score before exp leaves the softmax unchanged but makes the
          // largest term exp(0) = 1, so finite scores cannot overflow and the sum is at least 1.
          top = std::max(top, score[j]);
        }
        double sum = 0;
        // Replaces each score with its exponential while summing; the division by the sum happens
        // where the weights are applied.
        for (double& e : score) sum += (e = std::exp(e - top));
        for (size_t j = 0; j < len; ++j)
          for (size_t d = 0; d < dh; ++d)
            ctx[i * h + head * dh + d] += score[j] / sum * v[j * h + head * dh + d];
      }
    auto attn = linear(ctx, h, w(p + "attention.output.dense.weight"), w(p + "attention.output.dense.bias"), h);
    // The residual adds the layer's input, so x must stay unchanged until here. Normalisation
    // comes after the addition.
    for (size_t i = 0; i < len * h; ++i) attn[i] += x[i];
    layer_norm(attn, w(p + "attention.output.LayerNorm.weight"), w(p + "attention.output.LayerNorm.bias"));
    auto mid = linear(attn, h, w(p + "intermediate.dense.weight"), w(p + "intermediate.dense.bias"), inter);
    // The exact form takes 1 to 0.5 * (1 + erf(0.7071)), about 0.8413. The tanh form lands close
    // but not equal, so the two must not be swapped when checking to tight tolerances.
    for (double& e : mid) {
      if (s.act == "gelu") e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
      else if (s.act == "relu") e = e > 0 ? e : 0;
      else e = 0.5 * e * (1 + std::tanh(std::sqrt(2 / M_PI) * (e + 0.044715 * e * e * e)));
    }
    auto out = linear(mid, inter, w(p + "output.dense.weight"), w(p + "output.dense.bias"), h);
    // This second residual adds the normalised attention output, not the layer's input x.
    for (size_t i = 0; i < len * h; ++i) out[i] += attn[i];
    layer_norm(out, w(p + "output.LayerNorm.weight"), w(p + "output.LayerNorm.bias"));
    x = std::move(out);
  }
  return x;
}

// The unit-length mean of the hidden states over all `len` positions.
inline std::vector<double> reference_embedding(const std::vector<double>& hidden,
                                               size_t len, size_t h) {
  // Each value is divided by len as it is added. With len 0 the loop does not run and the result
  // is all zeros.
  std::vector<double> pooled(h, 0.0);
  for (size_t r = 0; r < len; ++r)
    for (size_t k = 0; k < h; ++k) pooled[k] += hidden[r * h + k] / static_cast<double>(len);
  double norm = 0;
  for (double v : pooled) norm += v * v;
  // The floor keeps an all-zero mean from dividing by zero; it stays zero. Otherwise a mean of (3,
  // 4) has norm 5 and becomes (0.6, 0.8).
  norm = std::max(std::sqrt(norm), 1e-12);
  for (double& v : pooled) v /= norm;
  return pooled;
}

}  // namespace tavrin::embedding::synthetic

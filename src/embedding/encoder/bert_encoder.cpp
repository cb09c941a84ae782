/*
 * Builds a BERT encoder from named tensors and runs batches of token ids through it. Creation
 * checks the configured sizes, then records where each weight lies and points it either into the
 * tensor bytes or into one owned float buffer. A forward pass validates the batch, packs the
 * attended positions into consecutive rows, and alternates two parallel passes per layer:
 * attention per text and head, then the row-wise work, which also prepares the next layer's
 * projections. The finished rows are scattered back to their batch positions, and masked positions
 * stay zero.
 */
#include "embedding/encoder/bert_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/text.h"
#include "common/thread_pool.h"
#include "embedding/encoder/matrix_ops.h"

namespace tavrin::embedding {

namespace {

// Rows per chunk of the linear layers at least: enough for OpenBLAS to run
// near its peak, few enough that a batch of one text still spreads.
constexpr size_t kRowGrain = 16;
// The largest size a product's dimension may have (cblas takes int).
constexpr uint64_t kMaxDimension = uint64_t{1} << 30;

// Dimensions for error messages: 2 and 384 give "[2, 384]", and an empty shape gives "[]".
std::string shape_text(std::span<const uint64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Finds the weights under one name prefix; the first fault is kept.
class WeightFinder {
 public:
  WeightFinder(const SafetensorsView& tensors, std::string prefix, bool borrow)
      : tensors_(tensors), prefix_(std::move(prefix)), borrow_(borrow) {}

  // Records where weight `*out` comes from; the data pointer is set by
  // resolve() once the owned memory exists.
  void want(Weight* out, const std::string& name, std::vector<uint64_t> shape) {
    // After the first fault later calls do nothing, so the stored status names the earliest
    // problem and found() counts the weights matched before it.
    if (!status_.is_ok()) return;
    const std::string full = prefix_ + name;
    const TensorView* t = tensors_.find(full);
    if (t == nullptr) {
      status_ = Status::invalid_argument("missing tensor " + message_quote(full));
      return;
    }
    if (t->shape != shape) {
      status_ = Status::invalid_argument("tensor " + message_quote(full) +
                                         " has shape " + shape_text(t->shape) +
                                         "; expected " + shape_text(shape));
      return;
    }
    ++found_;
    // A one-dimensional tensor becomes a single row: shape {384} gives rows 1 and cols 384, while
    // {1536, 384} keeps both.
    out->rows = shape.size() == 2 ? shape[0] : 1;
    out->cols = shape.back();
    // The bytes are used directly only if the caller permits it, they already are 32-bit floats
    // and their address suits a float. Otherwise the tensor is converted into the owned buffer.
    const bool in_place =
        borrow_ && t->dtype == TensorDtype::kF32 &&
        reinterpret_cast<uintptr_t>(t->bytes.data()) % alignof(float) == 0;
    // Offsets are stored rather than pointers because the buffer has no final size yet. Two
    // converted tensors of 6 and 4 floats get offsets 0 and 6, and the total becomes 10.
    wanted_.push_back({out, t, in_place ? SIZE_MAX : owned_floats_});
    if (!in_place) owned_floats_ += t->element_count;
  }

  // Points every weight at its data, converting those not used in place
  // into `owned` (sized here).
  Status resolve(std::vector<float>* owned) {
    if (!status_.is_ok()) return status_;
    // Sized once, before any pointer into it is taken; growing it later could move the floats and
    // leave weights pointing at freed memory.
    owned->assign(owned_floats_, 0.0f);
    for (const Wanted& w : wanted_) {
      if (w.owned_offset == SIZE_MAX) {
        w.weight->data = reinterpret_cast<const float*>(w.tensor->bytes.data());
        continue;
      }
      float* dst = owned->data() + w.owned_offset;
      // A failed conversion ends the loop with later weights still unset, so the weight table may
      // be used only when the status is ok.
      TAVRIN_RETURN_IF_ERROR(convert_to_f32(
          *w.tensor, std::span<float>(dst, w.tensor->element_count)));
      w.weight->data = dst;
    }
    return Status::ok();
  }

  const Status& status() const { return status_; }
  size_t found() const { return found_; }

 private:
  struct Wanted {
    Weight* weight;
    const TensorView* tensor;
    size_t owned_offset;  // SIZE_MAX: used in place
  };
  const SafetensorsView& tensors_;
  std::string prefix_;
  bool borrow_;
  Status status_;
  size_t found_ = 0;
  size_t owned_floats_ = 0;
  std::vector<Wanted> wanted_;
};

// Declares every weight of the encoder to `finder`.
void want_all(WeightFinder& f, EncoderWeights* w, const BertConfig& c) {
  // Weight matrices are stored as {outputs, inputs}, hence {inter, h} going into the feed-forward
  // block and {h, inter} coming out. The word embeddings are asked for first, so found() above 0
  // means that at least this tensor matched.
  const uint64_t h = c.hidden_size, inter = c.intermediate_size;
  f.want(&w->word_embeddings, "embeddings.word_embeddings.weight", {c.vocab_size, h});
  f.want(&w->position_embeddings, "embeddings.position_embeddings.weight",
         {c.max_position_embeddings, h});
  f.want(&w->token_type_embeddings, "embeddings.token_type_embeddings.weight",
         {c.type_vocab_size, h});
  f.want(&w->embedding_norm_w, "embeddings.LayerNorm.weight", {h});
  f.want(&w->embedding_norm_b, "embeddings.LayerNorm.bias", {h});
  // The layer table must have its final size already, since the finder keeps pointers to its
  // elements until resolve().
  for (size_t i = 0; i < w->layers.size(); ++i) {
    LayerWeights& l = w->layers[i];
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    f.want(&l.query_w, p + "attention.self.query.weight", {h, h});
    f.want(&l.query_b, p + "attention.self.query.bias", {h});
    f.want(&l.key_w, p + "attention.self.key.weight", {h, h});
    f.want(&l.key_b, p + "attention.self.key.bias", {h});
    f.want(&l.value_w, p + "attention.self.value.weight", {h, h});
    f.want(&l.value_b, p + "attention.self.value.bias", {h});
    f.want(&l.attention_out_w, p + "attention.output.dense.weight", {h, h});
    f.want(&l.attention_out_b, p + "attention.output.dense.bias", {h});
    f.want(&l.attention_norm_w, p + "attention.output.LayerNorm.weight", {h});
    f.want(&l.attention_norm_b, p + "attention.output.LayerNorm.bias", {h});
    f.want(&l.intermediate_w, p + "intermediate.dense.weight", {inter, h});
    f.want(&l.intermediate_b, p + "intermediate.dense.bias", {inter});
    f.want(&l.output_w, p + "output.dense.weight", {h, inter});
    f.want(&l.output_b, p + "output.dense.bias", {h});
    f.want(&l.output_norm_w, p + "output.LayerNorm.weight", {h});
    f.want(&l.output_norm_b, p + "output.LayerNorm.bias", {h});
  }
}

Status check_sizes(const BertConfig& c) {
  if (c.hidden_size == 0) return Status::invalid_argument("hidden_size is 0");
  // Zero heads must be refused before the remainder below divides by the count.
  if (c.num_attention_heads == 0)
    return Status::invalid_argument("num_attention_heads is 0");
  // Each head takes an equal slice of a row: 384 with 12 heads gives slices of 32, while 384 with
  // 10 would leave 4 columns over.
  if (c.hidden_size % c.num_attention_heads != 0)
    return Status::invalid_argument(
        "hidden_size " + std::to_string(c.hidden_size) +
        " is not a multiple of num_attention_heads " +
        std::to_string(c.num_attention_heads));
  for (uint64_t v : {c.hidden_size, c.intermediate_size, c.vocab_size,
                     c.max_position_embeddings, c.type_vocab_size})
    if (v > kMaxDimension)
      return Status::invalid_argument("size " + std::to_string(v) +
                                      " exceeds the limit of " +
                                      std::to_string(kMaxDimension));
  // Every layer needs tensors of its own, so a count beyond the document's
  // tensors fails at the first missing one; this bound only keeps the
  // layer table from being sized by the count alone.
  if (c.num_hidden_layers > 100000)
    return Status::invalid_argument("num_hidden_layers " +
                                    std::to_string(c.num_hidden_layers) +
                                    " exceeds the limit of 100000");
  return Status::ok();
}

}  // namespace

Result<std::unique_ptr<BertEncoder>> BertEncoder::create(
    const SafetensorsView& tensors, const BertConfig& config,
    std::shared_ptr<const void> keep_alive) {
  TAVRIN_RETURN_IF_ERROR(check_sizes(config));
  std::unique_ptr<BertEncoder> encoder(new BertEncoder());
  encoder->config_ = config;
  encoder->hidden_ = config.hidden_size;
  encoder->heads_ = config.num_attention_heads;
  encoder->intermediate_ = config.intermediate_size;
  encoder->norm_eps_ = static_cast<float>(config.layer_norm_eps);
  // Tensor bytes are used in place only when the caller hands over something that keeps them
  // alive. Without it every weight is converted into the encoder's own buffer.
  const bool borrow = keep_alive != nullptr;

  // Names without a prefix first; then, when the configuration names a
  // model type, under "<model_type>.". The fault reported is that of the
  // attempt that found the first weight, else of the unprefixed one.
  std::vector<std::string> prefixes = {""};
  if (config.model_type && !config.model_type->empty())
    prefixes.push_back(*config.model_type + ".");
  Status fault;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // Each attempt starts with a fresh table, so nothing recorded under one prefix carries over to
    // the next.
    EncoderWeights weights;
    weights.layers.assign(config.num_hidden_layers, LayerWeights{});
    WeightFinder finder(tensors, prefixes[i], borrow);
    want_all(finder, &weights, config);
    Status status = finder.resolve(&encoder->owned_);
    if (status.is_ok()) {
      // Moving the table leaves the weights' data pointers valid, because they point to the owned
      // buffer or the tensor bytes and not into the table.
      encoder->weights_ = std::move(weights);
      encoder->keep_alive_ = std::move(keep_alive);
      return encoder;
    }
    // With tensors stored under "bert." and one layer weight missing, the unprefixed attempt finds
    // nothing and reports the word embeddings. The prefixed attempt finds some, so its more useful
    // fault replaces that one.
    if (i == 0 || finder.found() > 0) fault = status;
  }
  return fault;
}

Status BertEncoder::check_input(const EncoderInput& in) const {
  // Dividing the limit by t detects overflow without performing it; t of 0 is let through because
  // the product is then 0.
  if (in.t != 0 && in.n > std::numeric_limits<size_t>::max() / in.t)
    return Status::invalid_argument("batch of " + std::to_string(in.n) + " × " +
                                    std::to_string(in.t) + " tokens overflows");
  const size_t cells = in.n * in.t;
  if (in.input_ids.size() != cells || in.token_type_ids.size() != cells ||
      in.attention_mask.size() != cells)
    return Status::invalid_argument(
        "batch arrays hold " + std::to_string(in.input_ids.size()) + ", " +
        std::to_string(in.token_type_ids.size()) + " and " +
        std::to_string(in.attention_mask.size()) + " values; expected " +
        std::to_string(cells));
  // The position within a text indexes the position table directly, so t may equal its row count
  // but not exceed it.
  if (in.t > weights_.position_embeddings.rows)
    return Status::invalid_argument(
        "sequence length " + std::to_string(in.t) + " exceeds the " +
        std::to_string(weights_.position_embeddings.rows) +
        " position embeddings");
  // The limits are made signed so that they compare correctly with ids that may be negative.
  const auto vocab = static_cast<int64_t>(weights_.word_embeddings.rows);
  const auto types = static_cast<int64_t>(weights_.token_type_embeddings.rows);
  // Turns a flat index into batch coordinates: with t = 5, index 13 is row 2 position 3. It runs
  // only inside the loop below, where t cannot be 0.
  auto where = [&](size_t i) {
    return " at row " + std::to_string(i / in.t) + " position " +
           std::to_string(i % in.t);
  };
  // forward() uses the ids as table offsets without further tests. Masked positions are checked
  // too, so padding also needs ids within range.
  for (size_t i = 0; i < cells; ++i) {
    if (in.input_ids[i] < 0 || in.input_ids[i] >= vocab)
      return Status::invalid_argument(
          "token id " + std::to_string(in.input_ids[i]) + where(i) +
          " is outside the vocabulary of " + std::to_string(vocab) + " tokens");
    if (in.token_type_ids[i] < 0 || in.token_type_ids[i] >= types)
      return Status::invalid_argument(
          "token type id " + std::to_string(in.token_type_ids[i]) + where(i) +
          " is outside the " + std::to_string(types) + " token types");
    if (in.attention_mask[i] != 0 && in.attention_mask[i] != 1)
      return Status::invalid_argument(
          "attention mask value " + std::to_string(in.attention_mask[i]) +
          where(i) + " is neither 0 nor 1");
  }
  return Status::ok();
}

// Estimates the work for texts of the given attended lengths, counting a multiply and an add as
// two. Embedding lookup, softmax, normalisation and activation are left out.
double BertEncoder::forward_flops(std::span<const size_t> lengths) const {
  const double h = static_cast<double>(hidden_);
  const double inter = static_cast<double>(intermediate_);
  double per_layer = 0;
  for (size_t len : lengths) {
    const double l = static_cast<double>(len);
    // The first term covers four h by h products and two feed-forward ones, the second the
    // attention scores and their use on the values. For h = 4, inter = 8 and one text of 3 tokens
    // it is 768 + 144 = 912 per layer.
    per_layer += 2 * l * (4 * h * h + 2 * h * inter) + 4 * l * l * h;
  }
  return per_layer * static_cast<double>(weights_.layers.size());
}

Result<std::vector<float>> BertEncoder::forward(const EncoderInput& in) const {
  TAVRIN_RETURN_IF_ERROR(check_input(in));
  // The parallel work comes from the chunks below, each of which makes its own matrix calls.
  use_single_threaded_blas();
  const size_t h = hidden_, inter = intermediate_, heads = heads_;
  const size_t head_width = h / heads, h3 = 3 * h;

  // The attended positions, text by text: they are the rows of every
  // matrix below.
  std::vector<size_t> source;  // index into the batch arrays
  // Text b owns rows text_begin[b] up to text_begin[b + 1]. With t = 4 and masks 1110 and 1100,
  // source is 0, 1, 2, 4, 5 and text_begin is 0, 3, 5.
  std::vector<size_t> text_begin(in.n + 1, 0);
  for (size_t b = 0; b < in.n; ++b) {
    text_begin[b] = source.size();
    for (size_t s = 0; s < in.t; ++s)
      if (in.attention_mask[b * in.t + s] != 0) source.push_back(b * in.t + s);
  }
  text_begin[in.n] = source.size();
  const size_t rows = source.size();
  // Zero-filled because only attended positions are written at the end.
  std::vector<float> out(in.n * in.t * h, 0.0f);
  // A batch without attended positions ends here, before the row count is split into chunks.
  if (rows == 0) return out;
  size_t longest = 0;
  for (size_t b = 0; b < in.n; ++b)
    longest = std::max(longest, text_begin[b + 1] - text_begin[b]);

  std::vector<float> x(rows * h), qkv(rows * h3), context(rows * h);
  const size_t chunks = chunk_count(rows, kRowGrain);
  // Each chunk has a scratch slice of this many rows, so no chunk may be longer. An even split of
  // 50 rows into 3 chunks has at most 17 rows, and 50 / 3 + 1 is 17.
  const size_t chunk_rows = rows / chunks + 1;
  std::vector<float> scratch_norm(chunks * chunk_rows * h);
  std::vector<float> scratch_mid(chunks * chunk_rows * inter);

  // Computes query, key and value for rows lo to hi, side by side in one row of 3 * h floats. The
  // biases are written first and the products added onto them, so the order of the two groups
  // matters.
  auto project_qkv = [&](const LayerWeights& l, size_t lo, size_t hi) {
    const size_t n = hi - lo;
    float* dst = qkv.data() + lo * h3;
    fill_rows(dst, n, h, h3, l.query_b.data);
    fill_rows(dst + h, n, h, h3, l.key_b.data);
    fill_rows(dst + 2 * h, n, h, h3, l.value_b.data);
    const float* src = x.data() + lo * h;
    gemm_abt(n, h, h, 1.0f, src, h, l.query_w.data, h, 1.0f, dst, h3);
    gemm_abt(n, h, h, 1.0f, src, h, l.key_w.data, h, 1.0f, dst + h, h3);
    gemm_abt(n, h, h, 1.0f, src, h, l.value_w.data, h, 1.0f, dst + 2 * h, h3);
  };

  // Embeddings, then the first layer's projections.
  const EncoderWeights& w = weights_;
  parallel_chunks(rows, kRowGrain, [&](size_t, size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      const size_t i = source[r];
      const float* word = w.word_embeddings.data + in.input_ids[i] * h;
      // The position comes from the batch index, not the packed row: a text with two masked cells
      // in front starts at position 2.
      const float* position = w.position_embeddings.data + (i % in.t) * h;
      const float* type = w.token_type_embeddings.data + in.token_type_ids[i] * h;
      float* row = x.data() + r * h;
      for (size_t k = 0; k < h; ++k) row[k] = word[k] + position[k] + type[k];
    }
    layer_norm_rows(x.data() + lo * h, hi - lo, h, w.embedding_norm_w.data,
                    w.embedding_norm_b.data, norm_eps_);
    // These rows depend only on the same rows of x, so the chunk can project them at once. With no
    // layers, the normalised embeddings are the result.
    if (!w.layers.empty()) project_qkv(w.layers[0], lo, hi);
  });

  // Keeps the dot products from growing with the head width; a width of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_width));
  const size_t tasks = in.n * heads;
  const size_t attention_chunks = chunk_count(tasks, 1);
  // One square per chunk, large enough for the longest text, so chunks running at once do not
  // share scores.
  std::vector<float> scores(attention_chunks * longest * longest);
  for (size_t li = 0; li < w.layers.size(); ++li) {
    const LayerWeights& l = w.layers[li];
    // Attention of each (text, head) over the text's attended positions.
    parallel_chunks(tasks, 1, [&](size_t k, size_t lo, size_t hi) {
      float* s = scores.data() + k * longest * longest;
      for (size_t task = lo; task < hi; ++task) {
        // With 12 heads, task 29 is text 2, head 5.
        const size_t b = task / heads, head = task % heads;
        const size_t begin = text_begin[b], len = text_begin[b + 1] - begin;
        if (len == 0) continue;
        // Points at this head's query columns in the text's first row; the matching key and value
        // columns lie h and 2 * h floats further on.
        const float* q = qkv.data() + begin * h3 + head * head_width;
        // No mask is applied to the scores, since masked positions have no row here and texts are
        // handled separately. The 0.0f makes the product replace what an earlier task left in s.
        gemm_abt(len, len, head_width, scale, q, h3, q + h, h3, 0.0f, s, len);
        softmax_rows(s, len, len, len);
        // Each task writes only its own text's rows and its own head's columns of context, so
        // tasks do not overlap.
        gemm_ab(len, head_width, len, s, len, q + 2 * h, h3, 0.0f,
                context.data() + begin * h + head * head_width, h);
      }
    });
    // Per row: attention output with residual and LayerNorm, the
    // feed-forward block with residual and LayerNorm, and the next layer's
    // projections.
    const LayerWeights* next = li + 1 < w.layers.size() ? &w.layers[li + 1] : nullptr;
    // This pass overwrites x and qkv, so it must follow the whole attention pass, which reads rows
    // across chunk borders.
    parallel_chunks(rows, kRowGrain, [&](size_t k, size_t lo, size_t hi) {
      const size_t n = hi - lo;
      float* normed = scratch_norm.data() + k * chunk_rows * h;
      float* mid = scratch_mid.data() + k * chunk_rows * inter;
      float* xr = x.data() + lo * h;
      // Starts from the layer's input plus the bias, so that the product below adds the attention
      // output straight onto the residual.
      fill_rows_with_residual(normed, xr, n, h, l.attention_out_b.data);
      gemm_abt(n, h, h, 1.0f, context.data() + lo * h, h, l.attention_out_w.data,
               h, 1.0f, normed, h);
      layer_norm_rows(normed, n, h, l.attention_norm_w.data,
                      l.attention_norm_b.data, norm_eps_);
      fill_rows(mid, n, inter, inter, l.intermediate_b.data);
      gemm_abt(n, inter, h, 1.0f, normed, h, l.intermediate_w.data, h, 1.0f,
               mid, inter);
      activate(std::span<float>(mid, n * inter), config_.hidden_act);
      // x can be overwritten now: its old rows went into normed above, and normed is the residual
      // of the feed-forward block.
      fill_rows_with_residual(xr, normed, n, h, l.output_b.data);
      gemm_abt(n, h, inter, 1.0f, mid, inter, l.output_w.data, inter, 1.0f, xr, h);
      layer_norm_rows(xr, n, h, l.output_norm_w.data, l.output_norm_b.data,
                      norm_eps_);
      if (next) project_qkv(*next, lo, hi);
    });
  }

  // Row r returns to the batch cell it was taken from.
  for (size_t r = 0; r < rows; ++r)
    std::copy(x.data() + r * h, x.data() + (r + 1) * h, out.data() + source[r] * h);
  return out;
}

}  // namespace tavrin::embedding

/*
 * Checks BertEncoder against an independent float64 pass over generated models, along with the two
 * GELU forms it can be configured with. Weights and configuration are generated in memory, parsed
 * by SafetensorsView and parse_bert_config, and handed to BertEncoder::create, the same path in
 * each encoder test. The forward tests then compare hidden states or input errors, while the
 * create tests alter the configuration or the weights document and compare the error text. A batch
 * is passed as row count, row length and three flat row-major arrays of ids, token types and mask.
 */
#include "embedding/encoder/bert_encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "embedding/encoder/matrix_ops.h"
#include "embedding/model/bert_config_format.h"
#include "embedding/model/safetensors_format.h"
#include "embedding/reference_encoder.h"
#include "support/embedding_model.h"
#include "test_util.h"

namespace tavrin::embedding {
namespace {
namespace bert_encoder_test {

using synthetic::GeneratedModel;
using synthetic::ModelShape;
using synthetic::bytes_of;

// Keeps the generated model beside its encoder because the reference pass needs the same weights,
// and the vocabulary size is read from it too.
struct Built {
  GeneratedModel model;
  std::unique_ptr<BertEncoder> encoder;
};

// Uses EXPECT_OK since the fatal ASSERT forms only work in functions returning void. When create
// fails the encoder stays null, so callers assert on it before use.
Built build(const ModelShape& shape) {
  Built b{synthetic::generate_model(shape), nullptr};
  auto view = SafetensorsView::parse(bytes_of(b.model.weights));
  EXPECT_OK(view);
  auto config = parse_bert_config(b.model.config);
  EXPECT_OK(config);
  auto encoder = BertEncoder::create(*view, *config, nullptr);
  EXPECT_OK(encoder);
  if (encoder) b.encoder = std::move(encoder).value();
  return b;
}

// x · Φ(x), Φ from printed tables of the standard normal distribution.
TEST(Activations, GeluMatchesTabulatedNormalDistribution) {
  // The x values are exactly representable as float, so the cast in the loop adds no error. For x
  // = -2 the expected value is -2 * 0.0227501319 = -0.0455002638.
  const struct {
    double x, phi;
  } kTable[] = {{-3, 0.0013498980}, {-2, 0.0227501319}, {-1, 0.1586552539},
                {-0.5, 0.3085375387}, {0, 0.5}, {0.5, 0.6914624613},
                {1, 0.8413447461}, {2, 0.9772498681}, {3, 0.9986501020}};
  for (const auto& row : kTable)
    EXPECT_NEAR(gelu_erf(static_cast<float>(row.x)), row.x * row.phi, 1e-6) << row.x;
  // The tanh form is close to, but not, the exact one.
  EXPECT_NEAR(gelu_tanh(1.0f), 0.8411919906, 1e-6);
  // Both forms satisfy f(-x) = f(x) - x, so this value is 0.8411919906 - 1. At x = 1 the exact
  // form gives 0.8413447461, about 1.5e-4 away, and the tolerance of 1e-6 therefore tells the two
  // apart.
  EXPECT_NEAR(gelu_tanh(-1.0f), -0.1588080094, 1e-6);
  EXPECT_NEAR(gelu_tanh(2.0f), 1.9545976940, 1e-6);
}

// One parameter set for ForwardTest. `act` is the configuration's spelling of the activation and
// also goes to the reference pass; `prefixed` switches on both the model type and the prefixed
// tensor names, which the encoder needs together.
struct ForwardCase {
  const char* name;
  const char* act;
  TensorDtype dtype;
  uint64_t layers;
  uint64_t heads;
  bool prefixed;
};

class ForwardTest : public ::testing::TestWithParam<ForwardCase> {};

// Two texts of 7 and 4 tokens in one (2, 9) batch, padded at the end: each
// attended position agrees with the float64 pass over the text alone, and
// padded positions are zero.
TEST_P(ForwardTest, MatchesFloat64ReferencePerText) {
  const ForwardCase& c = GetParam();
  ModelShape shape;
  shape.layers = c.layers;
  shape.heads = c.heads;
  shape.hidden_act = c.act;
  shape.dtype = c.dtype;
  shape.intermediate = 96;
  // The seed follows the layer count, so the two-layer cases use 9 and the one-layer case uses 8.
  shape.seed = 7 + c.layers;
  if (c.prefixed) {
    shape.model_type = "bert";
    shape.prefixed_names = true;
  }
  Built b = build(shape);
  ASSERT_TRUE(b.encoder);
  const std::vector<std::vector<uint32_t>> texts = {{2, 40, 41, 42, 7, 90, 3},
                                                    {2, 55, 100, 3}};
  const std::vector<std::vector<uint32_t>> types = {{0, 0, 0, 0, 0, 0, 0},
                                                    {0, 1, 1, 0}};
  // Nine positions are more than the longest text has, so both rows carry padding: two positions
  // in the first and five in the second.
  const size_t t = 9, h = shape.hidden;
  // Everything starts at zero, so padding has id 0, type 0 and mask 0 without being written.
  std::vector<int64_t> ids(2 * t, 0), type_ids(2 * t, 0), mask(2 * t, 0);
  for (size_t b2 = 0; b2 < 2; ++b2)
    for (size_t s = 0; s < texts[b2].size(); ++s) {
      ids[b2 * t + s] = texts[b2][s];
      type_ids[b2 * t + s] = types[b2][s];
      mask[b2 * t + s] = 1;
    }
  auto hidden = b.encoder->forward({2, t, ids, type_ids, mask});
  ASSERT_OK(hidden);
  ASSERT_EQ(hidden->size(), 2 * t * h);
  // These sizes must repeat those of `shape`, since the reference pass takes its dimensions from
  // here.
  const synthetic::ReferenceShape ref{h, shape.heads, shape.intermediate, shape.layers,
                                    c.act};
  for (size_t b2 = 0; b2 < 2; ++b2) {
    // The reference sees only the real tokens. Agreement with it therefore also shows that padding
    // in the batch does not leak into attended positions.
    const auto expected = synthetic::reference_forward(b.model, ref, texts[b2], types[b2]);
    double worst = 0;
    for (size_t s = 0; s < t; ++s)
      for (size_t k = 0; k < h; ++k) {
        // Row, position and component are flattened in that order: position 2 of the second text
        // starts at (1 * 9 + 2) * h.
        const double got = (*hidden)[(b2 * t + s) * h + k];
        // `expected` has entries for the text's own tokens only, so the length test must come
        // before the read.
        const double want = s < texts[b2].size() ? expected[s * h + k] : 0.0;
        worst = std::max(worst, std::abs(got - want));
      }
    EXPECT_LT(worst, 2e-4) << "text " << b2;
  }
}

// Together the three cases cover each activation once, each with a different weight dtype. Head
// counts have to divide the hidden size of 384: 4, 12 and 6 give heads of 96, 32 and 64
// components. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Activations, ForwardTest,
    ::testing::Values(ForwardCase{"GeluF32TwoLayers", "gelu", TensorDtype::kF32, 2, 4, false},
                      ForwardCase{"GeluApproxF16", "geluapproximate", TensorDtype::kF16, 1, 12, false},
                      ForwardCase{"ReluBf16Prefixed", "relu", TensorDtype::kBF16, 2, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BertEncoder, ChecksInputBeforeAnyWork) {
  ModelShape shape;
  shape.max_positions = 8;
  Built b = build(shape);
  ASSERT_TRUE(b.encoder);
  // Valid ids run from 0 to vocab - 1, so this count itself is the smallest id that is too large.
  const auto vocab = static_cast<int64_t>(b.model.vocab.size());
  const struct {
    const char* name;
    size_t t;
    int64_t id, type, mask;
    const char* message;
  } kCases[] = {
      {"id beyond vocabulary", 2, vocab, 0, 1, "is outside the vocabulary of"},
      {"negative id", 2, -1, 0, 1, "token id -1 at row 0 position 1"},
      {"type beyond types", 2, 5, 2, 1, "token type id 2 at row 0 position 1 is outside the 2 token types"},
      {"mask not 0 or 1", 2, 5, 0, 2, "attention mask value 2 at row 0 position 1 is neither 0 nor 1"},
      {"longer than positions", 9, 5, 0, 1, "sequence length 9 exceeds the 8 position embeddings"},
  };
  // Each batch starts out valid with id 5, type 0 and mask 1, and only position 1 is overwritten,
  // which is why the messages name row 0 position 1. The last case writes valid values there and
  // fails on its length of 9 alone.
  for (const auto& c : kCases) {
    std::vector<int64_t> ids(c.t, 5), types(c.t, 0), mask(c.t, 1);
    ids[1] = c.id;
    types[1] = c.type;
    mask[1] = c.mask;
    auto r = b.encoder->forward({1, c.t, ids, types, mask});
    ASSERT_FALSE(r.is_ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // One row of two positions needs 2 values per array, and each array holds 3. A surplus is
  // refused rather than ignored.
  std::vector<int64_t> three(3, 0);
  auto r = b.encoder->forward({1, 2, three, three, three});
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "batch arrays hold 3, 3 and 3 values; expected 2");
}

// A mask of zeros leaves attention nothing to look at. The result must be plain zeros, not NaN
// from normalising over an empty set.
TEST(BertEncoder, RowsWithoutAttendedTokensStayZero) {
  Built b = build(ModelShape{});
  ASSERT_TRUE(b.encoder);
  std::vector<int64_t> ids(6, 0), types(6, 0), mask(6, 0);
  auto r = b.encoder->forward({2, 3, ids, types, mask});
  ASSERT_OK(r);
  for (float v : *r) ASSERT_EQ(v, 0.0f);
}

// Each weight fault is refused with the tensor it concerns.
TEST(BertEncoder, CreateRefusesWeightsThatDoNotFitTheConfiguration) {
  const GeneratedModel m = synthetic::generate_model(ModelShape{});
  auto view = SafetensorsView::parse(bytes_of(m.weights));
  ASSERT_OK(view);
  auto base = parse_bert_config(m.config);
  ASSERT_OK(base);
  // The changes are lambdas without captures, which convert to plain function pointers. An empty
  // message marks a case that must succeed. The generated model has one layer, so asking for two
  // makes layer 1 the first one not found, and 384 leaves a remainder of 4 when divided by 5.
  const struct {
    const char* name;
    void (*change)(BertConfig*);
    const char* message;
  } kCases[] = {
      {"vocabulary mismatch", [](BertConfig* c) { c->vocab_size += 1; },
       "tensor \"embeddings.word_embeddings.weight\" has shape ["},
      {"missing layer", [](BertConfig* c) { c->num_hidden_layers = 2; },
       "missing tensor \"encoder.layer.1.attention.self.query.weight\""},
      {"heads do not divide", [](BertConfig* c) { c->num_attention_heads = 5; },
       "hidden_size 384 is not a multiple of num_attention_heads 5"},
      {"no heads", [](BertConfig* c) { c->num_attention_heads = 0; }, "num_attention_heads is 0"},
      {"prefix not present", [](BertConfig* c) { c->model_type = "roberta"; }, ""},
  };
  for (const auto& c : kCases) {
    // Works on a copy, so the change of one case does not carry over into the next.
    BertConfig config = *base;
    c.change(&config);
    auto r = BertEncoder::create(*view, config, nullptr);
    if (std::string_view(c.message).empty()) {
      EXPECT_OK(r);  // unprefixed names are found first
      continue;
    }
    ASSERT_FALSE(r.is_ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

// The prefix comes from model_type. With the type cleared only the plain names are tried, and the
// error names the plain tensor. With the type kept, a tensor found under the prefix but with the
// wrong shape is reported under its prefixed name.
TEST(BertEncoder, PrefixedNamesNeedTheModelTypeAndReportTheirOwnFault) {
  ModelShape shape;
  shape.model_type = "bert";
  shape.prefixed_names = true;
  const GeneratedModel m = synthetic::generate_model(shape);
  auto view = SafetensorsView::parse(bytes_of(m.weights));
  ASSERT_OK(view);
  auto config = parse_bert_config(m.config);
  ASSERT_OK(config);
  EXPECT_OK(BertEncoder::create(*view, *config, nullptr));
  BertConfig untyped = *config;
  untyped.model_type.reset();
  auto r = BertEncoder::create(*view, untyped, nullptr);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "missing tensor \"embeddings.word_embeddings.weight\"");
  // Found under the prefix but misshapen: that fault, not the unprefixed one.
  BertConfig wider = *config;
  wider.intermediate_size += 1;
  r = BertEncoder::create(*view, wider, nullptr);
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.error().message().find("\"bert.encoder.layer.0.intermediate.dense.weight\" has shape"),
            std::string::npos)
      << r.error().message();
}

TEST(BertEncoder, IntegerTensorWhereAWeightBelongsIsRefused) {
  const GeneratedModel m = synthetic::generate_model(ModelShape{});
  auto view = SafetensorsView::parse(bytes_of(m.weights));
  ASSERT_OK(view);
  // Rewrite the document with the bias of the embedding LayerNorm as I32.
  std::vector<TensorToWrite> writes;
  // Names, shapes and bytes are carried over, and one dtype label changes. I32 elements take four
  // bytes, as F32 ones do, so the document can still parse and the refusal comes from create.
  for (const TensorView& t : view->tensors()) {
    TensorToWrite w{t.name, t.dtype, t.shape, t.bytes};
    if (t.name == "embeddings.LayerNorm.bias") w.dtype = TensorDtype::kI32;
    writes.push_back(w);
  }
  const std::string doc = encode_safetensors(writes);
  auto changed = SafetensorsView::parse(bytes_of(doc));
  ASSERT_OK(changed);
  auto config = parse_bert_config(m.config);
  ASSERT_OK(config);
  auto r = BertEncoder::create(*changed, *config, nullptr);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(),
            "tensor \"embeddings.LayerNorm.bias\" has dtype I32; expected F32, F16, BF16 or F64");
}

}  // namespace bert_encoder_test
}  // namespace
}  // namespace tavrin::embedding

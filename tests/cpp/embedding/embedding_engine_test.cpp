/*
 * Tests EmbeddingEngine from loading to statistics, together with the packing and pooling steps it
 * is built on. A text is tokenized, packed into a padded batch, encoded, mean-pooled and
 * normalised, and the result is compared with a float64 pass fed by a separately parsed tokenizer.
 * The load tests give inputs with several faults at once, so the error shows which step ran first,
 * and they check that a failed load does not disturb the engine's state. Most tests share one
 * generated model, and the file tests write it to a temporary directory. Timing is checked with a
 * clock that advances by a fixed step per reading.
 */
#include "embedding/engine/embedding_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>

#include "common/clock.h"
#include "embedding/engine/pooling.h"
#include "embedding/reference_encoder.h"
#include "support/embedding_model.h"
#include "test_util.h"

namespace tavrin::embedding {
namespace {
namespace embedding_engine_test {

using synthetic::GeneratedModel;
using synthetic::ModelShape;
using synthetic::bytes_of;

// Generated on the first call and then shared, so tests must treat it as read-only. The reference
// shapes below spell out its sizes as {384, 6, 64, 2, "gelu"}; a change to the layers or heads
// here must be made there too.
const GeneratedModel& tiny_model() {
  static const GeneratedModel m = [] {
    ModelShape shape;
    shape.layers = 2;
    shape.heads = 6;
    return synthetic::generate_model(shape);
  }();
  return m;
}

Status load(EmbeddingEngine& engine, const GeneratedModel& m) {
  return engine.load_from_bytes(bytes_of(m.weights), m.tokenizer, m.config);
}

// Sums in double so that rounding in the check stays well below the 1e-5 allowed for a unit
// vector.
double norm(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// The engine's embeddings agree with the float64 pass within 1e-4 per
// component, for texts of different lengths embedded together.
TEST(EmbeddingEngine, EmbeddingsMatchFloat64Reference) {
  EmbeddingEngine engine;
  const GeneratedModel& m = tiny_model();
  ASSERT_OK(load(engine, m));
  const std::vector<std::string> texts = {"the quick brown fox", "hello",
                                          "Vector search over a graph index, 中文!"};
  auto got = engine.embed_texts(texts);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), texts.size() * kEmbeddingDimension);
  // The engine does not expose its token ids, so the test parses the same tokenizer document again
  // to get the input for the reference pass. The `true` asks for the special tokens as well, which
  // the engine's own input contains.
  auto tokenizer = Tokenizer::from_json(m.tokenizer);
  ASSERT_OK(tokenizer);
  const synthetic::ReferenceShape ref{384, 6, 64, 2, "gelu"};
  for (size_t i = 0; i < texts.size(); ++i) {
    auto e = (*tokenizer)->encode(texts[i], true);
    ASSERT_OK(e);
    const auto hidden = synthetic::reference_forward(m, ref, e->ids, e->type_ids);
    const auto want = synthetic::reference_embedding(hidden, e->ids.size(), 384);
    // The result is one flat array with a row per text in input order, so row i starts at i *
    // kEmbeddingDimension.
    const std::span<const float> row(got->data() + i * kEmbeddingDimension, kEmbeddingDimension);
    for (size_t k = 0; k < kEmbeddingDimension; ++k)
      ASSERT_NEAR(row[k], want[k], 1e-4) << "text " << i << " component " << k;
    EXPECT_NEAR(norm(row), 1.0, 1e-5);
  }
}

TEST(EmbeddingEngine, PaddingDoesNotChangeAnEmbedding) {
  EmbeddingEngine engine;
  ASSERT_OK(load(engine, tiny_model()));
  // The shorter text comes first. It is the one padded in the joint call, and its row is the start
  // of the result.
  const std::vector<std::string> pair = {"red tree", "the lazy dog was over the stone"};
  auto together = engine.embed_texts(pair);
  auto alone = engine.embed_text(pair[0]);
  ASSERT_OK(together);
  ASSERT_OK(alone);
  for (size_t k = 0; k < kEmbeddingDimension; ++k)
    EXPECT_NEAR((*together)[k], (*alone)[k], 1e-6) << k;
}

TEST(PackEncodings, PadsToTheLongestAndCutsAtTheLimit) {
  // An Encoding lists ids, then token types, then attention mask. The second one uses type 1
  // throughout, so its row can be told from padding, which has type 0.
  Encoding five{{2, 5, 6, 7, 3}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}};
  Encoding nine{{2, 5, 6, 7, 8, 9, 10, 11, 3}, std::vector<uint32_t>(9, 1),
                std::vector<uint32_t>(9, 1)};
  const std::vector<Encoding> batch = {five, nine};
  PackedBatch p = pack_encodings(batch);
  EXPECT_EQ(p.n, 2u);
  EXPECT_EQ(p.t, 9u);
  EXPECT_EQ(std::vector<int64_t>(p.input_ids.begin(), p.input_ids.begin() + 9),
            (std::vector<int64_t>{2, 5, 6, 7, 3, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int64_t>(p.attention_mask.begin(), p.attention_mask.begin() + 9),
            (std::vector<int64_t>{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  // The second row begins at offset 9, the padded width. It is the longest text and so has no
  // padding at all.
  EXPECT_EQ(std::vector<int64_t>(p.token_type_ids.begin() + 9, p.token_type_ids.end()),
            std::vector<int64_t>(9, 1));
  Encoding long_one{std::vector<uint32_t>(300, 5), std::vector<uint32_t>(300, 0),
                    std::vector<uint32_t>(300, 1)};
  // Ends the encoding with token 3 while the rest are 5, so the check below can tell whether the
  // end was cut off or moved up to the limit.
  long_one.ids.back() = 3;
  const std::vector<Encoding> cut = {long_one, five};
  p = pack_encodings(cut);
  EXPECT_EQ(p.t, kMaxSequenceLength);
  EXPECT_EQ(p.input_ids[kMaxSequenceLength - 1], 5);  // the closing token is cut off
}

// A text of 300 tokens keeps its first 256: its embedding is that of the
// first 256 tokens, and it embeds beside a short text.
TEST(EmbeddingEngine, LongTextIsCutToTheLimit) {
  EmbeddingEngine engine;
  ASSERT_OK(load(engine, tiny_model()));
  std::string long_text;
  // With each word a single token, 298 words and the two special tokens make 300. The first 256 of
  // these are [CLS] and 255 words.
  for (int i = 0; i < 298; ++i) long_text += i % 2 ? "red " : "blue ";
  std::string cut_text;  // [CLS] and 255 words: no [SEP]
  // Colours alternate from the same start as above, so word i is the same in both texts.
  for (int i = 0; i < 255; ++i) cut_text += i % 2 ? "red " : "blue ";
  auto whole = engine.embed_texts(std::vector<std::string>{long_text, "hello"});
  ASSERT_OK(whole);
  auto tokenizer = Tokenizer::from_json(tiny_model().tokenizer);
  ASSERT_OK(tokenizer);
  auto e = (*tokenizer)->encode(cut_text, true);
  ASSERT_OK(e);
  // Encoding the 255 words gives 257 tokens, and removing the last leaves 256. The assertion below
  // also confirms that each word became one token.
  e->ids.pop_back();  // drop [SEP]
  e->type_ids.pop_back();
  ASSERT_EQ(e->ids.size(), kMaxSequenceLength);
  const auto hidden = synthetic::reference_forward(tiny_model(), {384, 6, 64, 2, "gelu"},
                                                 e->ids, e->type_ids);
  const auto want = synthetic::reference_embedding(hidden, e->ids.size(), 384);
  for (size_t k = 0; k < kEmbeddingDimension; ++k) ASSERT_NEAR((*whole)[k], want[k], 1e-4) << k;
}

TEST(Pooling, ZeroVectorStaysZeroAndOtherWidthsFail) {
  // Zeros for one row of two positions, 384 wide. Their mean has length 0, and normalising it must
  // not divide by that length.
  const std::vector<float> hidden(2 * 384, 0.0f);
  const std::vector<int64_t> mask = {1, 0};
  auto pooled = mean_pool_normalized(hidden, mask, 1, 2, 384, 384);
  ASSERT_OK(pooled);
  for (float v : *pooled) ASSERT_EQ(v, 0.0f);
  const std::vector<int64_t> none = {0, 0};
  pooled = mean_pool_normalized(hidden, none, 1, 2, 384, 384);  // divided by the floor
  ASSERT_OK(pooled);
  for (float v : *pooled) ASSERT_EQ(v, 0.0f);
  // The hidden states are empty here: the widths 32 and 384 are enough to cause the refusal.
  auto r = mean_pool_normalized({}, mask, 1, 2, 32, 384);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(),
            "Mask multiplication failed: hidden states of shape (1, 2, 32) and the "
            "attention mask expanded to (1, 2, 384) differ");
}

// Loading accepts a width that fits the weights, and the mismatch with the embedding dimension
// only shows up at pooling. That happens after inference, yet the call is still not counted.
TEST(EmbeddingEngine, OtherHiddenSizeLoadsButCannotEmbed) {
  ModelShape shape;
  shape.hidden = 32;
  shape.heads = 2;
  const GeneratedModel m = synthetic::generate_model(shape);
  EmbeddingEngine engine;
  ASSERT_OK(load(engine, m));
  EXPECT_TRUE(engine.is_ready());
  auto r = engine.embed_text("hello");
  ASSERT_FALSE(r.is_ok());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(r.error().message().rfind("Mask multiplication failed: ", 0), 0u);
  EXPECT_EQ(engine.stats().embed_count, 0u);
}

TEST(EmbeddingEngine, UnloadedEngineRefusesToEmbed) {
  EmbeddingEngine engine;
  EXPECT_FALSE(engine.is_ready());
  EXPECT_EQ(engine.weights_source(), WeightsSource::kUnloaded);
  auto r = engine.embed_text("anything");
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "Model not loaded. Call load() first.");
  // An empty list succeeds even without a model, so it has to be answered before the check that
  // one is loaded.
  auto empty = engine.embed_texts({});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  const EngineStats s = engine.stats();
  EXPECT_FALSE(s.initialized);
  EXPECT_EQ(s.embed_count, 0u);
  EXPECT_EQ(s.total_processing_ms, 0.0);
  // A model without a tokenizer (a state no load makes, but the check
  // stands on its own).
  auto view = SafetensorsView::parse(bytes_of(tiny_model().weights));
  ASSERT_OK(view);
  auto config = parse_bert_config(tiny_model().config);
  ASSERT_OK(config);
  auto model = BertEncoder::create(*view, *config, nullptr);
  ASSERT_OK(model);
  // Assembled by hand and passed straight to embed_batch, because a successful load sets the model
  // and the tokenizer together.
  EmbeddingEngineState no_tokenizer;
  no_tokenizer.model = std::move(model).value();
  EXPECT_EQ(embed_batch(no_tokenizer, std::vector<std::string>{"x"}).error().message(),
            "Tokenizer not loaded. Call load() first.");
}

// The load from bytes checks configuration, weights, encoder, tokenizer in
// that order; the first failing step names the error, and the engine keeps
// the model it had.
TEST(EmbeddingEngine, LoadFromBytesFailuresInOrderKeepTheOldModel) {
  const GeneratedModel& m = tiny_model();
  // Renames the key without touching its value. Unknown keys are ignored, so the parser complains
  // about the absent hidden_act and not about the odd name.
  const std::string no_act = [&] {
    std::string c = m.config;
    c.replace(c.find("\"hidden_act\""), std::string("\"hidden_act\"").size(), "\"hidden_axt\"");
    return c;
  }();
  std::string wrong_vocab = m.config;
  // Puts a 9 in front of the existing digits, so 120 would become 9120. The JSON stays valid, but
  // the word embeddings no longer have the configured shape.
  wrong_vocab.replace(wrong_vocab.find("\"vocab_size\":"), 13, "\"vocab_size\":9");
  // Each row repairs the fault of the row before and leaves later inputs broken. The tokenizer is
  // "{" in all four, yet it is named only in the last, once configuration, weights and encoder
  // have passed.
  const struct {
    const char* name;
    std::string weights, tokenizer, config;
    const char* prefix;
  } kCases[] = {
      {"config lacks hidden_act", "", "{", no_act, "Failed to parse config: missing field `hidden_act`"},
      {"empty weights", "", "{", m.config, "Failed to load safetensors: document of 0 bytes"},
      {"weights misshapen", m.weights, "{", wrong_vocab, "Failed to create model: tensor \"embeddings.word_embeddings.weight\""},
      {"tokenizer not JSON", m.weights, "{", m.config, "Failed to load tokenizer: "},
  };
  EmbeddingEngine engine;
  ASSERT_OK(load(engine, m));
  auto before = engine.embed_text("hello world");
  ASSERT_OK(before);
  for (const auto& c : kCases) {
    Status s = engine.load_from_bytes(bytes_of(c.weights), c.tokenizer, c.config);
    ASSERT_FALSE(s.is_ok()) << c.name;
    EXPECT_EQ(s.message().rfind(c.prefix, 0), 0u) << c.name << ": " << s.message();
    EXPECT_TRUE(engine.is_ready());
    EXPECT_EQ(engine.weights_source(), WeightsSource::kByteBuffer);
  }
  auto after = engine.embed_text("hello world");
  ASSERT_OK(after);
  // Exact equality, since the same model on the same text must repeat its result. A half-replaced
  // model would show up here.
  EXPECT_EQ(*after, *before);
  EmbeddingEngine fresh;
  EXPECT_FALSE(fresh.load_from_bytes({}, "{", no_act).is_ok());
  EXPECT_FALSE(fresh.is_ready());
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and its
// own copies of the files.
class EngineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const GeneratedModel& m = tiny_model();
    // Each stream is a temporary that closes at the end of its statement, so the data is written
    // out before a test opens the file.
    std::ofstream(dir_.file("model.safetensors"), std::ios::binary) << m.weights;
    std::ofstream(dir_.file("tokenizer.json"), std::ios::binary) << m.tokenizer;
    std::ofstream(dir_.file("config.json"), std::ios::binary) << m.config;
    std::ofstream(dir_.file("bad.json"), std::ios::binary) << "{";
  }
  std::string file(const char* name) const { return dir_.file(name); }
  tavrin::testing::TempDir dir_;
};

TEST_F(EngineFiles, LoadFromPathsMapsTheWeightsAndEmbedsAsFromBytes) {
  EmbeddingEngine mapped, copied;
  ASSERT_OK(mapped.load_from_paths(file("model.safetensors"), file("tokenizer.json"),
                                   file("config.json")));
  EXPECT_EQ(mapped.weights_source(), WeightsSource::kMmappedFile);
  ASSERT_OK(load(copied, tiny_model()));
  auto a = mapped.embed_text("graph of the city");
  auto b = copied.embed_text("graph of the city");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Mapped and copied weights hold the same bytes, so the results must be identical and not merely
  // close.
  EXPECT_EQ(*a, *b);
}

// From paths the order is configuration, tokenizer, weights, whereas loading from bytes reaches
// the tokenizer last. Rows move forward one step at a time, with later inputs still absent, so
// each message proves that the earlier steps passed. /dev/null can be opened but is refused
// because it is not a regular file.
TEST_F(EngineFiles, LoadFromPathsFailuresInOrder) {
  const std::string missing = file("missing.json");
  const struct {
    std::string weights, tokenizer, config;
    std::string message;
  } kCases[] = {
      {missing, missing, missing,
       "Failed to read config at " + missing + ": No such file or directory (os error 2)"},
      {missing, missing, file("bad.json"), "Failed to parse config: "},
      {missing, missing, file("config.json"),
       "Failed to read tokenizer at " + missing + ": No such file or directory (os error 2)"},
      {missing, file("bad.json"), file("config.json"), "Failed to load tokenizer: "},
      {missing, file("tokenizer.json"), file("config.json"),
       "Failed to memory-map safetensors at " + missing + ": No such file or directory (os error 2)"},
      {file("bad.json"), file("tokenizer.json"), file("config.json"),
       "Failed to memory-map safetensors at " + file("bad.json") + ": document of 1 bytes"},
      {file("model.safetensors"), file("tokenizer.json"), "/dev/null",
       "Failed to read config at /dev/null: not a regular file"},
  };
  // One engine serves all rows, so a failure that left part of a model behind would be caught by a
  // later readiness check.
  EmbeddingEngine engine;
  for (const auto& c : kCases) {
    Status s = engine.load_from_paths(c.weights, c.tokenizer, c.config);
    ASSERT_FALSE(s.is_ok()) << c.message;
    EXPECT_EQ(s.message().rfind(c.message, 0), 0u) << s.message();
    EXPECT_FALSE(engine.is_ready());
  }
}

// A clock whose every monotonic reading is 1.5 ms after the one before.
class SteppingClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override {
    // Counts before multiplying, so the first reading is 1.5 ms, the second 3 ms and the third 4.5
    // ms.
    return std::chrono::nanoseconds(1'500'000 * ++reads_);
  }
  WallTime wall() const override { return {}; }
  // Returns at once without waiting, so time moves only when monotonic is read.
  void wait_for(CondVar&, std::chrono::nanoseconds) const override {}

 private:
  // Mutable because reading the clock is a const call, and atomic so that readings from several
  // threads stay distinct.
  mutable std::atomic<int64_t> reads_{0};
};

// Statistics count texts and time successful calls only (one reading
// before the lock, one after inference); loads leave them alone.
TEST(EmbeddingEngine, StatisticsCountTextsAndTimeSuccessfulCalls) {
  EmbeddingEngine engine(std::make_shared<SteppingClock>());
  ASSERT_FALSE(engine.embed_text("x").is_ok());  // unloaded: not counted
  EXPECT_EQ(engine.stats().embed_count, 0u);
  EXPECT_EQ(engine.stats().total_processing_ms, 0.0);
  ASSERT_OK(load(engine, tiny_model()));
  ASSERT_OK(engine.embed_texts(std::vector<std::string>{"a", "b", "c"}));
  ASSERT_OK(engine.embed_text("d"));
  ASSERT_OK(engine.embed_texts({}));  // empty: no clock, no count
  // Three texts and then one give a count of 4 from two calls. The failed call takes reading 1,
  // the first success readings 2 and 3, and the second readings 4 and 5, so the total is 1.5 + 1.5
  // = 3 ms.
  EngineStats s = engine.stats();
  EXPECT_TRUE(s.initialized);
  EXPECT_EQ(s.embed_count, 4u);
  // The failed call read the clock once before it failed; each successful
  // call spans exactly one step.
  EXPECT_DOUBLE_EQ(s.total_processing_ms, 3.0);
  ASSERT_OK(load(engine, tiny_model()));  // a reload keeps the figures
  EXPECT_EQ(engine.stats().embed_count, 4u);
  EXPECT_DOUBLE_EQ(engine.stats().total_processing_ms, 3.0);
}

}  // namespace embedding_engine_test
}  // namespace
}  // namespace tavrin::embedding

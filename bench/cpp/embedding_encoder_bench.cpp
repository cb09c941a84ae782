// The embedding engine on a model of MiniLM-L6's shape (vocabulary 30,522,
// 6 layers of 384, 12 heads, feed-forward 1,536) with seeded random weights
// (no trained weights exist here: the figures are of speed only), written to
// a temporary directory and loaded from its paths (memory-mapped) as a host
// would. For batches of 1, 8 and 32 texts of about 60 tokens: texts/s and
// tokens/s of whole embedding calls, the latency of a call, and the
// encoder's achieved GFLOP/s beside OpenBLAS cblas_sgemm on the same matrix
// shapes, split over the same shared pool the same way, in the same run.
//   embedding_bench [seconds per figure = 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/thread_pool.h"
#include "embedding/encoder/bert_encoder.h"
#include "embedding/encoder/matrix_ops.h"
#include "embedding/engine/embedding_engine.h"
#include "embedding/model/bert_config_format.h"
#include "embedding/model/mapped_safetensors.h"
#include "support/embedding_model.h"

namespace {

using namespace tavrin;
using namespace tavrin::embedding;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs `f` until `budget` seconds have passed (at least `min_runs` times);
// returns the seconds of each run.
template <class F>
std::vector<double> time_runs(double budget, int min_runs, F f) {
  std::vector<double> runs;
  const auto start = Clock::now();
  while (static_cast<int>(runs.size()) < min_runs || seconds_since(start) < budget) {
    const auto t = Clock::now();
    f();
    runs.push_back(seconds_since(t));
  }
  return runs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A text of `words` known words (one token each).
std::string make_text(uint64_t seed, int words) {
  const auto& vocab = synthetic::vocabulary_words();
  std::string text;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < words; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (i) text += ' ';
    text += vocab[x % vocab.size()];
  }
  return text;
}

// The linear-layer products of one forward pass over `rows` rows, run as
// the encoder runs them: row chunks of the pool, single-threaded sgemm.
double sgemm_seconds(size_t rows, size_t h, size_t inter, size_t layers,
                     std::vector<float>& a, std::vector<float>& w,
                     std::vector<float>& out) {
  const auto t = Clock::now();
  for (size_t l = 0; l < layers; ++l) {
    struct Shape {
      size_t n, k;
    };
    // Q, K, V and the attention output: H by H; then H to I and I to H.
    for (Shape s : {Shape{h, h}, Shape{h, h}, Shape{h, h}, Shape{h, h},
                    Shape{inter, h}, Shape{h, inter}})
      parallel_chunks(rows, 16, [&](size_t, size_t lo, size_t hi) {
        gemm_abt(hi - lo, s.n, s.k, 1.0f, a.data() + lo * s.k, s.k, w.data(), s.k, 1.0f,
                 out.data() + lo * s.n, s.n);
      });
  }
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 2.0;
  synthetic::ModelShape shape;
  shape.vocab_size = 30522;
  shape.layers = 6;
  shape.heads = 12;
  shape.intermediate = 1536;
  shape.seed = 42;
  const auto generated = synthetic::generate_model(shape);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-embedding-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string weights = write("model.safetensors", generated.weights);
  const std::string tokenizer = write("tokenizer.json", generated.tokenizer);
  const std::string config = write("config.json", generated.config);

  EmbeddingEngine engine;
  if (Status s = engine.load_from_paths(weights, tokenizer, config); !s.is_ok()) {
    std::fprintf(stderr, "load: %s\n", s.message().c_str());
    return 1;
  }
  // The same model as a bare encoder, for the encoder-only figures.
  auto mapped = MappedSafetensors::open(durable::posix_file_system(), weights);
  auto parsed_config = parse_bert_config(generated.config);
  auto encoder = BertEncoder::create((*mapped)->view(), *parsed_config, *mapped);
  auto tok = Tokenizer::from_json(generated.tokenizer);
  if (!encoder || !tok) return 1;

  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("MiniLM-L6-shaped random model (vocab 30522, 6 x 384, 12 heads, ff 1536), "
              "loaded from paths; pool %zu workers; load average %.2f %.2f %.2f\n",
              pool_concurrency(), load[0], load[1], load[2]);
  std::printf("%-6s %10s %12s %12s %14s %14s %12s %8s\n", "batch", "texts/s", "tokens/s",
              "call p50 ms", "encoder GF/s", "sgemm GF/s", "enc/sgemm", "tokens");

  const size_t h = shape.hidden, inter = shape.intermediate;
  for (size_t batch : {1, 8, 32}) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < batch; ++i) texts.push_back(make_text(i + 1, 58));
    auto encodings = (*tok)->encode_batch(texts, true);
    if (!encodings) return 1;
    size_t tokens = 0;
    std::vector<size_t> lengths;
    for (const Encoding& e : *encodings) {
      tokens += e.ids.size();
      lengths.push_back(e.ids.size());
    }
    // Whole calls: tokenise, encode, pool, normalise.
    (void)engine.embed_texts(texts);  // warm
    const auto calls = time_runs(budget, 3, [&] { (void)engine.embed_texts(texts); });
    const double call = median(calls);
    // The encoder alone.
    const PackedBatch packed = pack_encodings(*encodings);
    const EncoderInput input{packed.n, packed.t, packed.input_ids, packed.token_type_ids,
                             packed.attention_mask};
    const auto forwards = time_runs(budget, 3, [&] { (void)(*encoder)->forward(input); });
    const double encoder_gflops = (*encoder)->forward_flops(lengths) / median(forwards) / 1e9;
    // sgemm on the linear layers' shapes over the same rows.
    std::vector<float> a(tokens * inter, 0.01f), w(inter * h, 0.02f), out(tokens * inter, 0.0f);
    const auto gemms = time_runs(budget, 3, [&] {
      (void)sgemm_seconds(tokens, h, inter, shape.layers, a, w, out);
    });
    const double linear_flops =
        static_cast<double>(shape.layers) * 2.0 * static_cast<double>(tokens) *
        (4.0 * static_cast<double>(h * h) + 2.0 * static_cast<double>(h * inter));
    const double sgemm_gflops = linear_flops / median(gemms) / 1e9;
    std::printf("%-6zu %10.1f %12.0f %12.2f %14.1f %14.1f %11.0f%% %8zu\n", batch,
                static_cast<double>(batch) / call, static_cast<double>(tokens) / call,
                call * 1e3, encoder_gflops, sgemm_gflops,
                100.0 * encoder_gflops / sgemm_gflops, tokens);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

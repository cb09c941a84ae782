// Value normalisation and word tokenizing: the per-value work of indexing
// an entity. Texts are titles of mixed case (ASCII, or with accented and
// Greek letters that take the ICU path), short enough to stay unhashed;
// one benchmark iteration = one text. BM_LowerCase range 1 sends the same
// ASCII texts, plus one accented letter, through ICU, so its two rows show
// what the ASCII fast path saves.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metadata_index/normalize.h"
#include "metadata_index/unicode_text.h"
#include "metadata_index/words.h"

namespace {

using namespace tavrin::metadata_index;

constexpr size_t kTexts = 1024;

std::vector<std::string> titles(bool ascii) {
  static const char* const kAscii[] = {"The", "Quick", "BROWN", "fox", "Jumps",
                                       "over", "LAZY", "dogs", "2024", "x_1"};
  static const char* const kMixed[] = {"Caf\xC3\xA9", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                                       "Stra\xC3\x9F" "e", "na\xC3\xAF" "ve", "Jumps",
                                       "\xC3\x89T\xC3\x89", "LAZY", "dogs", "2024", "x_1"};
  std::vector<std::string> out;
  uint32_t r = 42;
  for (size_t i = 0; i < kTexts; ++i) {
    std::string t = "  ";
    for (int w = 0; w < 6; ++w) {
      r = r * 1664525u + 1013904223u;
      t += (ascii ? kAscii : kMixed)[(r >> 16) % 10];
      t += ' ';
    }
    out.push_back(t);
  }
  return out;
}

void BM_NormalizeString(benchmark::State& state) {
  const auto texts = titles(state.range(0) == 0);
  size_t i = 0;
  for (auto _ : state) {
    std::string s = normalize_string(texts[i], 60000);
    benchmark::DoNotOptimize(s.data());
    i = (i + 1) & (kTexts - 1);
  }
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_NormalizeString)->DenseRange(0, 1);

void BM_LowerCase(benchmark::State& state) {
  const auto texts = titles(true);
  // A trailing non-ASCII letter sends the same text down the ICU path.
  std::vector<std::string> inputs = texts;
  if (state.range(0) == 1)
    for (auto& t : inputs) t += "\xC3\xA9";
  size_t i = 0;
  for (auto _ : state) {
    std::string s = lower_case(inputs[i]);
    benchmark::DoNotOptimize(s.data());
    i = (i + 1) & (kTexts - 1);
  }
  state.SetLabel(state.range(0) == 0 ? "ascii_fast_path" : "icu");
}
BENCHMARK(BM_LowerCase)->DenseRange(0, 1);

void BM_TokenizeWords(benchmark::State& state) {
  const auto texts = titles(state.range(0) == 0);
  size_t i = 0;
  for (auto _ : state) {
    auto words = tokenize_words(texts[i]);
    benchmark::DoNotOptimize(words.data());
    i = (i + 1) & (kTexts - 1);
  }
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_TokenizeWords)->DenseRange(0, 1);

void BM_ValueHash(benchmark::State& state) {
  const auto texts = titles(true);
  size_t i = 0;
  for (auto _ : state) {
    std::string s = value_hash(texts[i]);
    benchmark::DoNotOptimize(s.data());
    i = (i + 1) & (kTexts - 1);
  }
}
BENCHMARK(BM_ValueHash);

}  // namespace

BENCHMARK_MAIN();

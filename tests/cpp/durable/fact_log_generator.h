// Whole generation logs written with the fact segment writer: the
// benchmark log of after-images with vectors, and a small log using every
// record type that the projection serves. Shared by the tests, the
// benchmark and bench/cpp/fact_segment_gen.cpp (which writes them for
// benchmarks outside C++).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fact_segment_writer.h"

namespace tavrin::testing::fact_log {

// A log of single-noun after-image facts, generations 1, 2, ..., each with
// a small metadata map and a vector of `dims` pseudo-random numbers, split
// into segments of about `segment_bytes`; the benchmark and generator form.
struct AfterImageLogOptions {
  uint64_t total_bytes = 100ull << 20;
  uint64_t segment_bytes = 16ull << 20;
  size_t dims = 384;
  bool f32 = false;  // float 32 elements instead of JavaScript's float 64
  uint64_t seed = 1;
};

// Writes the log into `dir` as 00000001.seg, 00000002.seg, ...; returns the
// paths oldest first (empty when a file cannot be written).
inline std::vector<std::string> write_after_image_log(
    const std::string& dir, const AfterImageLogOptions& options) {
  std::vector<std::string> paths;
  uint64_t state = options.seed * 0x9E3779B97F4A7C15ull + 1;
  auto next_unit = [&state] {  // xorshift64*, mapped to [-1, 1)
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t r = state * 0x2545F4914F6CDD1Dull;
    return static_cast<double>(r >> 11) * 0x1.0p-52 - 1.0;
  };
  uint64_t written = 0;
  uint64_t generation = 0;
  std::string seg;
  auto flush = [&] {
    char name[32];
    std::snprintf(name, sizeof name, "/%08zu.seg", paths.size() + 1);
    if (!write_file(dir + name, seg)) return false;
    paths.push_back(dir + name);
    written += seg.size();
    seg.clear();
    return true;
  };
  std::vector<double> values(options.dims);
  while (written + seg.size() < options.total_bytes) {
    if (seg.empty()) seg = segment_header();
    ++generation;
    for (double& v : values) v = next_unit();
    MsgpackWriter meta;
    meta.map(3).str("type").str("document");
    meta.str("name").str("entity-" + std::to_string(generation));
    meta.str("createdAt").uint(1700000000000 + generation);
    append_frame(&seg, fact(generation,
                            {noun_after_image(Id::of(generation), generation,
                                              Leg::of(values, options.f32),
                                              meta.bytes())},
                            1700000000000 + generation));
    if (seg.size() >= options.segment_bytes && !flush()) return {};
  }
  if (!seg.empty() && !flush()) return {};
  return paths;
}

// A small log using every record type that the projection serves, over
// `segments` segments; every fact projects to at most one row.
inline std::vector<std::string> write_mixed_log(const std::string& dir,
                                                int segments = 3) {
  std::vector<std::string> paths;
  uint64_t g = 0;
  for (int s = 0; s < segments; ++s) {
    std::string seg = segment_header();
    auto add = [&](std::vector<std::string> records) {
      append_frame(&seg, fact(++g, records));
    };
    if (s == 0) add({log_genesis(32, Id::of(999), 1700000000000)});
    for (uint64_t i = 0; i < 8; ++i) {
      const uint64_t n = s * 100 + i;
      add({batch_meta(MsgpackWriter().map(1).str("actor").str("gen").bytes()),
           noun_after_image(Id::of(n), n + 1, Leg::of({0.5, -1.0, n * 1.0}),
                            MsgpackWriter()
                                .map(2)
                                .str("kind")
                                .str("note")
                                .uint(7)
                                .array(2)
                                .f64(1.5)
                                .nil()
                                .bytes())});
      add({embed_pending(Id::of(n), 1700000000000 + n)});
      add({embed_landed(Id::of(n), Leg::of({1.0, 2.0, 3.0}, true))});
      if (i > 0)
        add({verb_after_image(Id::of(n + 5000), n + 10000, Id::of(n - 1), n,
                              Id::of(n), n + 1, Leg::none(), "references")});
      add({blob_manifest(static_cast<uint8_t>(n), 64 + n, "image/png", 0)});
      add({projection_note()});
      if (i % 3 == 2) add({noun_tombstone(Id::of(n - 2))});
      if (i % 4 == 3) add({verb_tombstone(Id::of(n + 4999))});
      add({});  // a fact with no records
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%08d.seg", s + 1);
    if (!write_file(dir + name, seg)) return {};
    paths.push_back(dir + name);
  }
  return paths;
}

}  // namespace tavrin::testing::fact_log

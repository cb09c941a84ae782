/*
 * Checks how build options are derived: the PQ m from the dimension, the mode from its text, and
 * the full options from an optional configuration. Two tables cover resolve_build_options. One
 * compares accepted configurations with a Want, whose defaults are the result expected without a
 * configuration; the other pins the messages of refusals and which check comes first when several
 * fields are bad.
 */
#include "vector/build_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "vector/pq_planning.h"

namespace tavrin::vector {
namespace {
namespace build_config_test {

// The expected m is dim / dsub, where dsub is the divisor of dim nearest 8 and the smaller one
// wins a tie. For 100 the candidates 5 and 10 are 3 and 2 away, so dsub is 10 and m is 10. For 17,
// dsub 1 is 7 away and 17 is 9 away, so m is 17. The largest dimension is a prime, which likewise
// leaves dsub 1.
TEST(PqDeriveM, SubDimensionNearestEight) {
  struct Case {
    uint64_t dim, m;
  };
  const std::vector<Case> cases = {
      {128, 16}, {384, 48}, {100, 10}, {63, 9},  // dsub 7 beats 9 on the tie
      {8, 1},    {13, 1},   {17, 17},  {15, 3},  {1, 1},  {0, 1},
      {12, 2},   {10, 1},   {24, 3},   {1536, 192}, {4294967291ull, 4294967291ull},
  };
  for (const Case& c : cases) EXPECT_EQ(pq_derive_m(c.dim), c.m) << c.dim;
}

TEST(ParseMode, ExactTexts) {
  EXPECT_EQ(parse_mode(std::nullopt).value(), DiskAnnMode::kAuto);
  EXPECT_EQ(parse_mode("in-memory").value(), DiskAnnMode::kInMemory);
  EXPECT_EQ(parse_mode("hybrid").value(), DiskAnnMode::kHybrid);
  EXPECT_EQ(parse_mode("on-disk").value(), DiskAnnMode::kOnDisk);
  // An absent mode means kAuto, yet the text auto is refused, as are an empty text, a different
  // case and a trailing space. The message repeats the text unchanged.
  for (const char* text : {"Hybrid", "", "ondisk", "hybrid ", "auto"}) {
    auto mode = parse_mode(std::string(text));
    ASSERT_FALSE(mode.is_ok()) << text;
    EXPECT_EQ(mode.error().message(),
              std::string("unknown DiskANN mode '") + text +
                  "' (expected 'in-memory', 'hybrid', or 'on-disk')");
  }
}

// parallel false and batch 7 differ from the defaults in Want, true and 64, so a result that drops
// the given values fails.
DiskAnnVamanaConfig vamana(uint32_t r, uint32_t l, double alpha, uint64_t seed,
                           bool negative = false) {
  DiskAnnVamanaConfig v;
  v.max_degree = r;
  v.search_list_size = l;
  v.alpha = alpha;
  v.seed = BigIntWord{negative, seed, true};
  v.parallel = false;
  v.parallel_batch = 7;
  return v;
}

// The defaults are for dim 128, where m is 128 / 8 = 16. The mode is kHybrid although parse_mode
// gives kAuto for an absent one, so resolving has to settle it.
struct Want {
  uint64_t max_degree = 64, search_list_size = 100;
  float alpha = 1.2f;
  uint64_t seed = 0xD15CA4440FFFF00Dull;
  bool parallel = true;
  uint64_t parallel_batch = 64;
  DiskAnnMode mode = DiskAnnMode::kHybrid;
  std::optional<PqConfig> pq = PqConfig{16, 256, 25, 200000, 8};
  std::optional<std::string> mmap_path;
};

TEST(ResolveBuildOptions, Table) {
  struct Case {
    const char* name;
    std::optional<DiskAnnConfig> config;
    uint64_t dim;
    Want want;
  };
  // Each edit starts from a default DiskAnnConfig, so a row shows just the fields it sets.
  auto with = [](auto edit) {
    DiskAnnConfig c;
    edit(c);
    return std::optional<DiskAnnConfig>(c);
  };
  Want given_vamana;
  given_vamana.max_degree = 32;
  given_vamana.search_list_size = 50;
  given_vamana.alpha = 1.5f;
  given_vamana.seed = 5;
  given_vamana.parallel = false;
  given_vamana.parallel_batch = 7;
  Want in_memory;
  in_memory.mode = DiskAnnMode::kInMemory;
  in_memory.pq = std::nullopt;
  Want m10;
  m10.pq->m = 10;
  Want m48;
  m48.pq->m = 48;
  Want small_pq;
  // m is given as 0 and becomes 16 from dim 128; the other three given numbers pass through, the 0
  // included.
  small_pq.pq = PqConfig{16, 16, 10, 0, 8};
  Want m_as_given;
  m_as_given.pq = PqConfig{7, 1, 2, 3, 8};
  Want on_disk;
  on_disk.mode = DiskAnnMode::kOnDisk;
  Want mapped;
  mapped.mmap_path = "rows/graph.bin";
  Want alpha_nearest;
  alpha_nearest.max_degree = 32;
  alpha_nearest.search_list_size = 50;
  alpha_nearest.alpha = 0.1f;
  alpha_nearest.seed = 0;
  alpha_nearest.parallel = false;
  alpha_nearest.parallel_batch = 7;
  Want alpha_huge = alpha_nearest;
  // 1e300 is beyond the largest float, about 3.4e38, and is expected to become infinity, not an
  // error.
  alpha_huge.alpha = std::numeric_limits<float>::infinity();

  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, 128, {}},
      {"empty configuration", with([](DiskAnnConfig&) {}), 128, {}},
      {"m from dim 100", std::nullopt, 100, m10},
      {"m from dim 384", std::nullopt, 384, m48},
      {"vamana given; a seed of 2^64 + 5 is 5",
       with([](DiskAnnConfig& c) {
         c.vamana = vamana(32, 50, 1.5, 5);
         // Marks the seed as longer than the one word kept, so 2^64 + 5 must come out as its low
         // 64 bits, 5.
         c.vamana->seed.single_word = false;
       }),
       128, given_vamana},
      {"alpha to the nearest f32",
       with([](DiskAnnConfig& c) { c.vamana = vamana(32, 50, 0.1, 0); }), 128,
       alpha_nearest},
      {"alpha past the f32 range",
       with([](DiskAnnConfig& c) { c.vamana = vamana(32, 50, 1e300, 0); }),
       128, alpha_huge},
      {"pq m 0 derived, the rest as given",
       with([](DiskAnnConfig& c) { c.pq = DiskAnnPqConfig{0, 16, 10, 0}; }),
       128, small_pq},
      {"pq values are not checked here",
       with([](DiskAnnConfig& c) { c.pq = DiskAnnPqConfig{7, 1, 2, 3}; }), 128,
       m_as_given},
      {"in-memory: no PQ, unknown kind ignored",
       with([](DiskAnnConfig& c) {
         c.mode = "in-memory";
         c.pq = DiskAnnPqConfig{7, 1, 2, 3};
         // The kind disk is an error in hybrid mode, as RefusalsInOrder shows; in-memory must not
         // look at it.
         c.adjacency = DiskAnnAdjacencyBackend{"disk", std::nullopt};
       }),
       128, in_memory},
      {"in-memory: mmap without a path ignored",
       with([](DiskAnnConfig& c) {
         c.mode = "in-memory";
         c.adjacency = DiskAnnAdjacencyBackend{"mmap", std::nullopt};
       }),
       128, in_memory},
      {"on-disk", with([](DiskAnnConfig& c) { c.mode = "on-disk"; }), 128,
       on_disk},
      {"ram drops a given path",
       with([](DiskAnnConfig& c) {
         c.adjacency = DiskAnnAdjacencyBackend{"ram", "rows/graph.bin"};
       }),
       128, {}},
      {"mmap with its path",
       with([](DiskAnnConfig& c) {
         c.adjacency = DiskAnnAdjacencyBackend{"mmap", "rows/graph.bin"};
       }),
       128, mapped},
  };
  for (const Case& c : cases) {
    auto got = resolve_build_options(c.config, c.dim);
    ASSERT_OK(got);
    const BuildOptions& o = *got;
    const Want& w = c.want;
    EXPECT_EQ(o.vamana.max_degree, w.max_degree) << c.name;
    EXPECT_EQ(o.vamana.search_list_size, w.search_list_size) << c.name;
    // Exact equality suits a plain narrowing and lets infinity equal infinity, where a difference
    // would be NaN.
    EXPECT_EQ(o.vamana.alpha, w.alpha) << c.name;
    EXPECT_EQ(o.vamana.seed, w.seed) << c.name;
    EXPECT_EQ(o.vamana.parallel, w.parallel) << c.name;
    EXPECT_EQ(o.vamana.parallel_batch, w.parallel_batch) << c.name;
    EXPECT_EQ(o.mode, w.mode) << c.name;
    EXPECT_EQ(o.mmap_path, w.mmap_path) << c.name;
    // Stops before the fields are read: with a pq in the result only, w.pq would be empty when
    // dereferenced.
    ASSERT_EQ(o.pq.has_value(), w.pq.has_value()) << c.name;
    if (o.pq) {
      EXPECT_EQ(o.pq->m, w.pq->m) << c.name;
      EXPECT_EQ(o.pq->ksub, w.pq->ksub) << c.name;
      EXPECT_EQ(o.pq->iterations, w.pq->iterations) << c.name;
      EXPECT_EQ(o.pq->training_sample, w.pq->training_sample) << c.name;
      EXPECT_EQ(o.pq->bits_per_code, w.pq->bits_per_code) << c.name;
    }
  }
}

// The seed is checked before the mode and the mode before the adjacency kind. Rows with several
// bad fields show it, since the first failing check supplies the message.
TEST(ResolveBuildOptions, RefusalsInOrder) {
  const std::string kSeed = "BigInt must be non-negative";
  const std::string kMode =
      "unknown DiskANN mode 'Hybrid' (expected 'in-memory', 'hybrid', or "
      "'on-disk')";
  const std::string kKind =
      "unknown adjacency backend 'disk' (expected 'ram' or 'mmap')";
  const std::string kPath = "adjacency.mmap_path required when kind='mmap'";
  struct Case {
    const char* name;
    DiskAnnConfig config;
    std::string want;
  };
  DiskAnnConfig negative_seed;
  negative_seed.vamana = vamana(64, 100, 1.2, 1, /*negative=*/true);
  DiskAnnConfig seed_before_mode = negative_seed;
  seed_before_mode.mode = "Hybrid";
  seed_before_mode.adjacency = DiskAnnAdjacencyBackend{"disk", std::nullopt};
  // In-memory ignores the PQ and adjacency settings but still checks the seed.
  DiskAnnConfig seed_in_memory = negative_seed;
  seed_in_memory.mode = "in-memory";
  DiskAnnConfig mode_before_kind;
  mode_before_kind.mode = "Hybrid";
  mode_before_kind.adjacency = DiskAnnAdjacencyBackend{"disk", std::nullopt};
  // With no mode set, the adjacency is checked just as it is for hybrid.
  DiskAnnConfig kind;
  kind.adjacency = DiskAnnAdjacencyBackend{"disk", std::nullopt};
  DiskAnnConfig kind_hybrid = kind;
  kind_hybrid.mode = "hybrid";
  DiskAnnConfig kind_case;
  // A path is given, so the spelling of the kind is the one thing wrong.
  kind_case.adjacency = DiskAnnAdjacencyBackend{"MMAP", "x"};
  DiskAnnConfig path;
  path.mode = "on-disk";
  path.adjacency = DiskAnnAdjacencyBackend{"mmap", std::nullopt};
  const std::vector<Case> cases = {
      {"negative seed", negative_seed, kSeed},
      {"seed before mode and kind", seed_before_mode, kSeed},
      {"seed also in-memory", seed_in_memory, kSeed},
      {"mode before kind", mode_before_kind, kMode},
      {"unknown kind, no mode", kind, kKind},
      {"unknown kind, hybrid", kind_hybrid, kKind},
      {"kind is case-sensitive", kind_case,
       "unknown adjacency backend 'MMAP' (expected 'ram' or 'mmap')"},
      {"mmap without a path", path, kPath},
  };
  for (const Case& c : cases) {
    auto got = resolve_build_options(c.config, 128);
    ASSERT_FALSE(got.is_ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace build_config_test
}  // namespace
}  // namespace tavrin::vector

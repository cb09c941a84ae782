#include "graph/table_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace tavrin::graph {
namespace {
namespace table_directory_test {

// Masks checked against a std::map through the array's growth: keys far
// above the array's reach are set first (they go to the hash map), then
// enough dense keys to grow the array past them, then bits are moved the
// way a compaction moves them. Every key read from both places must answer
// with exactly the bits set and not cleared.
TEST(TableDirectory, MasksMatchAModelAsTheArrayGrowsPastMappedKeys) {
  struct Case {
    const char* name;
    uint64_t far_stride;  // the keys set before the array reaches them
    uint64_t dense_keys;  // then keys 0..dense_keys - 1
  };
  const Case cases[] = {
      {"array grows past every far key", 9973, 400000},
      {"array grows past some far keys", 40009, 200000},
      {"far keys beyond any growth", uint64_t{1} << 40, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDirectory dir;
    std::map<uint64_t, uint32_t> model;
    auto set = [&](uint64_t key, uint32_t bits) {
      dir.set(key, bits);
      model[key] |= bits;
    };
    auto check = [&](const char* when) {
      for (const auto& [key, bits] : model)
        ASSERT_EQ(dir.mask(key), bits) << when << " key " << key;
      ASSERT_EQ(dir.mask(c.dense_keys + 12345678), 0u) << when;
    };
    for (uint64_t i = 1; i <= 64; ++i) set(i * c.far_stride, 1u << (i % 3));
    check("far keys only");
    std::mt19937_64 rng(7);
    for (uint64_t key = 0; key < c.dense_keys; ++key)
      set(key, 1u << (4 + rng() % 4));
    for (uint64_t i = 1; i <= 64; i += 2) set(i * c.far_stride, 1u << 9);
    check("after growth");
    // A compaction of slots 1, 2 and 9 into slot 20 over every far key.
    for (uint64_t i = 1; i <= 64; ++i) {
      const uint64_t key = i * c.far_stride;
      const uint32_t old = (1u << 1) | (1u << 2) | (1u << 9);
      dir.replace(key, old, 1u << 20);
      model[key] = (model[key] & ~old) | (1u << 20);
    }
    check("after replace");
  }
}

}  // namespace table_directory_test
}  // namespace
}  // namespace tavrin::graph

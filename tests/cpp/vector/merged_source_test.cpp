/*
 * Checks how MergedVectorSource joins the kept slots of an existing index file and a buffer of new
 * vectors into one numbered sequence. A helper writes a tiny index into a temporary directory and
 * opens it again, so both tests work on a real file. One test pins which error wins when the
 * inputs are bad, the other the order, values and alignment of the vectors handed out.
 */
#include "vector/rebuild/merged_source.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dkan_test_index.h"
#include "test_util.h"

namespace tavrin::vector {
namespace {
namespace merged_source_test {

using ::tavrin::testing::TempDir;
using namespace test_index;

// An index of five 2-d vectors (slot s holds {s, 10 s}); with PQ m 1 its
// vector section follows 5 code bytes and so starts unaligned.
DkanFile five(const TempDir& dir, bool pq) {
  std::vector<float> v;
  // Slot 3 becomes {3, 30}, so a value read back tells which slot it came from.
  for (int s = 0; s < 5; ++s) v.insert(v.end(), {float(s), float(10 * s)});
  std::vector<std::vector<uint32_t>> rows = {{1}, {2}, {3}, {4}, {0}};
  TestIndex index =
      pq ? pq_index(2, v, rows, 1, 0, 1, 4) : plain_index(2, v, rows, 1, 0);
  const std::string path = dir.file(pq ? "pq.dkan" : "plain.dkan");
  write_bytes(path, image_of(index));
  auto file =
      DkanFile::open(durable::posix_file_system(), path, DiskAnnMode::kAuto);
  EXPECT_TRUE(file.is_ok());
  return std::move(file).value();
}

// Several cases break more than one rule, and the expected message shows which check comes first.
// The first case has dim 0, a slot outside the index and a missing buffer, yet only dim is
// reported.
TEST(MergedSource, RefusalsInOrder) {
  TempDir dir;
  const DkanFile existing = five(dir, false);
  const std::vector<float> delta2 = {1, 2, 3, 4};  // two 2-d vectors
  // Five vectors have slots 0 to 4, so 4 is the last slot inside the index and 5 the first
  // outside.
  const std::vector<uint32_t> none, ok = {4}, outside = {5};
  const struct {
    const DkanFile* existing;
    std::span<const uint32_t> live;
    // A pointer, so that a missing buffer can be told from an empty one: null is refused with a
    // count of 1, while with a count of 0 the complaint is about the empty source.
    const std::vector<float>* delta;
    uint32_t count, dim;
    const char* error;
  } cases[] = {
      {&existing, outside, nullptr, 1, 0, "dim must be > 0"},
      {&existing, ok, &delta2, 2, 4,
       "config error: existing index dim does not match requested dim"},
      {&existing, outside, &delta2, 2, 2,
       "config error: live_old_slots contains a slot outside the existing "
       "index"},
      {nullptr, ok, &delta2, 2, 2,
       "config error: live_old_slots is non-empty but existing is None"},
      {nullptr, none, nullptr, 1, 2,
       "config error: delta_count > 0 but delta buffer is None"},
      {nullptr, none, &delta2, 1, 2,
       "config error: delta buffer size does not match delta_count * dim"},
      {nullptr, none, nullptr, 0, 2,
       "vector source must have at least one element"},
      {&existing, none, nullptr, 0, 2,
       "vector source must have at least one element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto s =
        MergedVectorSource::make(c.existing, c.live, c.delta, c.count, c.dim);
    // Stops here if a case is accepted, since there would be no error to read the message from.
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// Old slots in the given order (a repeated one twice), then the new ones;
// the same from an unaligned vector section.
TEST(MergedSource, NodeOrder) {
  TempDir dir;
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "unaligned section" : "aligned section");
    const DkanFile existing = five(dir, pq);
    const auto address =
        reinterpret_cast<uintptr_t>(existing.vectors_bytes().data());
    // Guards the setup: if the PQ file's vectors happened to be aligned, the second round would
    // only repeat the first.
    ASSERT_EQ(address % alignof(float) != 0, pq);
    // Out of order and with a repeat, so sorting or removing duplicates would show. Three kept
    // slots and two new vectors make the count of 5.
    const std::vector<uint32_t> live = {3, 0, 3};
    const std::vector<float> delta = {7.5f, -1, 8.5f, -2};
    auto s = MergedVectorSource::make(&existing, live, &delta, 2, 2);
    ASSERT_OK(s);
    ASSERT_EQ(s->count(), 5u);
    const float expected[5][2] = {
        {3, 30}, {0, 0}, {3, 30}, {7.5f, -1}, {8.5f, -2}};
    for (uint64_t i = 0; i < 5; ++i) {
      const float* v = s->vector(i);
      EXPECT_EQ(v[0], expected[i][0]) << i;
      EXPECT_EQ(v[1], expected[i][1]) << i;
      // The pointer must be aligned for float even when the file's section is not, so callers can
      // read the components directly.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(float), 0u);
    }
  }
}

}  // namespace merged_source_test
}  // namespace
}  // namespace tavrin::vector

#include "metadata_index/uuid_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "id_mapping/binary_id_mapper_test_util.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace uuid_batch_test {

using id_mapping::mapper_testing::uuid;

// A sink that keeps each part it is handed.
struct Parts final : durable::UuidSink {
  void append(std::span<const uint8_t, 16> bytes) override {
    char text[36];
    durable::format_uuid_to(bytes, text);
    parts.emplace_back(text, 36);
  }
  void append_texts(std::string_view texts) override {
    parts.emplace_back(texts);
  }
  std::string joined() const {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
  }
  std::vector<std::string> parts;
};

class UuidBatch : public ::testing::Test {
 protected:
  static constexpr uint64_t kMinted = 700;

  void SetUp() override {
    auto params = id_mapping::mapper_testing::small_params(dir_.path());
    params.int_to_uuid_size = 4096 + 24 * 1024;
    mapper_ = id_mapping::mapper_testing::open_mapper(params, false);
    ASSERT_NE(mapper_, nullptr);
    ASSERT_TRUE(
        mapper_->set_log_durability(durable::LogDurability::kDeferred).is_ok());
    for (uint64_t n = 0; n < kMinted; ++n) {
      auto minted = mapper_->get_or_assign(uuid(n));
      ASSERT_TRUE(minted.is_ok()) << minted.error().message();
    }
    // Removed entities leave unmapped ints among mapped ones.
    for (uint64_t n = 0; n < kMinted; n += 9)
      ASSERT_TRUE(mapper_->remove(uuid(n)).is_ok());
  }

  // The texts of the set's mapped ints, looked up one at a time, and the
  // unmapped ints.
  void reference(const codecs::PostingList& set, std::string* texts,
                 std::vector<uint64_t>* unmapped) const {
    for (uint64_t i : set) {
      const auto found = mapper_->int_to_uuid().get(i);
      if (found)
        *texts += durable::format_uuid(*found);
      else
        unmapped->push_back(i);
    }
  }

  testing::TempDir dir_;
  std::shared_ptr<id_mapping::BinaryIdMapper> mapper_;
};

TEST_F(UuidBatch, MatchesLookingUpEachIntAtEverySliceSize) {
  // Sets of mapped and unmapped ints (removed ones, and ints never minted
  // past the watermark), dense and sparse.
  std::vector<std::vector<uint64_t>> sets = {{}, {3}, {0, 9, 18}};
  std::vector<uint64_t> all, odd, with_unminted;
  for (uint64_t i = 0; i < kMinted; ++i) all.push_back(i);
  for (uint64_t i = 1; i < kMinted; i += 2) odd.push_back(i);
  with_unminted = all;
  for (uint64_t i = kMinted; i < kMinted + 40; ++i) with_unminted.push_back(i);
  with_unminted.push_back(1u << 30);
  sets.push_back(all);
  sets.push_back(odd);
  sets.push_back(with_unminted);
  // Slice sizes that keep the work on the calling thread (fewer than 4
  // slices' worth of ints), and ones that split it over the pool into
  // slices of 1 int and up.
  for (const size_t slice : {kUuidSliceInts, size_t{1}, size_t{7}, size_t{64},
                             size_t{175}}) {
    for (const auto& values : sets) {
      SCOPED_TRACE("slice " + std::to_string(slice) + ", " +
                   std::to_string(values.size()) + " ints");
      codecs::PostingList set(IdSpace::kU32);
      ASSERT_TRUE(set.add_many(values).is_ok());
      std::string expected;
      std::vector<uint64_t> expected_unmapped;
      reference(set, &expected, &expected_unmapped);

      Parts parts;
      std::vector<uint64_t> unmapped = {12345};  // appended to, not replaced
      const uint64_t mapped =
          append_mapped_uuid_texts(*mapper_, set, parts, &unmapped, slice);
      EXPECT_EQ(parts.joined(), expected);
      EXPECT_EQ(mapped, expected.size() / 36);
      expected_unmapped.insert(expected_unmapped.begin(), 12345);
      EXPECT_EQ(unmapped, expected_unmapped);
      for (const std::string& p : parts.parts) {
        EXPECT_FALSE(p.empty());  // no empty part is handed on
        EXPECT_EQ(p.size() % 36, 0u);
      }

      // Without the unmapped list: the same texts.
      durable::UuidTextList list;
      EXPECT_EQ(append_mapped_uuid_texts(*mapper_, set, list, nullptr, slice),
                mapped);
      EXPECT_EQ(list.chars(), expected);
    }
  }
}

TEST_F(UuidBatch, KeptBuffersServeLargerAndSmallerSetsInTurn) {
  // One scratch through sets that grow, shrink and grow again: a result
  // must never show texts or ints left from an earlier, larger one.
  UuidBatchScratch scratch;
  for (const uint64_t count : {uint64_t{600}, uint64_t{40}, uint64_t{700},
                               uint64_t{5}, uint64_t{300}}) {
    SCOPED_TRACE(std::to_string(count) + " ints");
    codecs::PostingList set(IdSpace::kU32);
    for (uint64_t i = 0; i < count; ++i)
      ASSERT_TRUE(set.add((i * 7 + count) % kMinted).is_ok());
    std::string expected;
    std::vector<uint64_t> expected_unmapped;
    reference(set, &expected, &expected_unmapped);
    durable::UuidTextList list;
    std::vector<uint64_t> unmapped;
    EXPECT_EQ(append_mapped_uuid_texts(*mapper_, set, list, &unmapped, 1,
                                       &scratch),
              expected.size() / 36);
    EXPECT_EQ(list.chars(), expected);
    EXPECT_EQ(unmapped, expected_unmapped);
  }
}

}  // namespace uuid_batch_test
}  // namespace
}  // namespace tavrin::metadata_index

/*
 * Writes two versions of an index file and its two slot map files, then checks what a power cut
 * leaves of them. Contents depend only on the version number, so the check can rebuild the bytes
 * or ints it expects and compare them whole. The numbers acknowledged during the writing are the
 * one link between the two steps: from the last of them the check works out which version each
 * file must hold at least.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/power_cut.h"
#include "vector/dkan_test_index.h"
#include "vector/index_file/dkan_image.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector {
namespace {
namespace index_file_power_cut_test {

using namespace tavrin::vector::test_index;

constexpr uint32_t kNodes = 300;  // a few pages of vectors

std::vector<std::byte> version_image(uint64_t version) {
  std::vector<float> vectors(kNodes * 4, float(version));
  std::vector<std::vector<uint32_t>> rows(kNodes);
  // Each node points at the next and the last one back at node 0, so every row has exactly one
  // valid neighbor.
  for (uint32_t i = 0; i < kNodes; ++i) rows[i] = {(i + 1) % kNodes};
  return image_of(plain_index(4, vectors, rows, 1, 0));
}

std::vector<uint64_t> version_ints(uint64_t version) {
  std::vector<uint64_t> ints(kNodes);
  // The step of 3 keeps a version's ints within its own ten thousand: version 1 runs from 10000 to
  // 10897, so any entry divided by 10000 gives the version.
  for (uint32_t s = 0; s < kNodes; ++s) ints[s] = version * 10000 + 3 * s;
  return ints;
}

// Two versions of an index, each followed by its slot maps. After a power
// cut anywhere, each file holds the last acknowledged version whole, or
// whole the one that was being written; never a mix, never less.
TEST(IndexFilePowerCut, EachFileIsTheAcknowledgedVersionOrTheNext) {
  auto work = [](durable::FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    for (uint64_t v = 1; v <= 2; ++v) {
      // A failed write must end the run before its ack, or the check would demand a version that
      // was never completed.
      if (write_index_file(fs, dir + "/main.dkan", version_image(v))) return;
      ack(2 * v - 1);
      if (write_slot_map(fs, dir + "/main.slotmap", version_ints(v))) return;
      if (write_slot_rev(fs, dir + "/main.slotrev", version_ints(v))) return;
      // One ack covers both maps, so a cut between the two writes may leave them a version apart;
      // the check therefore judges each alone.
      ack(2 * v);
    }
  };
  auto check = [](const std::vector<uint64_t>& acked, const std::string& dir) {
    const uint64_t last = acked.empty() ? 0 : acked.back();
    // Rounding up counts index acks and rounding down counts map acks: after ack 3 the index must
    // be at version 2 or later, the maps at version 1 or later.
    const uint64_t index_version = (last + 1) / 2;  // acks 1, 3
    const uint64_t maps_version = last / 2;         // acks 2, 4
    const std::string index = dir + "/main.dkan";
    if (!std::filesystem::exists(index)) {
      // A file may be missing only while no version of it has been acknowledged.
      EXPECT_EQ(index_version, 0u);
    } else {
      const auto bytes = read_bytes(index);
      EXPECT_TRUE(bytes == version_image(index_version) ||
                  bytes == version_image(index_version + 1))
          << "index after " << last;
    }
    auto& fs = durable::posix_file_system();
    const std::string forward = dir + "/main.slotmap";
    if (!std::filesystem::exists(forward)) {
      EXPECT_EQ(maps_version, 0u);
    } else {
      auto map = SlotMap::open(fs, forward, kNodes);
      ASSERT_TRUE(map.is_ok()) << map.error().message();
      const uint64_t v = *map->int_of(0) / 10000;
      EXPECT_TRUE(v == maps_version || v == maps_version + 1) << v;
      // Slot 0 only names the version; comparing every entry is what exposes a mix of two
      // versions.
      EXPECT_EQ(
          std::vector<uint64_t>(map->entries().begin(), map->entries().end()),
          version_ints(v));
    }
    const std::string reverse = dir + "/main.slotrev";
    if (!std::filesystem::exists(reverse)) {
      EXPECT_EQ(maps_version, 0u);
    } else {
      auto rev = SlotRev::open(fs, reverse);
      ASSERT_TRUE(rev.is_ok()) << rev.error().message();
      // Version 1's largest int is 10897, so a count one past it gives 10897 / 10000 = 1.
      const uint64_t v = (rev->count() - 1) / 10000;
      EXPECT_TRUE(v == maps_version || v == maps_version + 1) << v;
      for (uint32_t s = 0; s < kNodes; ++s)
        EXPECT_EQ(rev->slot_of(v * 10000 + 3 * s), s);
    }
  };
  testing::for_each_power_cut<uint64_t>(work, check);
}

}  // namespace index_file_power_cut_test
}  // namespace
}  // namespace tavrin::vector

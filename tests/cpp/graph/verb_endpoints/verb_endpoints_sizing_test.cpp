/*
 * Pins down the two calculations that decide how large a verb-endpoints base may grow and how long
 * a new one is made. The ceiling is half the free space of the base's directory, held between 64
 * MiB and 1 TiB, and a probe passed as a callback lets the tables choose that free space. The
 * length starts from the current base length and doubles until the written range fits, with the
 * ceiling as its cap.
 */
#include "graph/verb_endpoints/verb_endpoints_sizing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::graph {
namespace {
namespace verb_endpoints_sizing_test {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(VerbEndpointsSizing, CeilingFromFreeSpace) {
  struct Case {
    std::optional<uint64_t> free;
    uint64_t ceiling;
  };
  // The floor stops applying above 128 MiB free: 130 MiB halves to 65 MiB. An unknown amount gives
  // the 1 TiB maximum, whereas a known zero gives the 64 MiB minimum.
  const Case cases[] = {
      {100 * kMiB, 64 * kMiB},          {128 * kMiB, 64 * kMiB},
      {130 * kMiB, 65 * kMiB},          {10 * kGiB, 5 * kGiB},
      {4 * 1024 * kGiB, 1024 * kGiB},   {0, 64 * kMiB},
      {std::nullopt, 1024 * kGiB},      {UINT64_MAX, 1024 * kGiB},
  };
  for (const Case& c : cases) {
    std::string asked;
    auto probe = [&](const std::string& dir) {
      asked = dir;
      return c.free;
    };
    EXPECT_EQ(arena_mapping_ceiling("/some/store/base-probe.vep", probe),
              c.ceiling);
    EXPECT_EQ(asked, "/some/store");
  }
  // A bare name is asked about the working directory.
  std::string asked;
  arena_mapping_ceiling("base-probe.vep", [&](const std::string& dir) {
    asked = dir;
    return std::optional<uint64_t>();
  });
  EXPECT_EQ(asked, ".");
}

TEST(VerbEndpointsSizing, RealFileSystemAnswers) {
  // A missing directory or a NUL byte cannot be asked: 1 TiB.
  EXPECT_EQ(arena_mapping_ceiling("/no/such/dir/here/base-probe.vep"),
            1024 * kGiB);
  // The explicit length of 15 keeps the NUL and what follows it in the string; without it the path
  // would end at "/tmp".
  EXPECT_EQ(arena_mapping_ceiling(std::string("/tmp\0x/base.vep", 15)),
            1024 * kGiB);
  EXPECT_FALSE(statvfs_free_bytes("/no/such/dir/here").has_value());
  EXPECT_TRUE(statvfs_free_bytes("/").has_value());
}

TEST(VerbEndpointsSizing, NewBaseLengthClasses) {
  struct Case {
    uint64_t written_range;
    uint64_t base_len;
    uint64_t ceiling;
    uint64_t length;
  };
  // Slot 233010 would need 8388616 bytes, 8 more than 8 MiB. A ceiling below the current length
  // never shrinks the base, and doubling past 2^63 saturates at UINT64_MAX instead of wrapping to
  // zero.
  const Case cases[] = {
      {0, 8 * kMiB, 64 * kMiB, 8 * kMiB},
      {233009, 8 * kMiB, 64 * kMiB, 8 * kMiB},  // 256 + 36 w = 8388580
      {300000, 8 * kMiB, 64 * kMiB, 16 * kMiB},
      {500000, 8 * kMiB, 64 * kMiB, 32 * kMiB},
      {500000, 8 * kMiB, 20 * kMiB, 20 * kMiB},
      {500000, 64 * kMiB, 20 * kMiB, 64 * kMiB},
      {500000, 64 * kMiB, 1024 * kGiB, 64 * kMiB},
      {0, 8 * kMiB, 1 * kMiB, 8 * kMiB},  // the 8 MiB class ignores it
      {UINT64_MAX, 8 * kMiB, 1024 * kGiB, 1024 * kGiB},
      {UINT64_MAX, 8 * kMiB, UINT64_MAX, UINT64_MAX},
      {(uint64_t{1} << 57), 0, UINT64_MAX, uint64_t{1} << 63},
      {(uint64_t{1} << 58), 0, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written_range);
    EXPECT_EQ(new_base_length(c.written_range, c.base_len, c.ceiling),
              c.length);
  }
}

}  // namespace verb_endpoints_sizing_test
}  // namespace
}  // namespace tavrin::graph

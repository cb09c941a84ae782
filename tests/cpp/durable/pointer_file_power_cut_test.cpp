// Power cuts at every sync of a series of pointer-file switches: the pointer
// file left names the last acknowledged generation or the one in flight, and
// is whole.
#include <functional>
#include <string_view>
#include <vector>

#include "durable/pointer_file.h"
#include "support/power_cut.h"

namespace tavrin::durable {
namespace {
namespace pointer_file_power_cut_test {

constexpr std::string_view kKeys[] = {"base", "current_generation", "delta"};

TEST(PointerFilePowerCut, NoAcknowledgedSwitchIsLost) {
  auto work = [](FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    PointerFile doc(dir + "/head");
    for (uint64_t g = 1; g <= 6; ++g) {
      doc.set("base", "base-" + std::to_string(g) + ".mkv");
      doc.set("delta", "delta-" + std::to_string(g + 1) + ".log");
      doc.set_owned("current_generation", std::to_string(g));
      if (!doc.write_atomic(fs).is_ok()) return;
      ack(g);
    }
  };
  auto check = [](const std::vector<uint64_t>& acks, const std::string& dir) {
    const uint64_t acked = acks.empty() ? 0 : acks.back();
    const std::string head = dir + "/head";
    auto loaded = PointerFile::load(posix_file_system(), head, kKeys);
    ASSERT_TRUE(loaded.is_ok()) << loaded.error().message();
    if (!loaded->has_value()) {
      EXPECT_EQ(acked, 0u);
      return;
    }
    const uint64_t found =
        std::stoull(std::string(*(*loaded)->get("current_generation")));
    // The switch in flight may have landed.
    EXPECT_TRUE(found == acked || found == acked + 1)
        << "found " << found << ", acknowledged " << acked;
    EXPECT_EQ((*loaded)->get("base"), "base-" + std::to_string(found) + ".mkv");
    EXPECT_EQ((*loaded)->get("delta"),
              "delta-" + std::to_string(found + 1) + ".log");
    EXPECT_FALSE(posix_file_system().stat(next_path(head))->exists);
  };
  testing::for_each_power_cut<uint64_t>(work, check);
}

}  // namespace pointer_file_power_cut_test
}  // namespace
}  // namespace tavrin::durable

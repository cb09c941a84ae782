// Power cuts at every durability call of a new store's first writes: the
// store reopens, and every acknowledged write is there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "support/power_cut.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_power_cut_test {

TEST(VerbEndpointsPowerCut, AcknowledgedWritesSurviveEveryCut) {
  ::tavrin::testing::for_each_power_cut<uint64_t>(
      [](durable::FileSystem& fs, const std::string& dir,
         const std::function<void(const uint64_t&)>& ack) {
        auto store = VerbEndpointsShadowPage::open(fs, dir);
        if (!store) return;
        for (uint64_t verb = 0; verb < 4; ++verb) {
          if (!(*store)->put(verb, verb + 100, verb + 200, 7, verb)) return;
          ack(verb);
        }
        if (!(*store)->remove(0, 9)) return;
        ack(uint64_t{1000});
      },
      [](const std::vector<uint64_t>& acked, const std::string& dir) {
        ::testing::internal::CaptureStderr();  // a quarantined base's line
        auto store =
            VerbEndpointsShadowPage::open(durable::posix_file_system(), dir);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(store.is_ok()) << store.error().message();
        const bool removed = !acked.empty() && acked.back() == 1000;
        for (uint64_t verb : acked) {
          if (verb == 1000) continue;
          const auto got = (*store)->get(verb);
          if (verb == 0 && removed) {
            EXPECT_FALSE(got.has_value());
            continue;
          }
          // An unacknowledged removal may have reached the disk all the same.
          if (verb == 0 && !got && acked.size() == 4) continue;
          EXPECT_EQ(got, (VerbEndpoints{verb + 100, verb + 200, 7})) << verb;
        }
      });
}

}  // namespace verb_endpoints_power_cut_test
}  // namespace
}  // namespace tavrin::graph

// The in-memory namespace keys lowercase canonical UUID texts by their
// bytes: enough of them to grow every shard's table keep their ints, and
// the same UUID in another spelling stays another verb id.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "graph/verb_id_namespace.h"

namespace tavrin::graph {
namespace {
namespace verb_id_namespace_uuid_test {

std::string uuid_text(uint64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "6f1c2a40-d9e3-4c1b-8a77-%012llx",
                static_cast<unsigned long long>(n * 0x9e3779b1ULL));
  return text;
}

TEST(VerbIdNamespaceUuids, ManyUuidTextsKeepTheirIntsAndSpellings) {
  auto ns = VerbIdNamespace::in_memory(IdSpace::kU64);
  constexpr uint64_t kCount = 20000;
  for (uint64_t i = 0; i < kCount; ++i) {
    auto v = ns->get_or_assign(uuid_text(i));
    ASSERT_TRUE(v.is_ok());
    ASSERT_EQ(*v, i);
  }
  for (uint64_t i = 0; i < kCount; i += 7) {
    const std::string lower = uuid_text(i);
    auto again = ns->get_or_assign(lower);
    ASSERT_TRUE(again.is_ok());
    EXPECT_EQ(*again, i);
    auto found = ns->lookup(lower);
    ASSERT_TRUE(found.is_ok());
    EXPECT_EQ(*found, std::optional<uint64_t>(i));
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    auto other = ns->lookup(upper);
    ASSERT_TRUE(other.is_ok());
    EXPECT_EQ(*other, std::nullopt) << upper;
  }
  std::string upper = uuid_text(3);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto minted = ns->get_or_assign(upper);
  ASSERT_TRUE(minted.is_ok());
  EXPECT_EQ(*minted, kCount);
  EXPECT_EQ(*ns->lookup(uuid_text(kCount + 1)), std::nullopt);
}

}  // namespace verb_id_namespace_uuid_test
}  // namespace
}  // namespace tavrin::graph

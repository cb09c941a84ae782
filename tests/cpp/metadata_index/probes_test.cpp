// The bounds of the consistency probe: the fields it visits and the values
// it groups per field, in the order the statistics map iterates.
#include <algorithm>
#include <string>
#include <vector>

#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/index_test_base.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace probes_test {

std::string U(uint64_t n) {
  return durable::format_uuid(id_mapping::mapper_testing::uuid(n));
}
std::string S(std::string_view text) {
  return encode_value_key(ValueKind::kString, text);
}

class Probe : public IndexTestBase {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_index()); }
  void add(uint64_t e, const std::string& json) {
    auto r = index_->add_to_index(U(e), json, std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
  void phantom(const std::string& field, const std::string& key, uint64_t n) {
    ASSERT_OK(index_->lsm()->insert_one(field, key, n, 0));
  }
  std::optional<std::pair<std::string, std::string>> suspect() {
    return index_->probe_consistency();
  }

};

TEST_F(Probe, VisitsAtMostTwelveFields) {
  // Thirteen single-valued fields, each with entity 0 under "a" and entity
  // 1 under "b".
  std::string a = "{\"metadata\":{", b = a;
  for (int f = 0; f < 13; ++f) {
    const std::string name = "f" + std::to_string(100 + f);
    a += (f ? "," : "") + ("\"" + name + "\":\"a\"");
    b += (f ? "," : "") + ("\"" + name + "\":\"b\"");
  }
  add(0, a + "}}");
  add(1, b + "}}");
  std::vector<std::string> order;
  for (const auto& [name, index] : index_->fields().indexes)
    if (name != kWordsField) order.push_back(name);
  ASSERT_EQ(order.size(), 13u);
  EXPECT_EQ(suspect(), std::nullopt);

  // A phantom in the thirteenth field visited is past the bound...
  phantom(order[12], S("b"), 0);
  EXPECT_EQ(suspect(), std::nullopt);
  // ...one in the twelfth is found.
  phantom(order[11], S("b"), 0);
  EXPECT_EQ(suspect(), std::pair(order[11], U(0)));
}

TEST_F(Probe, GroupsAtMostSixtyFourValuesOfAField) {
  for (uint64_t i = 0; i < 65; ++i)
    add(i, "{\"metadata\":{\"g\":\"v" + std::to_string(i) + "\"}}");
  std::vector<std::string> keys;
  for (const auto& [key, count] : index_->fields().find("g")->values)
    keys.emplace_back(key);
  ASSERT_EQ(keys.size(), 65u);
  const std::string outside = keys[64];
  // The first sampled int: that of the smallest text among the 64 grouped.
  std::vector<std::string> grouped(keys.begin(), keys.begin() + 64);
  std::sort(grouped.begin(), grouped.end());
  const uint64_t first =
      std::stoull(std::string(decode_value_key(grouped[0]).text.substr(1)));

  // Under a value beyond the 64th, the phantom is not seen...
  phantom("g", outside, first);
  EXPECT_EQ(suspect(), std::nullopt);
  // ...under one of the 64, it is.
  phantom("g", grouped[1], first);
  EXPECT_EQ(suspect(), std::pair(std::string("g"), U(first)));
}

}  // namespace probes_test
}  // namespace
}  // namespace tavrin::metadata_index

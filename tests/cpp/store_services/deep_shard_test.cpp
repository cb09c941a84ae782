/*
 * Table-driven checks of how a UUID's text becomes 32 lowercase hex digits, and how those digits
 * become a shard prefix and a layout path. The lower-level calls take a ShardDepth. The
 * deep_shard_ functions take a plain number, refuse a depth other than 2 or 3 before they look at
 * the UUID, and put their own label in front of the layout message. Expected messages are compared
 * in full, so a change of wording fails here.
 */
#include "store_services/deep_shard/deep_shard.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::store_services {
namespace {
namespace deep_shard_test {

// The same UUID in two spellings: normalising lowers the capitals and drops the four hyphens, so
// 36 characters become the 32 of kHex.
constexpr const char* kUuid = "3FA85F64-57A7-45B2-B3FC-2C963F66AFA6";
constexpr const char* kHex = "3fa85f6457a745b2b3fc2c963f66afa6";

TEST(DeepShard, PrefixesAndPathsAtBothDepths) {
  EXPECT_EQ(*normalize_uuid(kUuid), kHex);
  EXPECT_EQ(*shard_prefix(kUuid, ShardDepth::kTwo), "3f");
  EXPECT_EQ(*shard_prefix(kUuid, ShardDepth::kThree), "3f/a8/5f");
  // The last path component is the full 32 digits, so the digits of the prefix appear again at its
  // start.
  EXPECT_EQ(*layout_path(kUuid, ShardDepth::kTwo), std::string("3f/") + kHex);
  EXPECT_EQ(*layout_path(kUuid, ShardDepth::kThree),
            std::string("3f/a8/5f/") + kHex);
}

// What normalisation makes of each text: the UUID, or the layout message.
TEST(DeepShard, NormalisationTable) {
  const std::string hex = kHex;
  // The 'g' takes the place of the sixth digit and the length stays 32, so the length check passes
  // and the hex check is the one that fails.
  const std::string g5 = "3fa85gf457a745b2b3fc2c963f66afa6";
  // The rows pin the order of the checks: outer white space goes first, then an empty text is
  // refused, then hyphens are dropped, then the bytes are counted, and the digits are tested last.
  // So blanks alone are "required", while "----" passes that check and fails with a length of 0.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  " + hex + "\n", hex},
      {"\xE3\x80\x80" + hex + "\xC2\x85\xC2\xA0", hex},  // U+3000, NEL, NBSP
      {"--3fa8-5f64--57a745b2b3fc2c963f66afa6-", hex},
      {" -" + hex + "- ", hex},
      // A space after a leading hyphen is inside the text: 33 bytes.
      {"- " + hex, "layout: invalid UUID length (expected 32 hex chars, got 33)"},
      {"", "layout: UUID is required"},
      {"   \t ", "layout: UUID is required"},
      {"----", "layout: invalid UUID length (expected 32 hex chars, got 0)"},
      {hex.substr(1), "layout: invalid UUID length (expected 32 hex chars, got 31)"},
      {hex + "0", "layout: invalid UUID length (expected 32 hex chars, got 33)"},
      {g5, "layout: invalid UUID \u2014 non-hex character 'g' at position 5"},
      // Capitals are lowered before the test: G is quoted as 'g'.
      {"3FA85GF4-57A7-45B2-B3FC-2C963F66AFA6",
       "layout: invalid UUID \u2014 non-hex character 'g' at position 5"},
      // The position counts the text after the hyphens are dropped.
      {"3fa8-5f64-57a7-45b2-b3fc-2c963f66afaz",
       "layout: invalid UUID \u2014 non-hex character 'z' at position 31"},
      // Inside white space stays and fails the test.
      {"3fa85f64 7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character ' ' at position 8"},
      {"3fa85f64\t7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\\t' at position 8"},
      {"3fa85f64\xC2\xA0" "a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\\u{a0}' at position 8"},
      // 30 ASCII and one two-byte character: 32 bytes, the error at the
      // character's index, counted in characters.
      {"3fa85f64\xC3\xA9" "a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\xC3\xA9' at position 8"},
      {"3fa85f64a\xC3\xA9" "745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\xC3\xA9' at position 9"},
      // 32 characters of which one takes two bytes: 33 bytes.
      {"3fa85f64\xC3\xA9" "7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID length (expected 32 hex chars, got 33)"},
      {"3fa85f64\xCC\x81" "a745b2b3fc2c963f66afa6",  // a combining accent
       "layout: invalid UUID \u2014 non-hex character '\\u{301}' at position 8"},
      {std::string("3fa85f64") + '\0' + "7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\\0' at position 8"},
      {"3fa85f64'7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\\'' at position 8"},
      {"3fa85f64\\7a745b2b3fc2c963f66afa6",
       "layout: invalid UUID \u2014 non-hex character '\\\\' at position 8"},
  };
  for (const auto& tc : cases) {
    // Success and failure are folded into one string, which lets a single column hold either the
    // UUID or the message.
    auto r = normalize_uuid(tc.in);
    EXPECT_EQ(r ? *r : r.error().message(), tc.out) << tc.in;
  }
}

TEST(DeepShard, ErrorKinds) {
  EXPECT_EQ(normalize_uuid(" ").error().kind(), LayoutError::Kind::kEmpty);
  auto length = normalize_uuid("abc").error();
  EXPECT_EQ(length.kind(), LayoutError::Kind::kLength);
  // The values quoted in a message can also be read one by one, as text; the offending character
  // keeps its quotes.
  EXPECT_EQ(length.detail(), "3");
  auto nonhex = normalize_uuid("3fa85gf457a745b2b3fc2c963f66afa6").error();
  EXPECT_EQ(nonhex.kind(), LayoutError::Kind::kNonHex);
  EXPECT_EQ(nonhex.arg(0), "'g'");
  EXPECT_EQ(nonhex.arg(1), "5");
}

TEST(DeepShard, ModuleFunctionsCheckTheDepthFirst) {
  // A prefix of n hex digits gives 16^n buckets: 16^2 = 256 and 16^6 = 16777216. Unsupported
  // depths give 0 for both. 258 is 256 + 2, so it would pass for depth 2 if the number were cut to
  // eight bits.
  const struct {
    uint32_t depth;
    uint32_t prefix_length;
    uint32_t buckets;
  } depths[] = {{2, 2, 256}, {3, 6, 16777216}, {0, 0, 0}, {4, 0, 0},
                {258, 0, 0}, {4294967295u, 0, 0}};
  for (const auto& d : depths) {
    EXPECT_EQ(shard_prefix_length(d.depth), d.prefix_length) << d.depth;
    EXPECT_EQ(shard_bucket_count(d.depth), d.buckets) << d.depth;
  }
  EXPECT_EQ(*deep_shard_prefix(kUuid, 3), "3f/a8/5f");
  EXPECT_EQ(*deep_shard_layout_path(kUuid, 2), std::string("3f/") + kHex);
  // Both the UUID and the depth are wrong here and in the next check; the depth is the one
  // reported.
  EXPECT_EQ(deep_shard_prefix("bad", 4).error().message(),
            "deep_shard: unsupported shard_depth (4); expected 2 or 3");
  EXPECT_EQ(deep_shard_layout_path("", 4294967295u).error().message(),
            "deep_shard: unsupported shard_depth (4294967295); expected 2 or 3");
  EXPECT_EQ(deep_shard_prefix("", 2).error().message(),
            "deep_shard: layout: UUID is required");
  EXPECT_EQ(deep_shard_normalize_uuid("abc").error().message(),
            "deep_shard: layout: invalid UUID length (expected 32 hex chars, "
            "got 3)");
}

}  // namespace deep_shard_test
}  // namespace
}  // namespace tavrin::store_services

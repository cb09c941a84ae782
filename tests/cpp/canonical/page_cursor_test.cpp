/*
 * Checks the text form of the cursors that resume a page walk: a prefix for the entity kind, a
 * shard number and the last part, an id, separated by colons. Parsing is tested against accepted
 * and refused texts with their exact messages, and formatting by feeding its output back to the
 * parser.
 */
#include "canonical/page_cursor.h"

#include <gtest/gtest.h>

namespace tavrin::canonical {
namespace {
namespace page_cursor_test {

// The id is all that follows the colon after the shard, so "cn1:5:a:b" gives the id a:b. A leading
// zero or plus sign is accepted in the shard. Two messages cover shards that are too large: 256
// and 65535 are outside the range, while 70000 is reported as a non-integer. Without a second
// colon, "cn1:5" is not taken as a cursor at all, despite its correct prefix.
TEST(PageCursor, ParsesTheFormAndRefusesEverythingElse) {
  const std::string walk =
      " walk cursor (expected the 'cn1:' prefix) — cannot resume this walk; "
      "restart it without a cursor";
  const struct {
    std::string text;
    // Parsed: shard and id; refused: the message.
    uint32_t shard;
    std::string id;
    std::string refusal;
  } cases[] = {
      {"cn1:10:abc", 10, "abc", ""},
      {"cn1:05:abc", 5, "abc", ""},
      {"cn1:+5:abc", 5, "abc", ""},
      {"cn1:255:z", 255, "z", ""},
      {"cn1:5:a:b", 5, "a:b", ""},
      {"cn1:0:x:", 0, "x:", ""},
      {"cn1:-5:abc", 0, "", "'cn1:-5:abc' carries a non-integer shard '-5'"},
      {"cn1:x:abc", 0, "", "'cn1:x:abc' carries a non-integer shard 'x'"},
      {"cn1:+:abc", 0, "", "'cn1:+:abc' carries a non-integer shard '+'"},
      {"cn1::abc", 0, "", "'cn1::abc' carries a non-integer shard ''"},
      {"cn1: 5:abc", 0, "", "'cn1: 5:abc' carries a non-integer shard ' 5'"},
      {"cn1:70000:abc", 0, "",
       "'cn1:70000:abc' carries a non-integer shard '70000'"},
      {"cn1:65535:abc", 0, "",
       "'cn1:65535:abc' names shard 65535, outside 0-255"},
      {"cn1:300:abc", 0, "", "'cn1:300:abc' names shard 300, outside 0-255"},
      {"cn1:256:abc", 0, "", "'cn1:256:abc' names shard 256, outside 0-255"},
      {"cn1:5:", 0, "", "'cn1:5:' carries an empty id"},
      {"cn1:5", 0, "", "'cn1:5' is not a nouns" + walk},
      {"cv1:5:abc", 0, "", "'cv1:5:abc' is not a nouns" + walk},
      {"CN1:5:abc", 0, "", "'CN1:5:abc' is not a nouns" + walk},
      {"", 0, "", "'' is not a nouns" + walk},
  };
  for (const auto& c : cases) {
    auto r = parse_page_cursor(EntityKind::kNoun, c.text);
    // An empty refusal marks a case that must parse; the shard and id are compared only then.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.is_ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->shard, c.shard) << c.text;
      EXPECT_EQ(r->id, c.id) << c.text;
    } else {
      ASSERT_FALSE(r.is_ok()) << c.text;
      EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kInvalidCursor);
      EXPECT_EQ(r.error().detail(), c.refusal);
    }
  }
}

TEST(PageCursor, VerbCursorsAndTheFormattedFormRoundTrip) {
  auto r = parse_page_cursor(EntityKind::kVerb, "cv1:0:x:y");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->id, "x:y");
  // A cursor belongs to one kind, so a well-formed noun cursor is refused for a verb walk.
  auto refused = parse_page_cursor(EntityKind::kVerb, "cn1:0:x");
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().detail(),
            "'cn1:0:x' is not a verbs walk cursor (expected the 'cv1:' "
            "prefix) — cannot resume this walk; restart it without a cursor");
  // The shard is written in decimal here, unlike in directory names, where 171 would be ab. The
  // colon in the id needs no escaping.
  const std::string text = format_page_cursor(EntityKind::kVerb, 171, "a:b");
  EXPECT_EQ(text, "cv1:171:a:b");
  r = parse_page_cursor(EntityKind::kVerb, text);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->shard, 171u);
  EXPECT_EQ(r->id, "a:b");
}

}  // namespace page_cursor_test
}  // namespace
}  // namespace tavrin::canonical

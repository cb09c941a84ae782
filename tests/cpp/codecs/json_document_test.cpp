/*
 * Checks JsonDocument from both sides: one test parses a text with all kinds of value and moves
 * through the tree, the other feeds in malformed texts and compares the exact error and position.
 * Nodes are handles that mean something only together with their document, so lookups and steps go
 * through doc, and kNoNode marks both a failed find and the end of a list of children.
 */
#include "codecs/json_document.h"

#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace json_document_test {

using Kind = JsonDocument::Kind;

TEST(JsonDocument, ParsesEveryKindAndKeepsNumberTokensAsWritten) {
  auto parsed = JsonDocument::parse(
      " {\"n\":null,\"t\":true,\"f\":false,\"i\":18446744073709551615,"
      "\"x\":-1.5e-3,\"s\":\"a\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\","
      "\"a\":[[],{},[1,{\"k\":2}]],\"s\":\"last\",\"e\\u0041\":\"z\"}\r\n\t");
  ASSERT_TRUE(parsed.is_ok()) << parsed.error().message();
  const JsonDocument& doc = *parsed;
  using Node = JsonDocument::Node;
  const Node root = doc.root();
  ASSERT_EQ(doc.kind(root), Kind::kObject);
  EXPECT_EQ(doc.child_count(root), 9u);  // the repeated "s" included
  EXPECT_EQ(doc.kind(doc.find(root, "n")), Kind::kNull);
  EXPECT_TRUE(doc.boolean(doc.find(root, "t")));
  EXPECT_FALSE(doc.boolean(doc.find(root, "f")));
  EXPECT_EQ(doc.text(doc.find(root, "i")), "18446744073709551615");
  EXPECT_EQ(doc.text(doc.find(root, "x")), "-1.5e-3");
  EXPECT_EQ(doc.text(doc.find(root, "s")), "last");  // the later one
  EXPECT_EQ(doc.text(doc.find(root, "eA")), "z");    // escaped name
  EXPECT_EQ(doc.find(root, "missing"), JsonDocument::kNoNode);

  // Children in document order, nested subtrees skipped over.
  std::vector<std::string> names;
  // Shows the members in document order with the repeated "s" in both its places, and nothing from
  // inside the array "a".
  doc.for_each_child(root, [&](Node c) { names.emplace_back(doc.name(c)); });
  EXPECT_EQ(names, (std::vector<std::string>{"n", "t", "f", "i", "x", "s", "a",
                                             "s", "eA"}));
  // find() gives the later of two equal names, so the first "s" can be reached only by walking the
  // children.
  Node first_s = JsonDocument::kNoNode;
  doc.for_each_child(root, [&](Node c) {
    if (doc.name(c) == "s" && first_s == JsonDocument::kNoNode) first_s = c;
  });
  EXPECT_EQ(doc.text(first_s), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");

  const Node a = doc.find(root, "a");
  ASSERT_EQ(doc.kind(a), Kind::kArray);
  std::vector<Node> items;
  doc.for_each_child(a, [&](Node c) { items.push_back(c); });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(doc.kind(items[0]), Kind::kArray);
  EXPECT_EQ(doc.child_count(items[0]), 0u);
  EXPECT_EQ(doc.kind(items[1]), Kind::kObject);
  ASSERT_EQ(doc.child_count(items[2]), 2u);
  const Node one = doc.first_child(items[2]);
  EXPECT_EQ(doc.text(one), "1");
  // The step takes the parent as well as the child, and after the parent's last child it gives
  // kNoNode.
  const Node inner = doc.next_sibling(items[2], one);
  EXPECT_EQ(doc.text(doc.find(inner, "k")), "2");
  EXPECT_EQ(doc.next_sibling(items[2], inner), JsonDocument::kNoNode);
}

TEST(JsonDocument, RefusesMalformedTextWithAPosition) {
  // Columns count from 1. Most errors point at the offending byte, as the brace at column 8 of
  // {"a":1,} shows, and a text that breaks off points one past its end. A number out of range is
  // reported at its first character, an unpaired surrogate just after its escape. A line break
  // starts the count again. In 01 the 0 is a complete value, so the 1 counts as trailing.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of input, expected a value at line 1 column 1"},
      {"{\"a\":1,}", "expected a string member name at line 1 column 8"},
      {"{\"a\" 1}", "expected ':' after a member name at line 1 column 6"},
      {"[1 2]", "expected ',' or ']' in an array at line 1 column 4"},
      {"{\"a\":1\n \"b\":2}",
       "expected ',' or '}' in an object at line 2 column 2"},
      {"[1,", "unexpected end of input, expected a value at line 1 column 4"},
      {"{\"a\":1", "unexpected end of input in an object at line 1 column 7"},
      {"\"abc", "unexpected end of input in a string at line 1 column 5"},
      {"tru", "invalid literal, expected a value at line 1 column 1"},
      {"nul", "invalid literal, expected a value at line 1 column 1"},
      {"{} {}", "trailing characters after the value at line 1 column 4"},
      {"'a'", "expected a value at line 1 column 1"},
      {"01", "trailing characters after the value at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 4"},
      {"+1", "expected a value at line 1 column 1"},
      {"1e309", "number out of range at line 1 column 1"},
      {"-" + std::string(400, '9'), "number out of range at line 1 column 1"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape in a string at line 1 column 3"},
      {"\"\\u12g4\"", "invalid \\u escape in a string at line 1 column 6"},
      {"\"\\udc00\"",
       "unpaired low surrogate in a \\u escape at line 1 column 8"},
      {"\"\\ud800\"",
       "unpaired high surrogate in a \\u escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"",
       "unpaired high surrogate in a \\u escape at line 1 column 14"},
      {"\"\xc3\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},
      {std::string(129, '[') + std::string(129, ']'),
       "arrays and objects nested too deeply at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.text);
    ASSERT_FALSE(doc.is_ok()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
  // Nesting is allowed up to 128 levels: this text just fits, while the last case above fails at
  // its 129th bracket.
  EXPECT_TRUE(JsonDocument::parse(std::string(128, '[') + std::string(128, ']'))
                  .is_ok());
}

}  // namespace json_document_test
}  // namespace
}  // namespace tavrin::codecs

/*
 * Checks JSON string escaping and the compact writer that sorts object keys. The second test
 * parses its input into a JsonDocument and writes it from the root, so it depends on the parser as
 * well.
 */
#include "codecs/json_writer.h"

#include <string>

#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace json_writer_test {

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "\"plain \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0B\x1F", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"/\x7F", "\"/\x7F\""},
  };
  for (const auto& c : cases) {
    // The x already in the string must survive, since the function appends.
    std::string out = "x";
    append_json_string(&out, c.text);
    EXPECT_EQ(out, "x" + c.json);
  }
}

TEST(JsonWriter, SortedCompactValues) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" { \"b\" : [ 1 , 2.50 , null ] , \"a\" : { \"d\" : true , \"c\" : false } } ",
       "{\"a\":{\"c\":false,\"d\":true},\"b\":[1,2.5,null]}"},
      {"{\"\\u00e9\":1,\"z\":2,\"\":3}", "{\"\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"k\":1,\"j\":0,\"k\":2}", "{\"j\":0,\"k\":2}"},
      {"[\"\\n\",1e2,-0,{}]", "[\"\\n\",100.0,0,{}]"},
      {"\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.in);
    ASSERT_TRUE(doc.is_ok()) << c.in;
    std::string out;
    append_sorted_json(&out, *doc, doc->root());
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace json_writer_test
}  // namespace
}  // namespace tavrin::codecs

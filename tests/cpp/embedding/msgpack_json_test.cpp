// MessagePack through the JSON value model: the shortest forms written,
// every integer family read, refusals, nesting limits and the batches.
#include "embedding/msgpack/msgpack_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::embedding {
namespace {
namespace msgpack_json_test {

using B = std::vector<uint8_t>;

B bytes_of(const std::string& s) { return B(s.begin(), s.end()); }

// Dereferences the result without checking is_ok(), so it is meant for values that are expected to
// encode. Refusals have to call msgpack_encode directly, as the nesting test does.
std::string encoded(const JsonValue& v) { return *msgpack_encode(v); }

// Gives two lowercase digits per byte, high nibble first, so substr(0, 6) of the output covers
// three bytes. The loop variable has to be unsigned: as a negative char, byte 0xd9 would index
// before the start of the table instead of giving k[13] and k[9].
std::string hex(const std::string& s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

TEST(MsgpackJson, WritesTheShortestForms) {
  struct Case {
    JsonValue value;
    const char* hex;
  };
  // Most integers here sit just past a boundary. 128 no longer fits the one-byte form that ends at
  // 127, and -33 is one below the last negative one-byte value, -32, so it becomes d0 df (0xdf is
  // 223 - 256). 4294967296.0 stays a 64-bit float although it is a whole number: the kind of the
  // value picks the family, not its size.
  const Case cases[] = {
      {JsonValue(uint64_t{1}), "01"},
      {JsonValue(int64_t{-1}), "ff"},
      {JsonValue(int64_t{5}), "05"},  // a non-negative signed value
      {JsonValue(uint64_t{128}), "cc80"},
      {JsonValue(uint64_t{4294967295}), "ceffffffff"},
      {JsonValue(uint64_t{1} << 63), "cf8000000000000000"},
      {JsonValue(int64_t{-33}), "d0df"},
      {JsonValue(int64_t{-129}), "d1ff7f"},
      {JsonValue(int64_t{-2147483648LL}), "d280000000"},
      {JsonValue(std::numeric_limits<int64_t>::min()), "d38000000000000000"},
      {JsonValue(1.5), "cb3ff8000000000000"},
      {JsonValue(4294967296.0), "cb41f0000000000000"},
      {JsonValue(nullptr), "c0"},
      {JsonValue(true), "c3"},
      {JsonValue("a"), "a161"},
      {JsonValue::array(), "90"},
      {JsonValue::object(), "80"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(encoded(c.value)), c.hex);
  // Keys come out in byte order whatever order they went in.
  JsonValue obj = JsonValue::object();
  obj["b"] = uint64_t{1};
  obj["a"] = uint64_t{2};
  // 82 opens a map of two pairs, then a1 61 02 is "a": 2 and a1 62 01 is "b": 1, although "b" was
  // inserted first.
  EXPECT_EQ(hex(encoded(obj)), "82a16102a16201");
  // Lengths cross the fix-form and 8/16-bit boundaries.
  EXPECT_EQ(hex(encoded(JsonValue(std::string(31, 'x')))).substr(0, 2), "bf");
  // 31 is the largest length that fits the five low bits of the short form (0xa0 | 31 = 0xbf), so
  // 32 needs marker d9 and a length byte, 0x20.
  EXPECT_EQ(hex(encoded(JsonValue(std::string(32, 'x')))).substr(0, 4), "d920");
  EXPECT_EQ(hex(encoded(JsonValue(std::string(256, 'x')))).substr(0, 6), "da0100");
  // Arrays have no form with an 8-bit count, so going from 15 to 16 elements leads straight to dc
  // and a big-endian 16-bit count. Maps do the same with de.
  EXPECT_EQ(hex(encoded(JsonValue(JsonValue::array_t(16)))).substr(0, 6), "dc0010");
  JsonValue wide = JsonValue::object();
  // Counting from 100 gives sixteen distinct keys; a repeated key would leave the map small enough
  // for the short form.
  for (int i = 0; i < 16; ++i) wide[std::to_string(100 + i)] = nullptr;
  EXPECT_EQ(hex(encoded(wide)).substr(0, 6), "de0010");
}

TEST(MsgpackJson, ReadsEveryIntegerFamilyAndFloat) {
  struct Case {
    B bytes;
    JsonValue value;
  };
  // The trailing bytes in the last case are 0xc1, a marker that is refused when read, so the case
  // passes only if decoding stops after the first value.
  const Case cases[] = {
      {{0xd0, 0x05}, JsonValue(uint64_t{5})},  // a signed form, non-negative
      {{0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
       JsonValue(int64_t{-2})},
      {{0xcf, 0x00, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       JsonValue(uint64_t{(1ull << 53) - 1})},
      {{0xca, 0x3f, 0xc0, 0x00, 0x00}, JsonValue(1.5)},  // float 32 widened
      {{0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, JsonValue(nullptr)},  // NaN
      {{0xca, 0x7f, 0x80, 0x00, 0x00}, JsonValue(nullptr)},        // infinity
      {{0x01, 0xc1, 0xc1}, JsonValue(uint64_t{1})},  // trailing bytes ignored
  };
  for (const Case& c : cases) {
    auto r = msgpack_decode(c.bytes);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    EXPECT_EQ(*r, c.value);
    // The held type is compared as well as the value: d0 05 must come back as the unsigned kind
    // built from uint64_t{5}, although it was written in a signed form.
    EXPECT_EQ(r->type(), c.value.type());
  }
  // A repeated key keeps its last value.
  auto dup = msgpack_decode(B{0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x02});
  EXPECT_EQ((*dup)["k"], JsonValue(uint64_t{2}));
}

TEST(MsgpackJson, DecodingRefusals) {
  struct Case {
    B bytes;
    const char* message;
  };
  // Offsets count from the start of the payload, so after a marker and a four-byte length they
  // stand at 5. The array then fails on its first element, which needs 1 byte, while the string
  // asks for its whole declared length at once and finds the single byte 0x61.
  const Case cases[] = {
      {{}, "msgpack decode failed: msgpack payload truncated: need 1 bytes at "
           "offset 0, have 0"},
      {{0xc4, 0x01, 0x00}, "msgpack decode failed: bin value (marker 0xc4) has "
                           "no JSON form"},
      {{0xd4, 0x01, 0x00}, "msgpack decode failed: ext value (marker 0xd4) has "
                           "no JSON form"},
      {{0xc1}, "msgpack decode failed: reserved marker 0xc1"},
      {{0x81, 0x01, 0x02}, "msgpack decode failed: map key is not a string"},
      // A declared length far past the bytes is refused before anything is
      // reserved for it.
      {{0xdd, 0xff, 0xff, 0xff, 0xff}, "msgpack decode failed: msgpack payload "
                                       "truncated: need 1 bytes at offset 5, "
                                       "have 0"},
      {{0xdb, 0xff, 0xff, 0xff, 0xff, 0x61},
       "msgpack decode failed: msgpack payload truncated: need 4294967295 "
       "bytes at offset 5, have 1"},
  };
  for (const Case& c : cases) {
    auto r = msgpack_decode(c.bytes);
    ASSERT_FALSE(r.is_ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MsgpackJson, NestingLimitIs1023Levels) {
  for (size_t levels : {1023u, 1024u}) {
    // 0x91 is an array of one element, so each byte opens a level inside the one before. The last
    // byte becomes 0x90, an empty array, which closes the chain at exactly `levels` arrays.
    B bytes(levels, 0x91);
    bytes.back() = 0x90;
    auto r = msgpack_decode(bytes);
    EXPECT_EQ(r.is_ok(), levels == 1023) << levels;
    JsonValue v = JsonValue::array();
    // Starts at 1 because the empty array is already a level: 1022 wraps give 1023 levels.
    for (size_t i = 1; i < levels; ++i) v = JsonValue::array({std::move(v)});
    auto e = msgpack_encode(v);
    EXPECT_EQ(e.is_ok(), levels == 1023) << levels;
    if (levels == 1023) EXPECT_EQ(bytes_of(*e), bytes);
  }
  // Here the innermost array also lacks its element, so the payload is truncated too. The expected
  // message shows that the depth is checked before the missing byte is noticed.
  auto r = msgpack_decode(B(1024, 0x91));
  EXPECT_EQ(r.error().message(),
            "msgpack decode failed: nesting deeper than 1023 levels");
}

TEST(MsgpackJson, RoundTripAndBatches) {
  JsonValue record = JsonValue::object();
  record["name"] = "entity-7";
  record["score"] = 0.25;
  record["count"] = uint64_t{42};
  record["delta"] = int64_t{-7};
  record["tags"] = JsonValue::array({"a", "b", nullptr, true});
  record["nested"] = JsonValue::object({{"x", uint64_t{1} << 60}});
  for (size_t count : {0u, 31u, 32u, 200u}) {
    std::vector<JsonValue> values(count, record);
    // A different index in each record makes results returned in the wrong order fail the
    // comparison.
    for (size_t i = 0; i < count; ++i) values[i]["i"] = uint64_t{i};
    auto encoded_batch = msgpack_encode_batch(values);
    ASSERT_TRUE(encoded_batch.is_ok());
    std::vector<B> buffers;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ((*encoded_batch)[i], *msgpack_encode(values[i]));
      buffers.push_back(bytes_of((*encoded_batch)[i]));
    }
    // The spans only point into the buffers, so they are taken once all buffers are in place; a
    // later push_back could move the storage list or leave the span count behind.
    std::vector<std::span<const uint8_t>> spans(buffers.begin(), buffers.end());
    auto decoded = msgpack_decode_batch(spans);
    ASSERT_TRUE(decoded.is_ok());
    EXPECT_EQ(*decoded, values);
    if (count == 0) continue;
    // Spoils the last payload alone: one bad entry must fail the whole batch, with the same
    // message as a single decode. The empty batch was skipped above because it has no last entry.
    buffers[count - 1] = B{0xc1};
    // The assignment may have replaced the storage of the last buffer, so the old span could
    // dangle and would still carry the old length.
    spans.assign(buffers.begin(), buffers.end());
    EXPECT_EQ(msgpack_decode_batch(spans).error().message(),
              "msgpack decode failed: reserved marker 0xc1");
  }
}

}  // namespace msgpack_json_test
}  // namespace
}  // namespace tavrin::embedding

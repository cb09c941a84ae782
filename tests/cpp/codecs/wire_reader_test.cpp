/*
 * Checks how msgpack bytes become values or exact error texts, and how those values print. The
 * decoding, refusal and nesting cases go through read_text, which reads one value from a payload
 * and returns either its debug text or a prefixed error, so a single string comparison covers both
 * outcomes. Payloads are spelled out byte by byte or built with MsgpackWriter. Further tests cover
 * where the reader stops, the repair of invalid UTF-8 and the float rendering on its own.
 */
#include "codecs/wire_reader.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "codecs/msgpack_writer.h"
#include "common/text.h"
#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace wire_reader_test {

using testing::MsgpackWriter;

// Takes ints so that markers above 0x7f and character literals fit one list without a narrowing
// error; the cast keeps the low eight bits. Appending byte by byte also keeps zero bytes, where a
// C string would end.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Borrows the string's storage, so the string has to outlive any reader built on the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The debug text of the value read from `payload`, or the failure as the
// fact-segment reader reports it: "error: generation log: <message>".
std::string read_text(const std::string& payload) {
  WireReader reader(span_of(payload));
  auto v = read_wire_value(reader);
  if (!v) return "error: generation log: " + v.error().message();
  return wire_debug_text(*v);
}

TEST(WireReader, DecodesEachMarkerFamily) {
  // Five as a big-endian 64-bit integer. Numbers arrive high byte first, which is also why cd 01
  // 00 reads as 256 and d1 ff 7f as -129.
  const std::string k8 = bytes({0, 0, 0, 0, 0, 0, 0, 5});
  const std::string f32_of_0_1 =
      MsgpackWriter().f32(0.1f).bytes();  // widened exactly, not 0.1
  struct Case {
    std::string payload;
    std::string debug;
  };
  // The debug text keeps the wire width: cf and d3 give Int64 even for 5, while shorter forms give
  // Int, up to 4294967295 from ce. Float map keys have a text form of their own: the key 1e21
  // becomes 1e+21, whereas the debug rendering writes 1e16 without a plus sign.
  const Case cases[] = {
      {bytes({0x05}), "Int(5)"},
      {"\xcf" + k8, "Int64(5)"},
      {bytes({0xff}), "Int(-1)"},
      {bytes({0xe0}), "Int(-32)"},
      {bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "Int64(-1)"},
      {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "Int64(18446744073709551615)"},
      {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), "Int64(-9223372036854775808)"},
      {bytes({0xcc, 0xff}), "Int(255)"},
      {bytes({0xcd, 0x01, 0x00}), "Int(256)"},
      {bytes({0xce, 0xff, 0xff, 0xff, 0xff}), "Int(4294967295)"},
      {bytes({0xd0, 0x80}), "Int(-128)"},
      {bytes({0xd1, 0xff, 0x7f}), "Int(-129)"},
      {bytes({0xd2, 0x80, 0, 0, 0}), "Int(-2147483648)"},
      {f32_of_0_1, "F64(0.10000000149011612)"},
      {MsgpackWriter().f64(-2.5).bytes(), "F64(-2.5)"},
      {bytes({0xc0}), "Nil"},
      {bytes({0xc2}), "Bool(false)"},
      {bytes({0xc3}), "Bool(true)"},
      {bytes({0xa2, 'h', 'i'}), "Str(\"hi\")"},
      {bytes({0xd9, 1, 'x'}), "Str(\"x\")"},
      {bytes({0xda, 0, 1, 'y'}), "Str(\"y\")"},
      {bytes({0xdb, 0, 0, 0, 1, 'z'}), "Str(\"z\")"},
      {bytes({0xa3, '"', '\\', '\n'}), "Str(\"\\\"\\\\\\n\")"},
      {bytes({0xc4, 3, 1, 2, 3}), "Bin([1, 2, 3])"},
      {bytes({0xc5, 0, 0}), "Bin([])"},
      {bytes({0xc6, 0, 0, 0, 1, 9}), "Bin([9])"},
      {bytes({0x92, 0x01, 0xc0}), "Array([Int(1), Nil])"},
      {bytes({0xdc, 0, 1, 0x90}), "Array([Array([])])"},
      {bytes({0xdd, 0, 0, 0, 0}), "Array([])"},
      {bytes({0x80}), "Map([])"},
      {bytes({0x81, 0x01, 0xc3}), "Map([(\"1\", Bool(true))])"},
      {bytes({0x81, 0xd0, 0xfb, 0xc0}), "Map([(\"-5\", Nil)])"},
      {MsgpackWriter().map(1).f64(1.5).nil().bytes(), "Map([(\"1.5\", Nil)])"},
      {MsgpackWriter().map(1).f64(1e21).nil().bytes(),
       "Map([(\"1e+21\", Nil)])"},
      {MsgpackWriter().map(1).f32(0.5f).nil().bytes(), "Map([(\"0.5\", Nil)])"},
      // Duplicate keys are kept, in wire order.
      {bytes({0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x02}),
       "Map([(\"k\", Int(1)), (\"k\", Int(2))])"},
      {bytes({0xde, 0, 1, 0xa1, 'a', 0x90}), "Map([(\"a\", Array([]))])"},
      {bytes({0xdf, 0, 0, 0, 0}), "Map([])"},
      // Near misses of the banned key are ordinary keys.
      {MsgpackWriter()
           .map(2)
           .str("__proto__x")
           .nil()
           .str("__PROTO__")
           .nil()
           .bytes(),
       "Map([(\"__proto__x\", Nil), (\"__PROTO__\", Nil)])"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.payload), c.debug);
}

TEST(WireReader, RefusesWithItsTexts) {
  const std::string marker_tail =
      " (ext/reserved) is not part of the fact-log wire discipline — refusing "
      "to guess";
  struct Case {
    std::string payload;
    std::string error;
  };
  // A truncation error gives the full size wanted, the offset where those bytes should begin and
  // what is left: for d9 05 'a', marker and length are consumed, so it needs 5 bytes at offset 2
  // and has 1. An unsupported marker is refused on sight, so a bare c8 does not report truncation.
  // A key of the wrong type is decoded in full first, because the message prints it.
  const Case cases[] = {
      {bytes({0xc7, 1, 1, 0}), "msgpack marker 0xc7" + marker_tail},
      {bytes({0xc8}), "msgpack marker 0xc8" + marker_tail},
      {bytes({0xc9}), "msgpack marker 0xc9" + marker_tail},
      {bytes({0xd4, 1, 0}), "msgpack marker 0xd4" + marker_tail},
      {bytes({0xd8}), "msgpack marker 0xd8" + marker_tail},
      {bytes({0xc1}), "msgpack marker 0xc1" + marker_tail},
      {bytes({0x91, 0xc1}), "msgpack marker 0xc1" + marker_tail},
      {"", "msgpack payload truncated: need 1 bytes at offset 0, have 0"},
      {bytes({0xdc, 0xff, 0xff}),
       "msgpack payload truncated: need 1 bytes at offset 3, have 0"},
      // A huge declared count reserves little before the data runs out.
      {bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "msgpack payload truncated: need 1 bytes at offset 6, have 0"},
      {bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),
       "msgpack payload truncated: need 1 bytes at offset 5, have 0"},
      {bytes({0xd9}),
       "msgpack payload truncated: need 1 bytes at offset 1, have 0"},
      {bytes({0xda, 0x00}),
       "msgpack payload truncated: need 2 bytes at offset 1, have 1"},
      {bytes({0xd9, 0x05, 'a'}),
       "msgpack payload truncated: need 5 bytes at offset 2, have 1"},
      {bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 1, 2}),
       "msgpack payload truncated: need 4294967295 bytes at offset 5, have 2"},
      {bytes({0xcb, 0, 0, 0}),
       "msgpack payload truncated: need 8 bytes at offset 1, have 3"},
      {bytes({0xca, 0}),
       "msgpack payload truncated: need 4 bytes at offset 1, have 1"},
      {bytes({0x92, 0x01}),
       "msgpack payload truncated: need 1 bytes at offset 2, have 0"},
      {bytes({0x81, 0xc0, 0xc0}),
       "msgpack map key must be a string or number; got Nil"},
      {bytes({0x81, 0xc3, 0xc0}),
       "msgpack map key must be a string or number; got Bool(true)"},
      {MsgpackWriter().map(1).uint64(7).nil().bytes(),
       "msgpack map key must be a string or number; got Int64(7)"},
      {bytes({0x81, 0xc4, 2, 1, 2, 0xc0}),
       "msgpack map key must be a string or number; got Bin([1, 2])"},
      {MsgpackWriter().map(1).array(2).uint(1).str("x").nil().bytes(),
       "msgpack map key must be a string or number; got Array([Int(1), "
       "Str(\"x\")])"},
      {MsgpackWriter().map(1).map(1).str("k").f64(1).nil().bytes(),
       "msgpack map key must be a string or number; got Map([(\"k\", "
       "F64(1.0))])"},
      // Refused before the value is read: no truncation is reported.
      {MsgpackWriter().map(1).str("__proto__").bytes(),
       "msgpack map key \"__proto__\" is banned"},
      {MsgpackWriter().map(1).str("__proto__").uint(1).bytes(),
       "msgpack map key \"__proto__\" is banned"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_text(c.payload), "error: generation log: " + c.error);
  // Measures the literal itself: 16 bytes before the quoted key, 11 for the key with its quotes
  // and 10 after it.
  EXPECT_EQ(std::string("msgpack map key \"__proto__\" is banned").size(), 37u);
}

TEST(WireReader, StopsAfterOneValue) {
  // The array ends after three bytes: marker 92 and the elements 01 and 02. The two nils behind it
  // stay unread and are not an error here.
  const std::string payload = bytes({0x92, 0x01, 0x02, 0xc0, 0xc0});
  WireReader reader(span_of(payload));
  ASSERT_OK(read_wire_value(reader));
  EXPECT_EQ(reader.position, 3u);
}

TEST(WireReader, NestingIsBoundedAt128Levels) {
  // Repeats a container marker and ends with the integer 1 as the innermost value.
  auto nested = [](size_t levels, uint8_t marker) {
    std::string s(levels, static_cast<char>(marker));  // one-element each
    return s + "\x01";
  };
  for (uint8_t marker : {uint8_t{0x91}, uint8_t{0x81}}) {
    // A one-entry map needs a key before each nested value.
    auto payload = [&](size_t levels) {
      if (marker == 0x91) return nested(levels, marker);
      std::string s;
      // 81 opens a one-entry map and a1 with k is its key, so the next level becomes the value.
      for (size_t i = 0; i < levels; ++i) s += "\x81\xa1k";
      return s + "\x01";
    };
    // A reverse search limited to position 0 matches only at the start, so npos means there is no
    // error prefix. The innermost integer is not counted as a level: 128 containers around it pass
    // and 129 fail.
    EXPECT_EQ(read_text(payload(128)).rfind("error", 0), std::string::npos);
    EXPECT_EQ(read_text(payload(129)),
              "error: generation log: msgpack nesting deeper than 128 levels "
              "— refusing to descend further");
  }
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(read_text(nested(1'000'000, 0x91))
                .rfind("error: generation log: "
                       "msgpack nesting deeper",
                       0),
            0u);
}

TEST(WireReader, ReplacesEachMaximalInvalidSubsequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement character stands for the longest prefix that could still begin a valid
  // sequence. e2 82 is such a prefix and gives one; after ed only 80 to 9f may follow, so the
  // three bytes of ed a0 80 are replaced one by one. Literals are split after ff and 82 because a
  // following b or A would be read as another hex digit.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xe2\x82"
       "A",
       fffd + "A"},                                     // truncated 3-byte form
      {"\xf0\x9f\x98", fffd},                           // truncated at the end
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // U+1F600 is kept
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xc0\x80", fffd + fffd},                        // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe0\x80", fffd + fffd},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    const std::string payload = MsgpackWriter().str(c.in).bytes();
    WireReader reader(span_of(payload));
    auto v = read_wire_value(reader);
    ASSERT_OK(v);
    EXPECT_EQ(v->as_str(), c.out);
  }
}

TEST(WireDebugText, FloatsFollowTheDebugRendering) {
  struct Case {
    double x;
    const char* text;
  };
  // Numbers from 0.0001 to 1e15 print in plain notation, with .0 added to whole ones; 1.5e-5 and
  // 1e16 fall outside and switch to an exponent. Negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-5, "1.5e-5"},
      {-2e-7, "-2e-7"},
      {0.0001, "0.0001"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_f64_debug_text(&out, c.x);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace wire_reader_test
}  // namespace
}  // namespace tavrin::codecs

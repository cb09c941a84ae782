/*
 * Pins down the segment byte format from both sides: what the writers produce and what the parser
 * accepts or refuses. A segment is a 64-byte header, the values, the entity ids, an optional
 * bitmap section and a 16-byte footer holding the bitmap length and a checksum. Most tests take a
 * writer's output, change a few bytes and parse it again. When a change has to get past the
 * checksum, the footer is resealed after the last edit.
 */
#include "column_store/segment/xdic_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <roaring/roaring.hh>

#include "common/coding.h"
#include "common/crc32.h"
#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace xdic_format_test {

using Bytes = LargeBytes;

Result<std::unique_ptr<ColumnSegment>> parse(const Bytes& bytes) {
  // The inner copy gives the segment its own bytes, so a test can go on changing or reusing its
  // buffer.
  return ColumnSegment::parse(SegmentBytes(Bytes(bytes)));
}

std::string parse_error(const Bytes& bytes) {
  auto r = parse(bytes);
  // The placeholder keeps an unexpected success from matching any expected message.
  return r ? "(parsed)" : r.error().message();
}

void append_fixed(Bytes* b, uint64_t v) {
  uint8_t w[8];
  store_u64(w, v);
  b->insert(b->end(), w, w + 8);
}

// Recomputes the footer's checksum over [0, data_end).
void reseal(Bytes* b, size_t data_end) {
  // The checksum sits 8 bytes before the end, after the u64 bitmap length. data_end is passed
  // separately because the covered range need not reach the footer.
  store_u32(b->data() + b->size() - 8, crc32_ieee(b->data(), data_end));
}

Bytes float_segment(std::vector<double> values, std::vector<uint64_t> ids) {
  return write_u64_float_segment("score", values, ids, 7).value();
}

Bytes string_segment(std::vector<std::string> values,
                     std::vector<uint64_t> ids) {
  return write_u64_string_segment("name", values, ids, 0).value();
}

TEST(XdicFormat, WritersLayOutHeaderRowsAndFooter) {
  const Bytes b = write_u64_numeric_segment("age", std::vector<int64_t>{-5, 9},
                                            std::vector<uint64_t>{3, 1}, 200)
                      .value();
  // 80 is the 64-byte header plus the 16-byte footer; each row adds an 8-byte value and an 8-byte
  // id.
  ASSERT_EQ(b.size(), 80u + 16 * 2);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "XDIC");
  EXPECT_EQ(load_u16(&b[4]), 1);
  EXPECT_EQ(load_u16(&b[6]), 3);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 11), "age");
  for (size_t i = 11; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[40], 0);    // numeric
  EXPECT_EQ(b[41], 200);  // tag
  EXPECT_EQ(b[42], 0);
  EXPECT_EQ(b[43], 1);    // u64 ids
  EXPECT_EQ(load_u64(&b[48]), 2u);
  EXPECT_EQ(static_cast<int64_t>(load_u64(&b[64])), -5);
  // Two values of 8 bytes after the header put the first id at 64 + 16 = 80.
  EXPECT_EQ(load_u64(&b[80]), 3u);  // ids follow the values
  EXPECT_EQ(load_u64(&b[b.size() - 16]), 0u);
  // The sum stops where the footer starts, so it covers neither itself nor the bitmap length.
  EXPECT_EQ(load_u32(&b[b.size() - 8]), crc32_ieee(b.data(), b.size() - 16));
  EXPECT_EQ(load_u32(&b[b.size() - 4]), 0u);

  auto s = parse(b);
  ASSERT_OK(s);
  EXPECT_EQ((*s)->field_name(), "age");
  EXPECT_EQ((*s)->tag(), 200);
  EXPECT_EQ((*s)->row_count(), 2u);
  EXPECT_EQ((*s)->numeric_at(0), -5);
  EXPECT_EQ((*s)->entity_id(1), 1u);
  EXPECT_EQ((*s)->ids_start(), 80u);
}

TEST(XdicFormat, ZeroRowSegmentsAreEightyBytes) {
  for (const Bytes& b :
       {write_u64_numeric_segment("", {}, {}, 0).value(),
        write_u64_float_segment("f", {}, {}, 0).value(),
        write_u64_string_segment("s", {}, {}, 0).value()}) {
    EXPECT_EQ(b.size(), 80u);
    auto s = parse(b);
    ASSERT_OK(s);
    EXPECT_EQ((*s)->row_count(), 0u);
    EXPECT_EQ((*s)->ids_start(), 64u);
  }
}

TEST(XdicFormat, StringSegmentSizesAndReadsInPlace) {
  const Bytes b = string_segment({"", "héllo", "z"}, {1, 2, 3});
  // Each row costs a 4-byte length prefix and an 8-byte id besides its text. The texts take 0, 6
  // and 1 bytes, as the accented letter needs two in UTF-8, which makes 123 in all.
  EXPECT_EQ(b.size(), 80u + 12 * 3 + 0 + 6 + 1);
  auto s = parse(b);
  ASSERT_OK(s);
  EXPECT_EQ((*s)->string_at(0), "");
  EXPECT_EQ((*s)->string_at(1), "héllo");
  EXPECT_EQ((*s)->string_at(2), "z");
  EXPECT_EQ((*s)->entity_id(2), 3u);
  // The ids start at 64 + 12 + 7 = 83, which is not a multiple of 8, so they have to be read
  // without assuming alignment.
  EXPECT_EQ((*s)->ids_start(), 64u + 4 * 3 + 7);
}

TEST(XdicFormat, LongFieldNamesAreCutToThirtyTwoBytes) {
  const std::string name(40, 'n');
  const Bytes long_name = write_u64_float_segment(name, {}, {}, 0).value();
  // The stored length is cut together with the name, so the header never claims more bytes than
  // its name field has.
  EXPECT_EQ(load_u16(&long_name[6]), 32);
  auto s = parse(long_name);
  ASSERT_OK(s);
  EXPECT_EQ((*s)->field_name(), std::string(32, 'n'));
}

TEST(XdicFormat, FloatsSurviveBitForBit) {
  const uint64_t negative_nan = 0xFFF8000000000123ull;
  const std::vector<double> values = {
      -0.0, std::numeric_limits<double>::quiet_NaN(),
      std::bit_cast<double>(negative_nan),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), 5e-324};
  std::vector<uint64_t> ids(values.size(), 1);
  auto s = parse(float_segment(values, ids));
  ASSERT_OK(s);
  // The bits are compared because == would reject a correct NaN and accept a zero that had lost
  // its sign.
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint64_t>((*s)->float_at(i)),
              std::bit_cast<uint64_t>(values[i]))
        << i;
}

TEST(XdicFormat, WritersRefuseLengthMismatch) {
  EXPECT_EQ(write_u64_numeric_segment("f", std::vector<int64_t>{1, 2},
                                      std::vector<uint64_t>{1}, 0)
                .error()
                .message(),
            "Timestamps (2) and entity_ids (1) must have the same length");
  EXPECT_EQ(write_u64_float_segment("f", std::vector<double>{1},
                                    std::vector<uint64_t>{1, 2}, 0)
                .error()
                .message(),
            "Values (1) and entity_ids (2) must have the same length");
  EXPECT_EQ(write_u64_string_segment("f", std::vector<std::string>{"a", "b"},
                                     std::vector<uint64_t>{}, 0)
                .error()
                .message(),
            "Values (2) and entity_ids (0) must have the same length");
}

// A writer's output mutated at each parse step, with the step's message.
TEST(XdicFormat, ParseRefusesEachStepWithItsMessage) {
  // The header and size cases leave the old checksum in place and still get their own messages,
  // which shows that those checks run before the checksum. The string column cases are resealed,
  // because the walk over the rows comes after it.
  const Bytes good = float_segment({1.5, 2.5}, {1, 2});  // 112 bytes
  const Bytes good_text = string_segment({"ab", "c"}, {1, 2});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"too small", Bytes(good.begin(), good.begin() + 79),
                   "Segment too small: 79 < 80"});
  {
    Bytes b = good;
    b[0] = 'Y';
    // Numbers are stored low byte first, so changing the leading 'X' (0x58) to 'Y' (0x59) alters
    // the last two hex digits of the magic.
    cases.push_back({"magic", b,
                     "Invalid segment magic: 0x43494459 (expected 0x43494458)"});
  }
  {
    Bytes b = good;
    store_u16(&b[4], 2);
    cases.push_back(
        {"version", b, "Unsupported segment version: 2 (expected 1)"});
  }
  {
    Bytes b = good;
    // The name starts at byte 8, so byte 9 is index 1 in the message. 0xFF cannot occur in UTF-8.
    b[9] = 0xFF;  // inside "score"
    cases.push_back({"name utf-8", b,
                     "Invalid field name UTF-8: invalid utf-8 sequence of 1 "
                     "bytes from index 1"});
  }
  {
    Bytes b = good;
    b[12] = 0xE2;  // "scor\xE2": the name ends inside a sequence
    cases.push_back({"name incomplete", b,
                     "Invalid field name UTF-8: incomplete utf-8 byte "
                     "sequence from index 4"});
  }
  {
    Bytes b = good;
    b[40] = 4;
    cases.push_back({"value type", b, "Unknown value type: 4"});
  }
  {
    Bytes b = good;
    // Three rows would end at 64 + 3 * 16 = 112, while the footer starts at 96.
    store_u64(&b[48], 3);  // three rows do not fit before the footer
    cases.push_back({"rows", b, "Segment data extends past footer boundary"});
  }
  {
    Bytes b = good;
    // 2^61 * 8 is 2^64, which wraps to 0 in 64 bits. A plain multiplication would see a segment
    // without rows and let the huge count through.
    store_u64(&b[48], uint64_t{1} << 61);  // rows * 8 wraps around
    cases.push_back({"rows wrap", b, "Segment data extends past footer boundary"});
  }
  {
    Bytes b = good;
    // Added to any offset past zero, this length wraps to a smaller number, so a simple sum would
    // seem to fit.
    store_u64(&b[b.size() - 16], UINT64_MAX);  // bitmap length wraps
    cases.push_back({"bitmap wrap", b, "Segment data extends past footer boundary"});
  }
  {
    Bytes b = good_text;
    store_u64(&b[48], uint64_t{1} << 62);  // ids * 8 wraps around
    cases.push_back(
        {"string rows wrap", b, "Segment data extends past footer boundary"});
  }
  {
    Bytes b = good_text;
    // The claimed bitmap is as long as the whole segment and cannot fit between the header and the
    // footer.
    store_u64(&b[b.size() - 16], b.size());
    cases.push_back(
        {"string bitmap", b, "Segment data extends past footer boundary"});
  }
  {
    Bytes b = good;
    b[64] ^= 1;  // a value bit
    // The message shows both sums: this one over the changed bytes, and the one still stored from
    // the unchanged segment.
    const uint32_t crc = crc32_ieee(b.data(), b.size() - 16);
    char want[80];
    std::snprintf(want, sizeof want,
                  "CRC32 mismatch: computed 0x%08x != stored 0x%08x", crc,
                  load_u32(&good[good.size() - 8]));
    cases.push_back({"crc", b, want});
  }
  {
    Bytes b = good_text;  // rows "ab", "c": the first prefix claims 9 bytes
    // The column runs from 64 to 75. Nine bytes of text after the prefix would end at 68 + 9 = 77.
    store_u32(&b[64], 9);
    reseal(&b, b.size() - 16);
    cases.push_back({"overrun", b, "String values column overruns its bounds"});
  }
  {
    Bytes b = good_text;  // "c" read as "": the walk ends one byte early
    // The second row's prefix is at 64 + 4 + 2 = 70. Read as length 0, the row ends at 74, one
    // byte before the ids begin.
    store_u32(&b[70], 0);
    reseal(&b, b.size() - 16);
    cases.push_back({"mismatch", b,
                     "String values column size mismatch: ended at 74, "
                     "expected 75"});
  }
  {
    Bytes b = good_text;  // one more row than the column can hold
    // The ids are counted back from the footer at 91, so three of them start at 67. That leaves 3
    // bytes for the column, too few for even one length prefix.
    store_u64(&b[48], 3);
    reseal(&b, b.size() - 16);
    cases.push_back(
        {"declared rows", b, "String values column overruns its bounds"});
  }
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.name;
}

TEST(XdicFormat, ChecksumCoversDataButNotTheLastFooterWord) {
  const Bytes good = write_u64_numeric_segment("n", std::vector<int64_t>{4},
                                               std::vector<uint64_t>{9}, 3)
                         .value();
  // The offsets touch the tag, two other header bytes, the value and the id. None of them breaks
  // an earlier check, so the checksum is what has to notice.
  for (size_t at : {size_t{41}, size_t{44}, size_t{56}, size_t{64}, size_t{72}}) {
    Bytes b = good;
    b[at] ^= 0x10;
    EXPECT_NE(parse_error(b).find("CRC32 mismatch"), std::string::npos) << at;
  }
  Bytes b = good;
  // The final footer word lies after the stored checksum and is not compared with anything, so
  // changing it must not stop the parse.
  b[b.size() - 1] ^= 0xFF;
  EXPECT_OK(parse(b));
}

// Segments no writer makes that must still parse.
TEST(XdicFormat, ForeignSegmentsParse) {
  {  // a name length above 32 reads 32 bytes
    Bytes b = float_segment({1}, {1});
    store_u16(&b[6], 300);
    // All 32 name bytes are filled, since a reader that caps the length at 32 takes the whole
    // field, padding included.
    std::memcpy(&b[8], std::string(32, 'x').data(), 32);
    reseal(&b, b.size() - 16);
    auto s = parse(b);
    ASSERT_OK(s);
    EXPECT_EQ((*s)->field_name(), std::string(32, 'x'));
  }
  {  // value type 3 reads 8 bytes per row; extra bytes before the footer
    Bytes b = write_u64_numeric_segment("t", std::vector<int64_t>{11, 12},
                                        std::vector<uint64_t>{5, 6}, 0)
                  .value();
    b[40] = 3;
    b.insert(b.end() - 16, {0xAA, 0xBB, 0xCC});  // outside the checksum
    // The sum covers the 96 bytes up to the end of the ids. The segment must parse although three
    // more bytes stand between that point and the footer, so the covered range follows from the
    // row count and not from the file size.
    reseal(&b, 80 + 2 * 16 - 16);
    auto s = parse(b);
    ASSERT_OK(s);
    EXPECT_EQ((*s)->value_type(), 3);
    EXPECT_EQ((*s)->numeric_at(1), 12);
    EXPECT_EQ((*s)->entity_id(0), 5u);
  }
  {  // flags bit 0 clear: 4-byte ids widened
    Bytes b(64, 0);
    store_u32(&b[0], kSegmentMagic);
    store_u16(&b[4], 1);
    b[40] = 0;
    store_u64(&b[48], 2);
    for (int64_t v : {7, 8}) append_fixed(&b, static_cast<uint64_t>(v));
    // The first id has its top bit set, so it must be widened with zeros; sign extension would
    // turn it into UINT64_MAX.
    for (uint32_t id : {0xFFFFFFFFu, 4u}) {
      uint8_t w[4];
      store_u32(w, id);
      b.insert(b.end(), w, w + 4);
    }
    const size_t data_end = b.size();
    // The new footer is all zeros, which already states a bitmap length of 0; only the checksum
    // has to be filled in.
    b.resize(b.size() + 16, 0);
    reseal(&b, data_end);
    auto s = parse(b);
    ASSERT_OK(s);
    EXPECT_FALSE((*s)->ids_are_u64());
    EXPECT_EQ((*s)->entity_id(0), 0xFFFFFFFFu);
    EXPECT_EQ((*s)->entity_id(1), 4u);
  }
  {  // a string row that is not UTF-8 reads as empty text
    Bytes b = string_segment({"ok", "xy"}, {1, 2});
    // The offset skips the first row (4 + 2 bytes) and the second row's prefix. 0xC3 must be
    // followed by a continuation byte, and 'y' is not one. The damage stays in its own row: the
    // segment parses and "ok" still reads.
    b[64 + 6 + 4] = 0xC3;  // "xy" -> "\xC3y"
    reseal(&b, b.size() - 16);
    auto s = parse(b);
    ASSERT_OK(s);
    EXPECT_EQ((*s)->string_at(0), "ok");
    EXPECT_EQ((*s)->string_at(1), "");
  }
}

TEST(XdicFormat, BitmapSectionCountsOrReadsAsEmpty) {
  Roaring bitmap;
  for (uint32_t v : {1u, 70000u, 90000u}) bitmap.add(v);
  Bytes portable(bitmap.getSizeInBytes(/*portable=*/true));
  bitmap.write(reinterpret_cast<char*>(portable.data()), true);

  // Takes off the writer's footer, appends the section after the ids and builds a new footer with
  // the section's length. Here the checksum covers the section too, so data_end is taken after it
  // is inserted.
  auto with_section = [&](const Bytes& section) {
    Bytes b = float_segment({2.0}, {8});
    b.resize(b.size() - 16);
    b.insert(b.end(), section.begin(), section.end());
    const size_t data_end = b.size();
    b.resize(b.size() + 16, 0);
    store_u64(&b[data_end], section.size());
    reseal(&b, data_end);
    return b;
  };
  auto s = parse(with_section(portable));
  ASSERT_OK(s);
  EXPECT_EQ((*s)->bitmap_cardinality(), 3u);
  EXPECT_EQ((*s)->float_at(0), 2.0);

  Bytes broken = portable;
  // The segment is resealed over the broken section, so the checksum holds and the bitmap itself
  // is what fails to read. That costs only the count, which becomes 0, and not the segment.
  broken[0] ^= 0xFF;  // an unknown cookie
  auto t = parse(with_section(broken));
  ASSERT_OK(t);
  EXPECT_EQ((*t)->bitmap_cardinality(), 0u);
}

TEST(XdicFormat, ValuesAscendingIsNotedForTheSegmentsOwnKind) {
  auto numeric = [](std::vector<int64_t> v) {
    std::vector<uint64_t> ids(v.size(), 0);
    return parse(write_u64_numeric_segment("n", v, ids, 0).value())
        .value()
        ->values_ascending();
  };
  // Equal neighbours still count as ascending.
  EXPECT_TRUE(numeric({-3, -3, 0, 9}));
  EXPECT_FALSE(numeric({1, 0}));
  auto floats = [](std::vector<double> v) {
    std::vector<uint64_t> ids(v.size(), 0);
    return parse(write_u64_float_segment("f", v, ids, 0).value())
        .value()
        ->values_ascending();
  };
  // Floats follow the total order of the sorted reads: -0.0 comes before 0.0 and NaN after every
  // number. The next check has the zeros swapped, which == could not notice.
  EXPECT_TRUE(floats({-1.0, -0.0, 0.0, NAN}));
  EXPECT_FALSE(floats({0.0, -0.0}));
  // Text is ordered by bytes, so the capital "B" comes before "a".
  EXPECT_TRUE(parse(string_segment({"B", "a", "ab"}, {1, 2, 3}))
                  .value()
                  ->values_ascending());
  EXPECT_FALSE(
      parse(string_segment({"b", "a"}, {1, 2})).value()->values_ascending());
}

}  // namespace xdic_format_test
}  // namespace
}  // namespace tavrin::column_store

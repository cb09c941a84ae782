/*
 * Pins down the on-disk bytes of the rotating logs and the checks made when they are read back.
 * The expected frames and headers are built by hand from little-endian integers and a zlib CRC,
 * then compared with what the encoders write. The reading side goes the other way: a valid page,
 * payload or frame is damaged in one place and must be rejected, for headers with an exact
 * message. Intact input is decoded at the end to show that the fields survive the round trip.
 */
#include "durable/log_format.h"

#include <zlib.h>

#include <cstring>

#include "durable/log_test_util.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace log_format_test {

using testing::header_page;
using testing::kv_frame;

// Copies the integer's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
std::string le32(uint32_t v) {
  return std::string(reinterpret_cast<char*>(&v), 4);
}
std::string le64(uint64_t v) {
  return std::string(reinterpret_cast<char*>(&v), 8);
}
// The CRC covers everything before it, the length prefix included, and is appended as the last
// four bytes of the frame.
std::string with_crc(std::string frame) {
  uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(frame.data()),
                      static_cast<uInt>(frame.size()));
  return frame + le32(static_cast<uint32_t>(crc));
}
// The span only views the string, which must outlive its use.
std::span<const std::byte> as_span(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The encoders lay frames out byte for byte as the format page says.
TEST(LogFormat, FramesMatchTheDocumentedLayout) {
  FixedRecord fixed;
  // Eight different byte values make a wrong byte order in the sequence show up in the comparison.
  fixed.sequence = 0x0102030405060708;
  fixed.kind = 1;
  fixed.second_byte = 9;
  fixed.first_field.fill(0x11);
  fixed.second_field.fill(0x22);
  std::string got(kFixedFrameSize, '\0');
  encode_fixed_frame(reinterpret_cast<std::byte*>(got.data()), fixed);
  // The length counts the whole frame, itself and the CRC included: 4 + 8 + 4 + 16 + 16 + 4 = 52.
  // The explicit size 4 on the literal keeps its zero bytes, which would otherwise end the string
  // early.
  EXPECT_EQ(got, with_crc(le32(52) + le64(0x0102030405060708) +
                          std::string("\x01\x09\x00\x00", 4) +
                          std::string(16, '\x11') + std::string(16, '\x22')));

  EXPECT_EQ(testing::tombstone_frame(5, 77, 3, 1),
            with_crc(le32(40) + le64(5) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                     le64(77) + le64(3)));

  // Here 16 is the length, sequence and CRC, and 26 is the fixed part of the payload: two leading
  // bytes, two 4-byte text lengths and two 8-byte integers. With "age" and "42" the frame is 47
  // bytes.
  EXPECT_EQ(kv_frame(6, "age", "42", 7, 8, 0),
            with_crc(le32(16 + 26 + 3 + 2) + le64(6) + std::string("\0\0", 2) +
                     le32(3) + "age" + le32(2) + "42" + le64(7) + le64(8)));
}

TEST(LogFormat, HeaderLayout) {
  std::string page = header_page(LogUse::kMemtable, 7, 4200, /*u64=*/true);
  EXPECT_EQ(page.substr(0, 32), "MMTB" + le32(2) +
                                    std::string("\x01\0\0\0\0\0\0\0", 8) +
                                    le64(7) + le64(4200));
  // The id-space flag is passed as true here too, yet bytes 8 to 15 must stay zero for this use.
  page = header_page(LogUse::kVerbEndpoints, 1, 4096, /*u64=*/true);
  EXPECT_EQ(page.substr(0, 16),
            "VEND" + le32(2) + le64(0));  // no id-space byte
}

TEST(LogFormat, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    LogUse use;
    std::string mapping;
    bool caller_u64;
    std::string error;  // empty: valid
  };
  auto page = [](LogUse use, uint64_t next, bool u64 = false) {
    std::string p = header_page(use, 3, next, u64);
    // Two pages of mapping put the upper limit for the next offset at 8192, clear of the lower
    // limit of 4096.
    p.resize(8192, '\0');
    return p;
  };
  // This page also carries version 2, which a tombstone log refuses. The tombstone case below
  // still expects the magic error, so the magic has to be checked before the version.
  std::string zero_magic = page(LogUse::kMemtable, 4096);
  std::memset(zero_magic.data(), 0, 4);
  std::string v3 = page(LogUse::kMemtable, 4096);
  // Byte 4 is the low byte of the little-endian version, so one store changes the whole number.
  v3[4] = 3;
  std::string tomb_v2 = page(LogUse::kTombstone, 4096);
  tomb_v2[4] = 2;
  std::string flag7 = page(LogUse::kMemtable, 4096);
  flag7[8] = 7;  // anything but 1 reads as U32
  std::string vend_flag = page(LogUse::kVerbEndpoints, 4096);
  vend_flag[8] = 1;  // ignored outside "MMTB"
  const std::string wrong = "bad magic: expected ";
  const Case cases[] = {
      {"short", LogUse::kMemtable, std::string(100, 'M'), false,
       "mmap is shorter than header (100 bytes < 4096 bytes)"},
      {"zero magic", LogUse::kMemtable, zero_magic, false,
       "bad magic: expected [77, 77, 84, 66], got [0, 0, 0, 0]"},
      {"VTMB", LogUse::kTombstone, zero_magic, false,
       wrong + "[86, 84, 77, 66], got [0, 0, 0, 0]"},
      {"MKVL", LogUse::kUuidToInt, zero_magic, false,
       wrong + "[77, 75, 86, 76], got [0, 0, 0, 0]"},
      {"I2UD", LogUse::kIntToUuid, zero_magic, false,
       wrong + "[73, 50, 85, 68], got [0, 0, 0, 0]"},
      {"VEND", LogUse::kVerbEndpoints, page(LogUse::kMemtable, 4096), false,
       wrong + "[86, 69, 78, 68], got [77, 77, 84, 66]"},
      {"version", LogUse::kMemtable, v3, false,
       "unsupported version 3 (this build only handles version 2)"},
      {"tombstone version", LogUse::kTombstone, tomb_v2, false,
       "unsupported version 2 (this build only handles version 1)"},
      {"U64 file, U32 caller", LogUse::kMemtable,
       page(LogUse::kMemtable, 4096, true), false,
       "id_space mismatch: file has U64, caller expected U32"},
      {"byte 7 is U32", LogUse::kMemtable, flag7, true,
       "id_space mismatch: file has U32, caller expected U64"},
      {"byte 7 as U32 ok", LogUse::kMemtable, flag7, false, ""},
      {"flag ignored", LogUse::kVerbEndpoints, vend_flag, true, ""},
      {"next below header", LogUse::kMemtable, page(LogUse::kMemtable, 4095),
       false, "next_offset 4095 out of range [HEADER_SIZE..8192]"},
      {"next past end", LogUse::kMemtable, page(LogUse::kMemtable, 8193), false,
       "next_offset 8193 out of range [HEADER_SIZE..8192]"},
      {"next at end", LogUse::kMemtable, page(LogUse::kMemtable, 8192), false,
       ""},
  };
  for (const Case& c : cases) {
    auto got = check_log_header(c.use, as_span(c.mapping), c.caller_u64);
    if (c.error.empty()) {
      ASSERT_TRUE(got.is_ok()) << c.name << ": " << got.error().message();
      // The page helper above writes 3 as the committed sequence for each valid case.
      EXPECT_EQ(got->committed_through, 3u) << c.name;
    } else {
      ASSERT_FALSE(got.is_ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(LogFormat, KeyValuePayloadDecoding) {
  // Builds the payload alone, without the frame's length, sequence and CRC. A positive extra
  // appends bytes and a negative one cuts them off, because the record must fill its payload
  // exactly.
  auto payload = [](uint8_t kind, std::string key, std::string value,
                    int extra = 0) {
    std::string p = std::string(1, static_cast<char>(kind)) + '\0' +
                    le32(static_cast<uint32_t>(key.size())) + key +
                    le32(static_cast<uint32_t>(value.size())) + value +
                    le64(1) + le64(2);
    if (extra > 0) p += std::string(extra, 'x');
    // The negative extra is converted to an unsigned size and the sum wraps back, so -1 gives one
    // byte less.
    if (extra < 0) p.resize(p.size() + extra);
    return p;
  };
  std::string key_too_long = payload(0, "k", "v");
  // Byte 2 is the low byte of the key length, so a one-byte key now claims 100 bytes and runs past
  // the end of the payload.
  key_too_long[2] = 100;
  std::string nonzero_pad = payload(1, "k", "v");
  nonzero_pad[1] = 5;  // not checked
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The smallest payload, with both texts empty, is 26 bytes, which is why 25 must fail. Bytes C0
  // AF are an overlong encoding, which UTF-8 forbids.
  const Case cases[] = {
      {"plain", payload(0, "field", "value"), true},
      {"empty texts", payload(1, "", ""), true},
      {"padding byte", nonzero_pad, true},
      {"25 bytes", std::string(25, '\0'), false},
      {"kind 2", payload(2, "k", "v"), false},
      {"key past end", key_too_long, false},
      {"trailing byte", payload(0, "k", "v", 1), false},
      {"missing byte", payload(0, "k", "v", -1), false},
      {"key not UTF-8", payload(0, "\xFF", "v"), false},
      {"value not UTF-8", payload(0, "k", "\xC0\xAF"), false},
  };
  for (const Case& c : cases) {
    auto got = decode_kv_record(as_span(c.bytes));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  std::string p = payload(1, "name", "Ada");
  auto got = decode_kv_record(as_span(p));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, 1);
  EXPECT_EQ(got->key, "name");
  EXPECT_EQ(got->value, "Ada");
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(got->second, 2u);
}

TEST(LogFormat, FrameChecks) {
  std::string good = testing::fixed_frame(4);
  std::string bad_crc = good;
  // Byte 20 lies inside the first 16-byte field, so only the checksum can reveal the change.
  bad_crc[20] ^= 1;
  std::string kind2 = testing::fixed_frame(4, 0xAB, 2);  // CRC intact
  std::string short_len = good;
  // A frame needs 16 bytes for its length, sequence and CRC alone, so 15 can never be valid. The
  // 53 set below is one more than the 52 bytes available.
  short_len[0] = 15;
  std::string long_len = good;
  long_len[0] = 53;
  struct Case {
    const char* name;
    std::string bytes;
    PayloadForm form;
    bool ok;
  };
  const Case cases[] = {
      {"fixed", good, PayloadForm::kFixed, true},
      {"crc", bad_crc, PayloadForm::kFixed, false},
      {"kind 2", kind2, PayloadForm::kFixed, false},
      {"length 15", short_len, PayloadForm::kFixed, false},
      {"length past limit", long_len, PayloadForm::kFixed, false},
      {"15 bytes left", good.substr(0, 15), PayloadForm::kFixed, false},
      {"cut frame", good.substr(0, 51), PayloadForm::kFixed, false},
      {"fixed frame as tombstone", good, PayloadForm::kTombstone, false},
      {"fixed frame as key/value", good, PayloadForm::kKeyValue, false},
      {"tombstone", testing::tombstone_frame(1, 2, 3), PayloadForm::kTombstone,
       true},
      {"key/value", kv_frame(1, "a", "b"), PayloadForm::kKeyValue, true},
  };
  for (const Case& c : cases) {
    // The frame bytes carry no marker for their form, so the caller names it and the same intact
    // frame passes as one form and fails as another.
    auto frame = read_frame(reinterpret_cast<const std::byte*>(c.bytes.data()),
                            0, c.bytes.size(), c.form);
    EXPECT_EQ(frame.has_value(), c.ok) << c.name;
  }
  auto frame = read_frame(reinterpret_cast<const std::byte*>(good.data()), 0,
                          good.size(), PayloadForm::kFixed);
  ASSERT_TRUE(frame.has_value());
  FixedRecord r;
  decode_frame(*frame, &r);
  EXPECT_EQ(r.sequence, 4u);
  EXPECT_EQ(r.second_byte, 0xAB);
  // The helper fills the second field with the fill byte plus one, so 0xAB there becomes 0xAC
  // here, and the last index shows that all 16 bytes were copied.
  EXPECT_EQ(r.second_field[15], 0xAC);
}

}  // namespace log_format_test
}  // namespace
}  // namespace tavrin::durable

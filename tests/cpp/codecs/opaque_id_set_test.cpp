/*
 * Checks the byte form of a set of integer ids and its conversions from and to arrays of ints. The
 * bytes are an eight-byte header, holding a magic, a version, an id space tag and two reserved
 * bytes, followed by a bitmap payload. The two parts fail differently: a faulty header is an
 * error, while a damaged payload reads as an empty set of the id space named in the header. Other
 * tests cover the order in which input faults are reported and the limit on how many ints may be
 * listed.
 */
#include "codecs/opaque_id_set.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "common/coding.h"
#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace opaque_id_set_test {

constexpr uint64_t k2e32 = uint64_t{1} << 32;

std::vector<uint8_t> encode_ok(const std::vector<uint64_t>& ids,
                               const char* space) {
  auto bytes = opaque_id_set_from_ints(ids, space);
  EXPECT_OK(bytes);
  // A failed result has no value to read, so the helper records the failure and returns an empty
  // vector for the caller's own comparison.
  return bytes.is_ok() ? *bytes : std::vector<uint8_t>{};
}

std::vector<uint64_t> ints_ok(const std::vector<uint8_t>& bytes) {
  // The highest possible limit, so that a failure here never comes from the number of ints.
  auto ints = opaque_id_set_to_ints(bytes, UINT64_MAX);
  EXPECT_OK(ints);
  return ints.is_ok() ? *ints : std::vector<uint64_t>{};
}

TEST(OpaqueIdSet, EmptyU32SetIsHeaderAndEmptyBitmap) {
  const std::vector<uint8_t> bytes = encode_ok({}, "U32");
  // Bytes 4 and 5 are version 1 and tag 0 for U32. The payload is the little-endian roaring cookie
  // 12346 (0x303a) and a container count of zero.
  const std::vector<uint8_t> expected = {'C',  'I',  'D', 'S', 1, 0, 0, 0,
                                         0x3a, 0x30, 0,   0,   0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(ints_ok(bytes).empty());
}

TEST(OpaqueIdSet, IdSpaceTextsAndDuplicates) {
  const std::vector<uint8_t> lower = encode_ok({5, 3, 5}, "u32");
  EXPECT_EQ(encode_ok({5, 3, 5}, "U32"), lower);
  EXPECT_EQ(encode_ok({3, 5}, "U32"), lower);  // equal sets, equal bytes
  EXPECT_EQ(ints_ok(lower), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(encode_ok({7}, "u64"), encode_ok({7}, "U64"));

  // Apart from letter case the text must match exactly: even a trailing space is refused, and the
  // message quotes the text as given.
  for (const char* text : {"u16", "", "U32 ", "u 64", "Ü32"}) {
    SCOPED_TRACE(text);
    auto bytes = opaque_id_set_from_ints(std::vector<uint64_t>{1}, text);
    ASSERT_FALSE(bytes.is_ok());
    EXPECT_EQ(bytes.error().message(),
              std::string("opaqueIdSet: idSpace must be \"U32\" or \"U64\", "
                          "got \"") +
                  text + "\"");
  }
  // No ids are passed, so the id space is checked even when there is nothing to store. The quote
  // and the newline appear escaped in the message.
  auto escaped = opaque_id_set_from_ints(std::vector<uint64_t>{}, "a\"b\n");
  ASSERT_FALSE(escaped.is_ok());
  EXPECT_EQ(escaped.error().message(),
            "opaqueIdSet: idSpace must be \"U32\" or \"U64\", got "
            "\"a\\\"b\\n\"");
}

TEST(OpaqueIdSet, U64KeysAscendAndIntsReadBackAscending) {
  // 2^32 + 7 and 7 share their low half and differ in the high one, so they land in two entries,
  // with keys 1 and 0. They are passed in descending order to show that the encoder sorts by key.
  const std::vector<uint8_t> bytes = encode_ok({k2e32 + 7, 7}, "U64");
  EXPECT_EQ(bytes[5], 1);                      // tag U64
  EXPECT_EQ(load_u64(bytes.data() + 8), 2u);   // two entries
  EXPECT_EQ(load_u32(bytes.data() + 16), 0u);  // key 0 first
  EXPECT_EQ(ints_ok(bytes), (std::vector<uint64_t>{7, 4294967303u}));
}

TEST(OpaqueIdSet, FaultyIdsAreReportedInArrayOrder) {
  const std::string overflow =
      "opaqueIdSetFromInts: PostingList::U32::add: int 4294967296 exceeds "
      "u32::MAX — this chunk was created with IdSpace::U32; recreate the "
      "chunk (and its enclosing korvel) with IdSpace::U64 to store ints above "
      "4.29 B.";
  const std::string range(kOpaqueIdOutOfRange);
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    const char* space;
    // Index of an id the caller could not express as a 64-bit integer; ids holds 0 in that
    // position.
    std::optional<size_t> out_of_range;
    std::string message;  // empty: accepted
  };
  // The fault that comes first in the array wins. With {2^32, 0} and a bad index of 1 the overflow
  // at index 0 is reported; with {0, 2^32} and a bad index of 0 it is the range error. An unknown
  // id space goes before both.
  const std::vector<Case> cases = {
      {"u32 max accepted", {4294967295u}, "U32", std::nullopt, ""},
      {"u32 overflow", {1, 4294967296u}, "U32", std::nullopt, overflow},
      {"u64 accepts it", {1, 4294967296u}, "U64", std::nullopt, ""},
      {"negative or wide id", {1, 0, 2}, "U64", 1, range},
      {"overflow before the bad id", {4294967296u, 0}, "U32", 1, overflow},
      {"bad id before the overflow", {0, 4294967296u}, "U32", 0, range},
      {"id space checked first",
       {0},
       "u16",
       0,
       "opaqueIdSet: idSpace must be \"U32\" or \"U64\", got \"u16\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = opaque_id_set_from_ints(c.ids, c.space, c.out_of_range);
    if (c.message.empty()) {
      EXPECT_OK(bytes);
    } else {
      ASSERT_FALSE(bytes.is_ok());
      EXPECT_EQ(bytes.error().message(), c.message);
    }
  }
}

TEST(OpaqueIdSet, HeaderFaultsAreFormatMismatches) {
  const std::vector<uint8_t> good = encode_ok({1, 2}, "U32");
  // Replaces one byte in a copy of a good buffer, so that the case has a single fault.
  auto with = [&](size_t at, uint8_t byte) {
    std::vector<uint8_t> b = good;
    b[at] = byte;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7),
       "BufferFormatMismatch: OpaqueIdSet is 7 bytes, shorter than the 8-byte "
       "header"},
      {"empty",
       {},
       "BufferFormatMismatch: OpaqueIdSet is 0 bytes, shorter "
       "than the 8-byte header"},
      {"magic", with(0, 'X'),
       "BufferFormatMismatch: OpaqueIdSet magic mismatch — not a tavrin opaque "
       "id set (foreign or stale buffer)"},
      {"version 2", with(4, 2),
       "BufferFormatMismatch: OpaqueIdSet version 2 unsupported (this build "
       "expects 1)"},
      {"version 0", with(4, 0),
       "BufferFormatMismatch: OpaqueIdSet version 0 unsupported (this build "
       "expects 1)"},
      {"tag 2", with(5, 2),
       "BufferFormatMismatch: OpaqueIdSet idspace tag 2 unknown"},
      {"tag 255", with(5, 255),
       "BufferFormatMismatch: OpaqueIdSet idspace tag 255 unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto ints = opaque_id_set_to_ints(bytes, UINT64_MAX);
    ASSERT_FALSE(ints.is_ok());
    EXPECT_EQ(ints.error().message(), c.message);
  }
  // The reserved bytes are not read.
  std::vector<uint8_t> reserved = good;
  reserved[6] = 0xff;
  reserved[7] = 0x7f;
  EXPECT_EQ(ints_ok(reserved), (std::vector<uint64_t>{1, 2}));
}

TEST(OpaqueIdSet, DamagedPayloadReadsAsEmptySetOfItsIdSpace) {
  for (const char* space : {"U32", "U64"}) {
    SCOPED_TRACE(space);
    // The comparison counts as 1 for U64, which adds an id under high half 3, and as 0 for U32,
    // where the fourth id becomes 0 and stays in range. 70000 lies beyond the first 65536 ints, so
    // the payload has more than one container.
    const std::vector<uint8_t> good =
        encode_ok({1, 2, 70000, 3 * k2e32 * (space[1] == '6')}, space);
    const IdSpace expected_space =
        space[1] == '6' ? IdSpace::kU64 : IdSpace::kU32;
    // Every truncation of the payload.
    for (size_t len = 8; len < good.size(); ++len) {
      // The length starts at 8, so the header stays whole and just the payload is cut. Decoding
      // must succeed without returning the part that is still readable.
      const std::vector<uint8_t> prefix(good.begin(), good.begin() + len);
      auto set = OpaqueIdSet::decode(prefix);
      ASSERT_OK(set);
      EXPECT_EQ(set->id_space(), expected_space);
      EXPECT_TRUE(set->is_empty()) << "length " << len;
    }
    // Garbage behind a valid header.
    std::vector<uint8_t> garbage(good.begin(), good.begin() + 8);
    for (int i = 0; i < 64; ++i)
      garbage.push_back(static_cast<uint8_t>(i * 37));
    EXPECT_TRUE(ints_ok(garbage).empty());
    // Bytes after the payload are ignored.
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(ints_ok(trailing), ints_ok(good));
  }
}

TEST(OpaqueIdSet, LargeSetsRoundTrip) {
  std::mt19937_64 rng(3);
  for (const char* space : {"U32", "U64"}) {
    SCOPED_TRACE(space);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 100000; ++i) {
      uint64_t id = rng() % 50000000;
      // Sets the high half to 0, 1 or 2. The id is below 2^32 before this, so the OR leaves its
      // low half alone.
      if (space[1] == '6') id |= (rng() % 3) << 32;
      ids.push_back(id);
    }
    std::vector<uint64_t> expected = ids;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()),
                   expected.end());
    const std::vector<uint8_t> bytes = encode_ok(ids, space);
    EXPECT_EQ(ints_ok(bytes), expected);
  }
}

TEST(OpaqueIdSet, SetsAboveTheIntLimitAreRefusedBeforeListing) {
  const std::vector<uint8_t> four = encode_ok({1, 2, 3, k2e32 + 7}, "U64");
  // The limit is inclusive: four ints pass with a limit of 4 and are refused with 3.
  EXPECT_EQ(opaque_id_set_to_ints(four, 4).value().size(), 4u);
  auto refused = opaque_id_set_to_ints(four, 3);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "opaqueIdSetToInts: the set holds 4 ints, more than the 3 an "
            "array can take");

  // Every U32 int: a small buffer (run containers) whose listing would take
  // 32 GiB.
  Roaring all;
  // The end is excluded, so this covers 0 to 2^32 - 1 in 65536 full containers. As bitsets of 8
  // KiB they would take 512 MiB; as runs they take a few bytes apiece.
  all.addRange(0, k2e32);
  all.runOptimize();
  std::vector<uint8_t> bytes(8 + all.getSizeInBytes(/*portable=*/true));
  const std::vector<uint8_t> header = {'C', 'I', 'D', 'S', 1, 0, 0, 0};
  std::copy(header.begin(), header.end(), bytes.begin());
  all.write(reinterpret_cast<char*>(bytes.data() + 8), /*portable=*/true);
  // Confirms the premise of the case: less than 1 MiB of input stands for 2^32 ints.
  EXPECT_LT(bytes.size(), 1u << 20);
  // 2^27 is the 134217728 in the message. The count has to be compared before space for the ints
  // is reserved.
  auto huge = opaque_id_set_to_ints(bytes, uint64_t{1} << 27);
  ASSERT_FALSE(huge.is_ok());
  EXPECT_EQ(huge.error().message(),
            "opaqueIdSetToInts: the set holds 4294967296 ints, more than the "
            "134217728 an array can take");
}

}  // namespace opaque_id_set_test
}  // namespace
}  // namespace tavrin::codecs

/*
 * Checks the binary form of VerbMembership against bytes assembled by hand with Blob. A blob is a
 * head, the set of all verbs, then four counted sections: type unions, subtype buckets, type
 * counts and subtype counts. Tests serialize a membership and compare it with the expected bytes,
 * or load bytes and serialize again, which exposes any change in the stored fields. A refused load
 * must leave the target as it was, whereas a set that cannot be decoded loads as empty without
 * failing.
 */
#include <cstring>

#include "graph/verb_membership.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_membership_blob_test {

using Bytes = std::vector<uint8_t>;

// Blob bytes built field by field, little-endian.
struct Blob {
  // The builder calls return the same Blob, so they chain. Reading this member at the end of a
  // chain copies the bytes out before the temporary Blob is destroyed.
  Bytes bytes;
  Blob& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The integer helpers copy the value as it lies in memory, so the result is little-endian on a
  // little-endian host.
  Blob& u16(uint16_t v) { return raw(&v, 2); }
  Blob& u32(uint32_t v) { return raw(&v, 4); }
  Blob& u64(uint64_t v) { return raw(&v, 8); }
  Blob& text(std::string_view s) { return raw(s.data(), s.size()); }
  Blob& raw(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  Blob& raw(const Bytes& b) { return raw(b.data(), b.size()); }
  // A set is written as a u32 byte length followed by its roaring bytes. The length counts bytes,
  // not verbs.
  Blob& set(const Bytes& b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
  // The head takes six bytes: four of magic, the version and the id space, where 0 is U32 and 1 is
  // U64.
  Blob& head(uint8_t space = 0) { return text("CVMB").u8(1).u8(space); }
};

// Portable 32-bit roaring bytes: the empty set, and {5}.
const Bytes kEmpty32 = {0x3a, 0x30, 0, 0, 0, 0, 0, 0};
const Bytes kFive32 = {0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0,
                       0,    0,    16, 0, 0, 0, 5, 0};
// The 64-bit form: a u64 count of (u32 high half, 32-bit bitmap) buckets.
const Bytes kEmpty64 = {0, 0, 0, 0, 0, 0, 0, 0};

// A failure is recorded and gives empty bytes, which differ from any real blob because the head
// alone takes six.
Bytes serialize_ok(const VerbMembership& m) {
  auto bytes = m.serialize();
  EXPECT_TRUE(bytes.is_ok()) << bytes.error().message();
  return bytes.is_ok() ? std::move(*bytes) : Bytes{};
}

// A membership with every field in use.
VerbMembership fixture(IdSpace space) {
  VerbMembership m(space);
  // For U64 the verb is 7 * 2^32 + 9 = 30064771081, which needs the high half. U32 would refuse
  // that, so there it is plain 9.
  const uint64_t wide = space == IdSpace::kU64 ? (uint64_t{7} << 32) | 9 : 9;
  EXPECT_OK(m.add(5, 3, "x"));
  EXPECT_OK(m.add(6, 3, "ab"));
  EXPECT_OK(m.add(6, 3, "a"));
  EXPECT_OK(m.add(6, 3, "b"));
  // Type 126 is the highest index a load accepts, since 127 is refused below. Verb 70000 does not
  // fit in 16 bits, and the subtype has multi-byte UTF-8 characters.
  EXPECT_OK(m.add(70000, 126, "\xc3\xa9t\xc3\xa9"));
  EXPECT_OK(m.add(wide, 0, ""));
  // The verb was already added under type 0, so tracking it again raises that type's count to 2
  // with a single verb in the set.
  EXPECT_OK(m.track(wide, 0));
  EXPECT_OK(m.track_subtype(8, 50, "tracked"));
  // The removal names no subtype, so the count of 1 for "tracked" stays, as the round trip
  // confirms.
  m.remove(true, 8, 50, "");
  return m;
}

TEST(VerbMembershipBlob, EmptyMembershipIsHeadSetAndFourZeroCounts) {
  struct Case {
    IdSpace space;
    Bytes empty_set;
  } cases[] = {{IdSpace::kU32, kEmpty32}, {IdSpace::kU64, kEmpty64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(id_space_name(c.space));
    const Bytes expected = Blob()
                               .head(static_cast<uint8_t>(c.space))
                               .set(c.empty_set)
                               .u8(0)
                               .u32(0)
                               .u8(0)
                               .u32(0)
                               .bytes;
    const Bytes blob = serialize_ok(VerbMembership(c.space));
    EXPECT_EQ(blob, expected);
    // The parts are the head, the set's length, the 8-byte empty set and the four zero counts, 28
    // bytes in all. Both id spaces give this size because both empty sets take 8 bytes.
    EXPECT_EQ(blob.size(), 6 + 4 + 8 + 1 + 4 + 1 + 4u);
    // The target starts out full, so a load that merged into old contents instead of replacing
    // them would fail the comparison.
    VerbMembership loaded = fixture(c.space);
    ASSERT_OK(loaded.load(blob, c.space));
    EXPECT_EQ(serialize_ok(loaded), expected);
  }
}

TEST(VerbMembershipBlob, LayoutOfOneVerbWithASubtype) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(5, 3, "x"));
  // Type indexes take a u8 and subtype lengths a u16. The counts of unions and type counts are u8,
  // while those of buckets and subtype counts are u32. With 18-byte sets the sections add up to 6
  // + 22 + 24 + 30 + 10 + 16 = 108 bytes.
  const Bytes expected = Blob()
                             .head()
                             .set(kFive32)
                             .u8(1).u8(3).set(kFive32)
                             .u32(1).u8(3).u16(1).text("x").set(kFive32)
                             .u8(1).u8(3).u64(1)
                             .u32(1).u8(3).u16(1).text("x").u64(1)
                             .bytes;
  EXPECT_EQ(serialize_ok(m), expected);
}

TEST(VerbMembershipBlob, RoundTripIsByteForByte) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    const VerbMembership original = fixture(space);
    const Bytes blob = serialize_ok(original);
    VerbMembership loaded(space);
    ASSERT_OK(loaded.load(blob, space));
    EXPECT_EQ(serialize_ok(loaded), blob);
    EXPECT_EQ(loaded.all_verbs().to_vector(), original.all_verbs().to_vector());
    EXPECT_EQ(loaded.type_count(0), 2u);
    EXPECT_EQ(loaded.subtype_counts(50).at("tracked"), 1u);
    // Verb 6 was added with "ab" first, then "a" and "b", so the answer follows byte order and not
    // insertion order.
    EXPECT_EQ(loaded.find_subtype(6, 3), "a");
    // Subtypes in byte order, a prefix before its extensions.
    std::vector<std::string> keys;
    for (const auto& [key, verbs] : loaded.subtype_buckets(3)) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "x"}));
  }
}

TEST(VerbMembershipBlob, RemovedBucketIsAbsentFromTheNextBlob) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.add(5, 3, "x"));
  m.remove(true, 5, 3, "x");
  // The emptied union, bucket and counts must vanish entirely. An entry left with an empty set or
  // a zero count would make this blob longer than a fresh one.
  EXPECT_EQ(serialize_ok(m), serialize_ok(VerbMembership(IdSpace::kU32)));
}

TEST(VerbMembershipBlob, CutAtAnyOffsetIsTruncatedAndChangesNothing) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    SCOPED_TRACE(id_space_name(space));
    const Bytes blob = serialize_ok(fixture(space));
    VerbMembership target(space);
    // The target holds a verb, type and subtype that the blob lacks, so even a partly applied load
    // would show.
    ASSERT_OK(target.add(1234, 77, "kept"));
    const Bytes before = serialize_ok(target);
    // The loop stops one byte short of the full blob, which is valid. A cut inside the head, even
    // at 0, is also reported as truncation and not as bad magic.
    for (size_t cut = 0; cut < blob.size(); ++cut) {
      Status s = target.load(std::span(blob).first(cut), space);
      ASSERT_FALSE(s.is_ok()) << cut;
      ASSERT_EQ(s.message(), "truncated buffer") << cut;
    }
    EXPECT_EQ(serialize_ok(target), before);
  }
}

TEST(VerbMembershipBlob, RefusalsLeaveTheMembershipAsItWas) {
  // These are the four zero counts that complete a blob after its set, so the id-space cases are
  // refused for their head and not for missing bytes.
  const Bytes empty_tail = Blob().u8(0).u32(0).u8(0).u32(0).bytes;
  Bytes valid = serialize_ok(fixture(IdSpace::kU32));
  Bytes trailing = valid;
  trailing.push_back(0);
  struct Case {
    const char* name;
    // Several blobs stop at the field being tested, which also pins the order of checks. "version
    // 0" has five bytes and no id space, yet must report the version and not a truncated buffer.
    Bytes blob;
    const char* text;
  } cases[] = {
      {"trailing byte", trailing, "trailing bytes after final section"},
      {"bad magic", Blob().text("CVMA").u8(1).u8(0).bytes, "bad magic"},
      {"version 2", Blob().text("CVMB").u8(2).u8(0).bytes,
       "unsupported version"},
      {"version 0", Blob().text("CVMB").u8(0).bytes, "unsupported version"},
      {"U64 blob into U32", Blob().head(1).set(kEmpty64).raw(empty_tail).bytes,
       "id-space mismatch \u2014 rebuild required"},
      {"id space 2", Blob().head(2).set(kEmpty32).raw(empty_tail).bytes,
       "id-space mismatch \u2014 rebuild required"},
      {"union type 127",
       Blob().head().set(kEmpty32).u8(1).u8(127).set(kFive32).bytes,
       "union type index out of range"},
      {"bucket type 127",
       Blob().head().set(kEmpty32).u8(0).u32(1).u8(127).u16(1).text("x")
           .set(kFive32).bytes,
       "subtype bucket type index out of range"},
      {"count type 255",
       Blob().head().set(kEmpty32).u8(0).u32(0).u8(1).u8(255).u64(1).bytes,
       "count type index out of range"},
      {"subtype count type 127",
       Blob().head().set(kEmpty32).u8(0).u32(0).u8(0).u32(1).u8(127).u16(1)
           .text("x").u64(1).bytes,
       "subtype count type index out of range"},
      {"bucket key not UTF-8",
       Blob().head().set(kEmpty32).u8(0).u32(1).u8(3).u16(2).text("\xc3(")
           .set(kFive32).u8(0).u32(0).bytes,
       "subtype key is not utf8"},
      {"count key not UTF-8",
       Blob().head().set(kEmpty32).u8(0).u32(0).u8(0).u32(1).u8(3).u16(1)
           .text("\xff").u64(1).bytes,
       "subtype count key is not utf8"},
      // Counts far beyond what the bytes hold: refused when the bytes run
      // out, with nothing reserved for them.
      {"bucket count beyond the bytes",
       Blob().head().set(kEmpty32).u8(0).u32(UINT32_MAX).bytes,
       "truncated buffer"},
      {"set length beyond the bytes",
       Blob().head().u32(UINT32_MAX).raw(kEmpty32).bytes, "truncated buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerbMembership target = fixture(IdSpace::kU32);
    const Bytes before = serialize_ok(target);
    Status s = target.load(c.blob, IdSpace::kU32);
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.message(), c.text);
    EXPECT_EQ(serialize_ok(target), before);
  }
}

TEST(VerbMembershipBlob, UndecodableSetsLoadEmptyAndLaterEntriesWin) {
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // A bitset container claiming a cardinality its bits do not have.
  Bytes lying(8 + 4 + 4 + 8192, 0);
  // Only these 16 bytes are filled in. The other 8192 stay zero, so the bitset holds no verbs
  // whatever its header claims.
  const uint8_t lying_head[] = {0x3a, 0x30, 0, 0, 1, 0, 0, 0,
                                0,    0,    0xff, 0x1f, 16, 0, 0, 0};
  std::memcpy(lying.data(), lying_head, sizeof lying_head);
  // Each repeated key has two entries, and the second replaces the first. Type 3 goes from {5} to
  // an undecodable set and ends empty, and the subtype count of "s" goes from 4 to 6 rather than
  // adding up to 10.
  const Bytes blob = Blob()
                         .head()
                         .set(garbage)
                         .u8(3).u8(3).set(kFive32).u8(3).set(lying).u8(4)
                         .set(kFive32)
                         .u32(2).u8(9).u16(1).text("s").set(kFive32)
                         .u8(9).u16(1).text("s").set(garbage)
                         .u8(2).u8(7).u64(1).u8(7).u64(UINT64_MAX)
                         .u32(2).u8(9).u16(1).text("s").u64(4)
                         .u8(9).u16(1).text("s").u64(6)
                         .bytes;
  VerbMembership m(IdSpace::kU32);
  ASSERT_OK(m.load(blob, IdSpace::kU32));
  EXPECT_TRUE(m.all_verbs().is_empty());
  EXPECT_TRUE(m.type_union(3).is_empty());
  EXPECT_EQ(m.type_union(4).to_vector(), (std::vector<uint64_t>{5}));
  // An undecodable bucket keeps its key with an empty set, unlike a bucket emptied by remove,
  // which is dropped.
  ASSERT_EQ(m.subtype_buckets(9).count("s"), 1u);
  EXPECT_TRUE(m.subtype_buckets(9).at("s").is_empty());
  EXPECT_EQ(m.type_count(7), UINT64_MAX);
  EXPECT_EQ(m.subtype_counts(9).at("s"), 6u);
  // Counts saturate rather than wrap.
  ASSERT_OK(m.track(1, 7));
  EXPECT_EQ(m.type_count(7), UINT64_MAX);
}

TEST(VerbMembershipBlob, SerializeRefusesWhatCouldNotReadBack) {
  // An entry stores its subtype length in a u16, so 65535 bytes is the longest that fits and 65536
  // is the first refused.
  const std::string longest(65535, 's');
  VerbMembership fits(IdSpace::kU32);
  ASSERT_OK(fits.add(1, 2, longest));
  const Bytes blob = serialize_ok(fits);
  VerbMembership back(IdSpace::kU32);
  ASSERT_OK(back.load(blob, IdSpace::kU32));
  EXPECT_EQ(back.find_subtype(1, 2), longest);

  struct Case {
    const char* name;
    std::string subtype;
    bool tracked;  // through track_subtype (count and bucket) or add
    const char* text;
  } cases[] = {
      {"65536 bytes", std::string(65536, 's'), false,
       "verb membership blob: subtype of 65536 bytes under verb type 2 "
       "exceeds the 65535 bytes an entry can hold"},
      {"65536 bytes tracked", std::string(65536, 't'), true,
       "verb membership blob: subtype of 65536 bytes under verb type 2 "
       "exceeds the 65535 bytes an entry can hold"},
      {"not UTF-8", "a\xff", false,
       "verb membership blob: subtype under verb type 2 is not UTF-8: "
       "\"a\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerbMembership m(IdSpace::kU32);
    // Adding such a subtype succeeds, as the limits belong to the blob and not to the membership.
    // The refusal comes from serialize, and its message shows the invalid byte as U+FFFD.
    ASSERT_OK(c.tracked ? m.track_subtype(1, 2, c.subtype)
                        : m.add(1, 2, c.subtype));
    auto refused = m.serialize();
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error().message(), c.text);
  }
}

}  // namespace verb_membership_blob_test
}  // namespace
}  // namespace tavrin::graph

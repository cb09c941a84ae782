/*
 * Checks how fact segments are decoded: segment bytes are built with the fact_log helpers, chosen
 * parts are damaged or misencoded, and the decoded facts or the exact error text are compared. The
 * tests move inwards from header bytes to frames and their CRCs, then to the MessagePack fact and
 * its records, and end with loading through a file system. Small in-memory strings go to
 * decode_fact_segment, while load_fact_segment is used where the path prefix or the kind of file
 * access matters. The is_last flag runs through all of this: a torn frame ends the last segment
 * early but makes a sealed one an error. Error texts are compared whole, so rewording one in the
 * reader means rewording it here.
 */
#include "durable/fact_segment_reader.h"

#include <cerrno>
#include <string>
#include <vector>

#include "durable/fact_segment_writer.h"
#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace fact_segment_reader_test {

namespace fl = testing::fact_log;
using fl::Id;
using fl::Leg;
using fl::MsgpackWriter;

// The span borrows the string's bytes, so the string has to outlive the decoding call.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Decodes `file` in memory; the error text, or "ok".
std::string decode_text(const std::string& file, bool is_last) {
  // Success is flattened to "ok", so one string comparison covers both outcomes, but the decoded
  // facts themselves are not checked by callers of this helper.
  auto facts = decode_fact_segment(span_of(file), is_last);
  return facts ? "ok" : facts.error().message();
}

// The error text of a segment holding the one fact payload, or "ok".
std::string fact_text(const std::string& payload) {
  // The frame gets a correct CRC for whatever payload is passed, so a refusal seen here comes from
  // decoding the fact and not from the framing. Reading it as the last segment also shows that the
  // tolerance for torn tails does not swallow such a refusal.
  return decode_text(fl::segment({payload}), /*is_last=*/true);
}

// A record array written element by element.
MsgpackWriter record(size_t elements) {
  // Only the array header is written here; the caller has to append exactly `elements` values, or
  // the following bytes are taken as part of this record.
  MsgpackWriter w;
  w.array(elements);
  return w;
}

// Its text form is a0a1a2a3-a4a5-a6a7-0000-000000000001: the fixed prefix in the first eight
// bytes, then the number 1 in big-endian order.
const Id kId = Id::of(1);

// A bad header is refused in both roles, so each variant is loaded as a sealed and as the last
// segment with the same expected text. The tolerance for damage begins only after the 32 header
// bytes.
TEST(FactSegmentHeader, RefusalsNameTheFile) {
  testing::TempDir dir;
  std::string good = fl::segment({fl::fact(1, {})});
  std::string bad_magic = good;
  // The magic fills bytes 0 to 7. One edit falls inside it and the next on its last byte, so a
  // comparison that stopped short of eight bytes would show up.
  bad_magic[5] = 'X';
  std::string bad_magic_tail = good;
  bad_magic_tail[7] = 1;
  std::string version1 = good;
  // The version is a little-endian 32-bit number at bytes 8 to 11, so changing its lowest byte
  // alone turns 2 into 1 here and into 3 below.
  version1[8] = 1;
  std::string version3 = good;
  version3[8] = 3;
  std::string reserved = good;
  // Bytes 22 to 31 are reserved. The last and the first of them are set in turn, which pins both
  // ends of the range that must be zero.
  reserved[31] = 1;
  std::string reserved_first = good;
  reserved_first[22] = 1;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // after "segment <path>: "
  };
  // A length of 31 is one byte under the limit. The empty file has to give the header text as
  // well, even as a sealed segment, where the bytes are reached by mapping rather than reading.
  const std::vector<Case> cases = {
      {"short", good.substr(0, 31),
       "generation log: segment header needs 32 bytes; got 31"},
      {"empty", "", "generation log: segment header needs 32 bytes; got 0"},
      {"magic", bad_magic, "generation log: bad magic — not a fact segment"},
      {"magic-tail", bad_magic_tail,
       "generation log: bad magic — not a fact segment"},
      {"v1", version1,
       "generation log: segment formatVersion 1; this reader reads 2 (v1 "
       "segments are decoded by the reference implementation; newer formats "
       "need a newer reader)"},
      {"v3", version3,
       "generation log: segment formatVersion 3; this reader reads 2 (v1 "
       "segments are decoded by the reference implementation; newer formats "
       "need a newer reader)"},
      {"reserved31", reserved,
       "generation log: non-zero reserved header bytes — unverifiable"},
      {"reserved22", reserved_first,
       "generation log: non-zero reserved header bytes — unverifiable"},
  };
  for (const Case& c : cases) {
    // The loader puts the path in front of the decoder's text, so the expected message is built
    // from this same string.
    const std::string path = dir.file(c.name + ".seg");
    ASSERT_TRUE(fl::write_file(path, c.bytes));
    for (bool is_last : {false, true}) {
      auto facts = load_fact_segment(posix_file_system(), path, is_last);
      ASSERT_FALSE(facts.is_ok()) << c.name;
      EXPECT_EQ(facts.error().kind(), GenerationLogErrorKind::kSegment);
      EXPECT_EQ(facts.error().message(), "segment " + path + ": " + c.error);
    }
  }

  // A file that cannot be opened takes the same "segment <path>: " prefix, and the errno stays
  // available as a number beside the text.
  const std::string missing = dir.file("missing.seg");
  auto facts = load_fact_segment(posix_file_system(), missing, true);
  ASSERT_FALSE(facts.is_ok());
  EXPECT_EQ(facts.error().message(),
            "segment " + missing +
                ": generation log: io error: No such file or directory (os "
                "error 2)");
  EXPECT_EQ(facts.error().os_error(), ENOENT);
}

TEST(FactSegmentHeader, ProducerFieldsAreNotInterpreted) {
  std::string file = fl::segment({fl::fact(1, {})});
  // Bytes 12 to 21 hold the 64-bit field and the two single bytes that segment_header writes after
  // the version. They become 0xf3 down to 0xea, and the file must still decode. The loop has to
  // stop before byte 22, where the reserved zeros begin.
  for (size_t i = 12; i < 22; ++i) file[i] = static_cast<char>(0xff - i);
  EXPECT_EQ(decode_text(file, false), "ok");
}

TEST(FactSegmentHeader, HeaderOnlyIsAnEmptyUntornSegment) {
  const std::string file = fl::segment_header();
  // An empty body stops at offset 0, which is also its length. Nothing is left over that could
  // count as torn, which is why the sealed reading below succeeds too.
  auto body = decode_fact_body({});
  ASSERT_OK(body);
  EXPECT_TRUE(body->facts.empty());
  EXPECT_EQ(body->stop_offset, 0u);
  for (bool is_last : {false, true}) {
    auto facts = decode_fact_segment(span_of(file), is_last);
    ASSERT_OK(facts);
    EXPECT_TRUE(facts->empty());
  }
}

// Facts of generations 1..n, one noun after-image each.
std::vector<std::string> after_image_facts(uint64_t n) {
  // Generations start at 1 because the reader drops generation 0, which would make the served list
  // shorter than the payload list. The number also seeds the id and the entity integer, so no two
  // payloads are alike.
  std::vector<std::string> payloads;
  for (uint64_t g = 1; g <= n; ++g)
    payloads.push_back(fl::fact(g, {fl::noun_after_image(Id::of(g), g)}));
  return payloads;
}

std::string segment_of(const std::vector<std::string>& payloads) {
  // Every frame is written intact with a matching CRC; tests that need damage edit the returned
  // string afterwards, using offsets worked out from the payload sizes.
  std::string s = fl::segment_header();
  for (const auto& p : payloads) fl::append_frame(&s, p);
  return s;
}

std::vector<uint64_t> generations(const std::vector<Fact>& facts) {
  // Reduces facts to their generations in served order, so a missing, extra or reordered fact
  // shows in one vector comparison.
  std::vector<uint64_t> g;
  for (const Fact& f : facts) g.push_back(f.generation);
  return g;
}

std::string torn_text(size_t at, size_t length) {
  // Both numbers count from the start of the file with the header included, so damage in the very
  // first frame is reported at byte 32 and not at 0.
  return "generation log: sealed segment is torn at byte " +
         std::to_string(at) + " of " + std::to_string(length) +
         " — serving around damage would be a silent gap; the segment needs "
         "repair or the log a rebuild";
}

TEST(FactSegmentFraming, TornTailIsServedOnlyInTheLastSegment) {
  const auto payloads = after_image_facts(3);
  const std::string whole = segment_of(payloads);
  // A frame is 4 bytes of length, 4 bytes of CRC and the payload. Stepping back from the end by
  // the payload size and 8 therefore lands on the length field of the third frame.
  const size_t third_frame = whole.size() - 8 - payloads[2].size();

  struct Case {
    std::string name;
    std::string file;
    // The generations found before the first bad frame. Frames behind it are not served even when
    // they are intact themselves.
    std::vector<uint64_t> last_serves;
    size_t torn_at;  // 0: a sealed segment reads whole
  };
  std::string bad_crc = whole;
  // Skips the 32 header bytes, the whole first frame and the second frame's 4-byte length. The
  // payload stays good, but the stored CRC no longer matches it, so only generation 1 is served
  // although the third frame is sound.
  bad_crc[32 + 8 + payloads[0].size() + 4] ^= 1;  // CRC of the second frame
  std::string bad_payload = whole;
  // This is byte 43 of the file, the fourth payload byte of the first frame. The tear is still
  // reported at 32, where that frame starts, and no fact is served.
  bad_payload[32 + 8 + 3] ^= 0x40;  // a payload byte of the first frame
  std::string huge_length = whole;
  // The highest byte of the little-endian length, which makes it at least 0x7f000000. The length
  // has to be compared with the bytes that remain before any payload is read, and the result is a
  // tear at the start of that frame.
  huge_length[third_frame + 3] = '\x7f';
  // With three stray bytes appended, all three facts are served because the remainder is shorter
  // than an 8-byte frame header. The tear then lies at whole.size(), where the next frame would
  // have begun.
  const std::vector<Case> cases = {
      {"whole", whole, {1, 2, 3}, 0},
      {"last byte cut", whole.substr(0, whole.size() - 1), {1, 2}, third_frame},
      {"frame header cut",
       whole.substr(0, third_frame + 5),
       {1, 2},
       third_frame},
      {"trailing bytes", whole + "\x01\x02\x03", {1, 2, 3}, whole.size()},
      {"crc of a middle frame", bad_crc, {1}, 32 + 8 + payloads[0].size()},
      {"payload byte flipped", bad_payload, {}, 32},
      {"length past the end", huge_length, {1, 2}, third_frame},
  };
  for (const Case& c : cases) {
    auto last = decode_fact_segment(span_of(c.file), /*is_last=*/true);
    ASSERT_OK(last);
    EXPECT_EQ(generations(*last), c.last_serves) << c.name;
    auto sealed = decode_fact_segment(span_of(c.file), /*is_last=*/false);
    // Zero can mean "not torn" because a real tear is never below 32, the end of the header.
    if (c.torn_at == 0) {
      ASSERT_OK(sealed);
      EXPECT_EQ(generations(*sealed), c.last_serves) << c.name;
    } else {
      ASSERT_FALSE(sealed.is_ok()) << c.name;
      EXPECT_EQ(sealed.error().message(), torn_text(c.torn_at, c.file.size()))
          << c.name;
    }
  }
}

TEST(FactSegmentFraming, CrcValidFrameThatIsNoFactFailsEvenWhenLast) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // The byte 0xa3 opens a MessagePack string of three characters, so a second complete value of 4
  // bytes follows the fact, matching the "4 extra bytes" expected below.
  const std::string two_values = fl::fact(1, {}) + "\xa3xyz";
  // An empty payload is framed with length 0 and a matching CRC, so it gets past the framing
  // checks and fails on the first byte the fact decoder needs.
  const Case cases[] = {
      {"",
       "generation log: msgpack payload truncated: need 1 bytes at "
       "offset 0, have 0"},
      {two_values,
       "generation log: msgpack payload carries 4 extra bytes after the fact "
       "value"},
  };
  // The bad payload sits between two good facts. The result is an error for the whole segment and
  // not a list holding just generation 1.
  for (const Case& c : cases) {
    const std::string file =
        segment_of({fl::fact(1, {}), c.payload, fl::fact(3, {})});
    // A matching CRC means the payload is what was written, so this is not a torn tail, and both
    // roles give the same text.
    EXPECT_EQ(decode_text(file, true), c.error);
    EXPECT_EQ(decode_text(file, false), c.error);
  }
}

TEST(FactSegmentFacts, DecodesEveryRecordType) {
  // Bytes 00 to 0f in order, so a swapped byte or a misplaced hyphen would be visible in the
  // expected text form.
  Id counted;
  for (int i = 0; i < 16; ++i) counted.bytes[i] = static_cast<uint8_t>(i);
  const std::string meta = MsgpackWriter().map(1).str("k").uint(1).take();
  const std::string hashes = MsgpackWriter().array(1).str("h1").take();
  // An unsigned integer, a float and a negative integer share one inline vector; all of them come
  // out as doubles, giving 1, 2.5 and -3.
  std::string mixed_leg =
      MsgpackWriter().array(3).uint(1).f64(2.5).sint(-3).take();
  // The genesis record has to stay first in its fact, or the reader refuses it. The two-element
  // record of type 0 is skipped despite its version of 200 and its missing envelope fields, so
  // twelve records are written and eleven come back.
  const std::string file = segment_of({
      fl::fact(0, {fl::noun_tombstone(kId)}),  // generation 0: dropped
      fl::fact(7,
               {fl::log_genesis(64, counted, 5), fl::batch_meta(),
                MsgpackWriter().array(2).uint(0).uint(200).take(),
                record(8)
                    .uint(1)
                    .uint(1)
                    .uint(0)
                    .nil()
                    .bin(counted.span())
                    .uint64(18446744073709551615ull)
                    .raw(meta)
                    .raw(mixed_leg)
                    .take(),
                fl::noun_tombstone(kId),
                fl::verb_after_image(Id::of(2), 3, Id::of(4), 5, Id::of(6), 7,
                                     Leg::ref(6), "likes"),
                fl::verb_tombstone(Id::of(2)), fl::embed_pending(kId, 99),
                fl::embed_landed(kId, Leg::of({})),
                fl::blob_manifest(0xab, 10, "text/plain", 1),
                fl::projection_note(meta),
                fl::bootstrap_baseline(kId, 1, Leg::of({0.25}, true))},
               123, meta, hashes),
  });
  auto facts = decode_fact_segment(span_of(file), false);
  ASSERT_OK(facts);
  ASSERT_EQ(facts->size(), 1u);
  const Fact& f = (*facts)[0];
  EXPECT_EQ(f.generation, 7u);
  EXPECT_EQ(f.timestamp, 123u);
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(wire_debug_text(*f.meta), "Map([(\"k\", Int(1))])");
  ASSERT_TRUE(f.blob_hashes.has_value());
  EXPECT_EQ(*f.blob_hashes, std::vector<std::string>{"h1"});
  ASSERT_EQ(f.records.size(), 11u);  // the type-0 record is skipped

  // Indexes follow the written order with the type-0 record taken out, so the noun written in
  // fourth place is records[2].
  const auto& genesis = std::get<LogGenesis>(f.records[0]);
  EXPECT_EQ(genesis.id_space_width, 64);
  EXPECT_EQ(genesis.korvel_id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(genesis.created_at, 5u);
  EXPECT_EQ(wire_debug_text(std::get<BatchMeta>(f.records[1]).payload),
            "Map([])");
  const auto& noun = std::get<NounAfterImage>(f.records[2]);
  EXPECT_EQ(noun.id, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // This is the largest 64-bit value, kept exactly. The limit of 9007199254740991 that holds for
  // generations and timestamps does not apply to an entity integer written as an integer.
  EXPECT_EQ(noun.entity_int, 18446744073709551615ull);
  EXPECT_EQ(wire_debug_text(noun.metadata), "Map([(\"k\", Int(1))])");
  EXPECT_EQ(noun.vector.kind, VectorLeg::Kind::kInline);
  EXPECT_EQ(noun.vector.values, (std::vector<double>{1, 2.5, -3}));
  EXPECT_EQ(std::get<NounTombstone>(f.records[3]).id, kId.text());
  const auto& verb = std::get<VerbAfterImage>(f.records[4]);
  EXPECT_EQ(verb.id, Id::of(2).text());
  EXPECT_EQ(verb.verb_int, 3u);
  EXPECT_EQ(verb.vector.kind, VectorLeg::Kind::kRef);
  EXPECT_EQ(verb.vector.ref_generation, 6u);
  EXPECT_EQ(verb.verb_name, "likes");
  EXPECT_EQ(verb.source_id, Id::of(4).text());
  EXPECT_EQ(verb.source_int, 5u);
  EXPECT_EQ(verb.target_id, Id::of(6).text());
  EXPECT_EQ(verb.target_int, 7u);
  EXPECT_EQ(std::get<VerbTombstone>(f.records[5]).id, Id::of(2).text());
  EXPECT_EQ(std::get<EmbedPending>(f.records[6]).enqueued_at, 99u);
  // An inline vector with no elements is accepted here; it is nil and references that embed.landed
  // refuses.
  EXPECT_TRUE(std::get<EmbedLanded>(f.records[7]).vector.empty());
  const auto& blob = std::get<BlobManifest>(f.records[8]);
  std::string ab_hex;
  // blob_manifest fills all 32 hash bytes with one value, so the text form is "ab" repeated 32
  // times, 64 digits in all.
  for (int i = 0; i < 32; ++i) ab_hex += "ab";
  EXPECT_EQ(blob.hash, ab_hex);
  EXPECT_EQ(blob.size, 10u);
  EXPECT_EQ(blob.mime_type, "text/plain");
  EXPECT_EQ(blob.ref_op, 1);
  EXPECT_EQ(wire_debug_text(std::get<ProjectionNote>(f.records[9]).payload),
            "Map([(\"k\", Int(1))])");
  const auto& baseline = std::get<BootstrapBaseline>(f.records[10]);
  EXPECT_EQ(baseline.kind, 1);
  // The leg was written as float 32. The value 0.25 is exact in that width, so it can be compared
  // with a double without tolerance.
  EXPECT_EQ(baseline.vector.values, std::vector<double>{0.25});
}

// Encoded record arrays for the refusal table.
std::string rec(std::initializer_list<std::string> elements) {
  // The elements must already be encoded. The array header takes its count from the list, so a
  // case produces a wrong field count simply by listing more or fewer elements.
  MsgpackWriter w;
  w.array(elements.size());
  for (const auto& e : elements) w.raw(e);
  return w.take();
}
std::string u(uint64_t v) { return MsgpackWriter().uint(v).take(); }
// Gives the 64-bit form even for small values, which the test of numeric forms needs for a version
// of 1.
std::string u64(uint64_t v) { return MsgpackWriter().uint64(v).take(); }
std::string f64(double v) { return MsgpackWriter().f64(v).take(); }
std::string s(std::string_view v) { return MsgpackWriter().str(v).take(); }
std::string bin(size_t n) {
  // Only the length matters to the cases: 16 bytes pass as an id and 32 as a hash, while 0, 15 and
  // 31 bytes fit neither.
  return MsgpackWriter().bin(std::vector<uint8_t>(n, 7)).take();
}
// The MessagePack byte for nil; 0x80 on the next line is an empty map, and the 0x90 used in the
// table is an empty array.
const std::string kNil = "\xc0";
const std::string kMap = "\x80";
const std::string kId16 = bin(16);
const std::string kHash = bin(32);

// The rows also fix how a record is checked in stages. Type and version are judged from the first
// two elements, so [12, 1] is an unknown type and [2, 0] an invalid version, while [2, 1, 0] gets
// past both and fails for want of a fourth element. Cipher flag and key id come next, then the
// field count, then the fields.
TEST(FactSegmentFacts, RefusalsCarryTheirTexts) {
  const std::string gl = "generation log: ";
  const std::string malformed =
      gl +
      "malformed record envelope (need [type, version, cipherFlag, keyId, "
      "...])";
  // This is 2^53, one more than Number.MAX_SAFE_INTEGER. As an integer it is reported as exceeding
  // the limit, whereas the same value as a float is reported as not being an unsigned integer at
  // all.
  const std::string big = u64(9007199254740992ull);
  struct Case {
    std::string payload;
    std::string error;
  };
  auto one = [](std::string r) { return fl::fact(1, {std::move(r)}); };
  // Where a payload breaks several rules, the expected text shows which check comes first. A
  // skipped type-0 record still takes up a position, so a log.genesis behind it is refused.
  // ["ref", 7, 8] has three elements and so is read as an inline vector, whose element 0 is then
  // not a number.
  const std::vector<Case> cases = {
      // The fact array.
      {u(1), gl + "fact payload must be a positional array of 5"},
      {rec({u(1), u(1), "\x90", kNil}),
       gl + "fact payload must be a positional array of 5"},
      {rec({u(1), u(1), kMap, kNil, kNil}),
       gl + "fact records position is not an array"},
      {fl::fact(1, {}, 1, u(3)), gl + "fact meta position is not a map"},
      {fl::fact(1, {}, 1, kNil, s("h")),
       gl + "fact blobHashes position is not a string array"},
      {fl::fact(1, {}, 1, kNil, rec({s("h"), u(1)})),
       gl + "fact blobHashes position is not a string array"},
      {rec({big, u(1), "\x90", kNil, kNil}),
       gl + "generation 9007199254740992 exceeds Number.MAX_SAFE_INTEGER"},
      {rec({f64(9007199254740992.0), u(1), "\x90", kNil, kNil}),
       gl + "generation is not an unsigned integer"},
      {rec({MsgpackWriter().sint(-1).take(), u(1), "\x90", kNil, kNil}),
       gl + "generation is not an unsigned integer"},
      {rec({f64(1.5), u(1), "\x90", kNil, kNil}),
       gl + "generation is not an unsigned integer"},
      {rec({u(1), s("t"), "\x90", kNil, kNil}),
       gl + "timestamp is not an unsigned integer"},
      // Records come before meta, blobHashes and generation.
      {rec({s("g"), u(1), rec({u(1)}), u(3), kNil}), malformed},
      {fl::fact(1, {fl::batch_meta(), fl::batch_meta()}),
       gl + "at most one batch.meta record per fact"},
      {fl::fact(1, {rec({u(0), u(200)}), fl::log_genesis(32, kId, 1)}),
       gl + "log.genesis must be the first record of its fact"},
      // Envelopes.
      {one(u(1)), malformed},
      {one(rec({u(1)})), malformed},
      {one(rec({u(2), u(1), u(0)})), malformed},
      {one(rec({u(12), u(1)})),
       gl + "unknown record type 12 (record version 1) — a newer reader is "
            "required to decode this log"},
      {one(rec({u(2), u(2), u(0), kNil, kId16})),
       gl + "record type 2 carries record version 2; this reader knows "
            "version 1 — a newer reader is required"},
      {one(rec({u(2), u(0)})),
       gl + "record type 2 has invalid record version 0"},
      {one(rec({f64(3.5), u(1)})), gl + "recordType is not a u8"},
      {one(rec({u(256), u(1)})), gl + "recordType is not a u8"},
      {one(rec({u(2), s("1")})), gl + "recordVersion is not a u8"},
      {one(rec({u(1), u(1), u(1), kNil})),
       gl + "record type 1 carries cipherFlag 1 — encrypted records need a "
            "newer reader"},
      {one(rec({u(1), u(1), u(0), u(7)})),
       gl + "record type 1 carries cipherFlag 0 — encrypted records need a "
            "newer reader"},
      {one(rec({u(1), u(1), f64(0.5), kNil})), gl + "cipherFlag is not a u8"},
      {one(rec({u(2), u(1), u(0), kNil, kId16, kNil})),
       gl + "record type 2 expects 5 wire fields; got 6"},
      {one(rec({u(11), u(1), u(0), kNil})),
       gl + "record type 11 expects 7 wire fields; got 4"},
      // Fields, in each type's reading order.
      {one(rec({u(1), u(1), u(0), kNil, bin(15), u(1), kMap, kNil})),
       gl + "noun.afterImage id is not a bin16 id"},
      {one(rec({u(1), u(1), u(0), kNil, s("id"), u(1), kMap, kNil})),
       gl + "noun.afterImage id is not a bin16 id"},
      {one(rec({u(1), u(1), u(0), kNil, kId16, f64(9007199254740992.0), kMap,
                kNil})),
       gl + "entityInt is not an unsigned integer"},
      {one(rec({u(1), u(1), u(0), kNil, kId16, u(1), kMap, s("v")})),
       gl + "noun.afterImage has a malformed vector leg"},
      {one(rec({u(1), u(1), u(0), kNil, kId16, u(1), kMap,
                rec({s("ref"), u(7), u(8)})})),
       gl + "noun.afterImage vector element 0 is not a number"},
      {one(rec(
           {u(1), u(1), u(0), kNil, kId16, u(1), kMap, rec({s("x"), u(7)})})),
       gl + "noun.afterImage vector element 0 is not a number"},
      {one(rec(
           {u(1), u(1), u(0), kNil, kId16, u(1), kMap, rec({u(1), "\xc3"})})),
       gl + "noun.afterImage vector element 1 is not a number"},
      {one(rec(
           {u(1), u(1), u(0), kNil, kId16, u(1), kMap, rec({s("ref"), big})})),
       gl + "noun.afterImage sameAsGeneration 9007199254740992 exceeds "
            "Number.MAX_SAFE_INTEGER"},
      {one(rec({u(2), u(1), u(0), kNil, kNil})),
       gl + "noun.tombstone id is not a bin16 id"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, s("x"), kMap, kNil, s("v"),
                kId16, u(1), kId16, u(1)})),
       gl + "verbInt is not an unsigned integer"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, u(1), s("v"), kId16,
                u(1), kId16, u(1)})),
       gl + "verb.afterImage has a malformed vector leg"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, kNil, u(1), kId16,
                u(1), kId16, u(1)})),
       gl + "verb.afterImage verb name is not a string"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, kNil, s("v"), kHash,
                u(1), kId16, u(1)})),
       gl + "verb.afterImage sourceId is not a bin16 id"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, kNil, s("v"), kId16,
                kNil, kId16, u(1)})),
       gl + "sourceInt is not an unsigned integer"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, kNil, s("v"), kId16,
                u(1), kNil, u(1)})),
       gl + "verb.afterImage targetId is not a bin16 id"},
      {one(rec({u(3), u(1), u(0), kNil, kId16, u(1), kMap, kNil, s("v"), kId16,
                u(1), kId16, f64(-1)})),
       gl + "targetInt is not an unsigned integer"},
      {one(rec({u(4), u(1), u(0), kNil, u(1)})),
       gl + "verb.tombstone id is not a bin16 id"},
      {one(rec({u(5), u(1), u(0), kNil, kNil})),
       gl + "batch.meta payload is not a map"},
      {one(rec({u(6), u(1), u(0), kNil, bin(0), u(1)})),
       gl + "embed.pending id is not a bin16 id"},
      {one(rec({u(6), u(1), u(0), kNil, kId16, big})),
       gl + "enqueuedAt 9007199254740992 exceeds Number.MAX_SAFE_INTEGER"},
      {one(rec({u(7), u(1), u(0), kNil, kId16, kNil})),
       gl + "embed.landed must carry an INLINE float vector — refs and nil "
            "are not allowed here"},
      {one(rec({u(7), u(1), u(0), kNil, kId16, rec({s("ref"), u(2)})})),
       gl + "embed.landed must carry an INLINE float vector — refs and nil "
            "are not allowed here"},
      {one(rec({u(7), u(1), u(0), kNil, kId16, rec({kNil})})),
       gl + "embed.landed vector element 0 is not a number"},
      {one(rec({u(7), u(1), u(0), kNil, kHash, rec({})})),
       gl + "embed.landed id is not a bin16 id"},
      // refOp is read first, then hash, size and mime type.
      {one(rec({u(8), u(1), u(0), kNil, bin(31), u(1), s("m"), u(2)})),
       gl + "blob.manifest refOp must be 0 (add) or 1 (release); got 2"},
      {one(rec({u(8), u(1), u(0), kNil, bin(31), u(1), s("m"), s("0")})),
       gl + "refOp is not a u8"},
      {one(rec({u(8), u(1), u(0), kNil, bin(31), u(1), s("m"), u(0)})),
       gl + "blob hash is not bin32"},
      {one(rec({u(8), u(1), u(0), kNil, kHash, big, s("m"), u(0)})),
       gl + "blob size 9007199254740992 exceeds Number.MAX_SAFE_INTEGER"},
      {one(rec({u(8), u(1), u(0), kNil, kHash, u(1), kNil, u(0)})),
       gl + "blob.manifest mimeType is not a string"},
      {one(rec({u(9), u(1), u(0), kNil, rec({})})),
       gl + "projection.note payload is not a map"},
      {one(rec({u(10), u(1), u(0), kNil, u(1), u(2), kMap, kNil})),
       gl + "bootstrap.baseline kind must be 0 (noun) or 1 (verb); got 2"},
      {one(rec({u(10), u(1), u(0), kNil, u(1), u(1), kMap, kNil})),
       gl + "bootstrap.baseline id is not a bin16 id"},
      {one(rec({u(10), u(1), u(0), kNil, kId16, u(0), kMap, "\xc3"})),
       gl + "bootstrap.baseline has a malformed vector leg"},
      {one(rec({u(11), u(1), u(0), kNil, u(16), kId16, u(1)})),
       gl + "log.genesis idSpaceWidth must be 32 or 64; got 16"},
      {one(rec({u(11), u(1), u(0), kNil, f64(-3), kId16, u(1)})),
       gl + "idSpaceWidth is not a u8"},
      {one(rec({u(11), u(1), u(0), kNil, u(32), kHash, u(1)})),
       gl + "log.genesis korvelId is not a bin16 id"},
      {one(rec({u(11), u(1), u(0), kNil, u(64), kId16, f64(0.5)})),
       gl + "createdAt is not an unsigned integer"},
      // MessagePack failures inside a fact.
      {one(rec({u(1), u(1), u(0), kNil, kId16, u(1), "\xd4\x01\x00", kNil})),
       gl + "msgpack marker 0xd4 (ext/reserved) is not part of the fact-log "
            "wire discipline — refusing to guess"},
      // A fact of generation 0 is dropped only once it decodes.
      {fl::fact(0, {rec({u(2), u(1), u(0), kNil, kNil})}),
       gl + "noun.tombstone id is not a bin16 id"},
  };
  // The checks do not stop the loop, so one changed text does not hide the results of the
  // remaining rows.
  for (const Case& c : cases) EXPECT_EQ(fact_text(c.payload), c.error);
}

// Negative zero equals 0 and so passes as a clear cipher flag, unlike 0.5 in the refusal table.
// What counts is the value and not the MessagePack type that carries it.
TEST(FactSegmentFacts, NumericReadersAcceptEveryIntegralForm) {
  // recordType/version/cipherFlag as float, uint 64 and -0.0; entityInt as
  // the widest uint 64; generation as an integral float.
  const std::string noun =
      rec({f64(1.0), u64(1), f64(-0.0), kNil, kId16, u64(~0ull), kMap, kNil});
  const std::string tombstone =
      rec({MsgpackWriter().sint(2).take(), MsgpackWriter().f32(1).take(), u(0),
           kNil, kId16});
  // The generation is 2^53 - 1 written as a float, the largest value accepted; the next one up is
  // refused in the table above.
  const std::string file = segment_of({rec(
      {f64(9007199254740991.0), u64(4), rec({noun, tombstone}), kNil, kNil})});
  auto facts = decode_fact_segment(span_of(file), false);
  ASSERT_OK(facts);
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ((*facts)[0].generation, 9007199254740991ull);
  EXPECT_EQ((*facts)[0].timestamp, 4u);
  ASSERT_EQ((*facts)[0].records.size(), 2u);
  EXPECT_EQ(std::get<NounAfterImage>((*facts)[0].records[0]).entity_int, ~0ull);
}

TEST(FactSegmentLoad, SealedSegmentsAreMappedAndTheLastIsRead) {
  testing::TempDir dir;
  const std::string path = dir.file("0001.seg");
  ASSERT_TRUE(fl::write_file(path, segment_of(after_image_facts(2))));
  FaultFileSystem fs;
  // Only mapping is made to fail, so the success of the last segment proves that it is read
  // without being mapped.
  fs.fail_always(FaultOp::kMap, "0001.seg", EACCES);
  auto last = load_fact_segment(fs, path, /*is_last=*/true);
  ASSERT_OK(last);
  EXPECT_EQ(last->size(), 2u);
  // The mapping error surfaces with its errno, which shows that a sealed segment is mapped and
  // that there is no fallback to reading it.
  auto sealed = load_fact_segment(fs, path, /*is_last=*/false);
  ASSERT_FALSE(sealed.is_ok());
  EXPECT_EQ(sealed.error().message(),
            "segment " + path +
                ": generation log: io error: Permission denied (os error 13)");
  // The standing mapping fault has to go first, so that the failure below can only come from the
  // read.
  fs.clear();
  fs.fail(FaultOp::kRead, "0001.seg");
  auto unreadable = load_fact_segment(fs, path, /*is_last=*/true);
  ASSERT_FALSE(unreadable.is_ok());
  EXPECT_EQ(unreadable.error().os_error(), EIO);
  // The errno also survives as a category: a read that fails with EIO turns into the general I/O
  // status code.
  EXPECT_EQ(unreadable.error().to_status().code(), StatusCode::kIoError);
}

}  // namespace fact_segment_reader_test
}  // namespace
}  // namespace tavrin::durable

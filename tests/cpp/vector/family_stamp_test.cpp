// The family stamp: its exact text, the strict reader, the file round trip
// and the next-generation rule.
#include "vector/family_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::vector {
namespace {
namespace family_stamp_test {

using tavrin::testing::TempDir;

// The stream is a temporary: it truncates the file on opening, and its destructor flushes and
// closes it at the end of the statement, so a read on the next line sees all the bytes.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// Reads raw bytes without any newline translation, which the byte-for-byte comparisons need. A
// file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stamp with every optional part set and values that are hard to carry. The source generation is
// 2^64 - 1, which a signed or floating point path would spoil, and the model id holds quotes and a
// newline, which must be escaped. The generation 7 is relied on further down: after a failed write
// the next generation must be 8.
FamilyGenStamp full_stamp() {
  FamilyGenStamp s;
  s.family = "vector-base";
  s.generation = 7;
  s.source_generation = 18446744073709551615ull;
  s.committed_at = std::string("2025-03-07T09:05:02.041Z");
  s.model = ModelIdentity{"acme/mini-\"l6\"\n", 384, std::string("q8")};
  s.members = EnumeratedMembers{
      "enumerated", {{"index.bin", 123456}, {"index.familygen", 0}}};
  return s;
}

// Compares whole texts, so key order, the lack of blanks and the handling of absent parts are all
// fixed. A change here changes the bytes of stamps on disk.
TEST(FamilyStampText, GoldenTexts) {
  // Source generation and model stay unset. Their keys must be left out altogether, not written as
  // null, although the reader accepts null for them.
  FamilyGenStamp minimal;
  minimal.family = "vector-base";
  minimal.generation = 2;
  minimal.committed_at = std::string("2025-03-07T09:05:02.041Z");
  minimal.members = EnumeratedMembers{"enumerated", {}};
  EXPECT_EQ(encode_family_stamp(minimal),
            R"({"family":"vector-base","generation":2,)"
            R"("committedAt":"2025-03-07T09:05:02.041Z",)"
            R"("members":{"mode":"enumerated","files":[]}})");

  // The largest 64-bit value must appear with all its digits, and the quotes and newline of the
  // model id as two-character escapes.
  EXPECT_EQ(encode_family_stamp(full_stamp()),
            R"({"family":"vector-base","generation":7,)"
            R"("sourceGeneration":18446744073709551615,)"
            R"("committedAt":"2025-03-07T09:05:02.041Z",)"
            R"("model":{"id":"acme/mini-\"l6\"\n","dimension":384,"variant":"q8"},)"
            R"("members":{"mode":"enumerated","files":[)"
            R"({"path":"index.bin","bytes":123456},)"
            R"({"path":"index.familygen","bytes":0}]}})");

  // Number form of committedAt, model without variant, map members written
  // in ascending byte order whatever the insertion order; control bytes
  // escaped with lower-case hex.
  FamilyGenStamp other;
  other.family = "f\x01";
  other.generation = 1;
  // The explicit uint64_t picks the number alternative of committedAt, which is written without
  // quotes.
  other.committed_at = uint64_t{1741338302041};
  other.model = ModelIdentity{"m", 4294967295u, std::nullopt};
  other.members = MemberMap{{"b", 2}, {"\xc3\xa9", 3}, {"A", 1}};
  EXPECT_EQ(encode_family_stamp(other),
            "{\"family\":\"f\\u0001\",\"generation\":1,"
            "\"committedAt\":1741338302041,"
            "\"model\":{\"id\":\"m\",\"dimension\":4294967295},"
            "\"members\":{\"A\":1,\"b\":2,\"\xc3\xa9\":3}}");
}

// Encoding and then decoding must give back an equal stamp. The three stamps cover optional parts
// present and absent, both forms of committedAt and both forms of members.
TEST(FamilyStampText, RoundTripsEveryShape) {
  FamilyGenStamp a = full_stamp();
  FamilyGenStamp b = full_stamp();
  b.source_generation.reset();
  b.model->variant.reset();
  // Zero is a present value and must come back as the number 0, not as a missing time.
  b.committed_at = uint64_t{0};
  FamilyGenStamp c = full_stamp();
  c.model.reset();
  // The largest byte count checks that map values keep all 64 bits, as the generations do.
  c.members = MemberMap{{"x.slotmap", 8}, {"x.bin", UINT64_MAX}};
  for (const FamilyGenStamp& s : {a, b, c}) {
    auto back = decode_family_stamp(encode_family_stamp(s));
    ASSERT_TRUE(back.is_ok()) << back.error().message();
    EXPECT_EQ(*back, s) << encode_family_stamp(s);
  }
}

// Milliseconds since 1970 become UTC text with three digits of milliseconds. For 1741338302041
// that is 20154 whole days, then 32702 seconds, or 09:05:02, and 41 ms written as .041. Times
// before 1970 are held at the epoch, and a year past 9999 simply takes a fifth digit.
TEST(FamilyStampText, CommittedAtLayout) {
  const struct {
    int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {-86400000LL * 400, "1970-01-01T00:00:00.000Z"},
      {1741338302041, "2025-03-07T09:05:02.041Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},       // leap day of a 400
      {4107542399999, "2100-02-28T23:59:59.999Z"},      // no leap day in 2100
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(committed_at_text(c.millis), c.text) << c.millis;
}

// The strict reader: what each document decodes to, or the start of its
// failure text (every failure names its position).
TEST(FamilyStampReader, Table) {
  // An object left open after a comma. A row adds its remaining fields and the closing brace, so a
  // generation in the added part is a duplicate. The time "t" shows that a committedAt string is
  // not checked for being a date.
  constexpr const char* kHead =
      R"({"family":"vector-base","generation":3,"committedAt":"t",)";
  // A row with a null error must decode and then pass its check; in the others the check is null
  // and is not called. An empty error string is a prefix of any message, so those rows ask just
  // for a failure with a position, leaving the wording of JSON syntax errors open.
  const struct {
    std::string text;
    const char* error;  // nullptr: decodes
    std::function<void(const FamilyGenStamp&)> check;
  } cases[] = {
      {std::string(kHead) + R"("members":{}})", nullptr,
       [](const FamilyGenStamp& s) {
         // An empty object has neither mode nor files, so it reads as a map with no entries.
         ASSERT_TRUE(std::holds_alternative<MemberMap>(s.members));
         EXPECT_TRUE(std::get<MemberMap>(s.members).empty());
       }},
      {std::string(kHead) + R"("members":{"mode":"enumerated","files":[]}})",
       nullptr,
       [](const FamilyGenStamp& s) {
         // The same key with mode and files present is taken as the enumerated form, even when the
         // list is empty.
         ASSERT_TRUE(std::holds_alternative<EnumeratedMembers>(s.members));
         EXPECT_EQ(std::get<EnumeratedMembers>(s.members).mode, "enumerated");
       }},
      // Unknown keys skipped anywhere, also inside the enumerated form.
      {R"( {"x":[1,{"y":null}],"family":"f","generation":0,"committedAt":5,)"
       R"("members":{"mode":"m","junk":true,"files":[{"path":"p","bytes":1,"z":"w"}]}} )",
       nullptr,
       [](const FamilyGenStamp& s) {
         // Comparing whole variants checks the alternative as well as the value, so a time read as
         // the string "5" would fail.
         EXPECT_EQ(s.committed_at, CommittedAt(uint64_t{5}));
         EXPECT_EQ(s.members,
                   Members(EnumeratedMembers{"m", {{"p", 1}}}));
       }},
      // null reads as absent.
      {std::string(kHead) +
           R"("sourceGeneration":null,"model":null,"members":{}})",
       nullptr,
       [](const FamilyGenStamp& s) {
         EXPECT_FALSE(s.source_generation);
         EXPECT_FALSE(s.model);
       }},
      {std::string(kHead) +
           R"("model":{"id":"a","dimension":4294967295,"variant":null},"members":{}})",
       nullptr,
       [](const FamilyGenStamp& s) {
         // The ASSERT guards the dereference below; in a lambda it leaves the lambda alone. The
         // dimension is the largest that fits in 32 bits, and one more is refused in a later row.
         ASSERT_TRUE(s.model);
         EXPECT_EQ(s.model->dimension, 4294967295u);
         EXPECT_FALSE(s.model->variant);
       }},
      {std::string(kHead) + R"("members":{"b":2,"a":1,"b":3}})", nullptr,
       [](const FamilyGenStamp& s) {
         // Members in map form are data, so a repeated key is allowed and the last value wins: b
         // ends as 3. Repeated fields of the stamp, the model or a file entry are refused instead.
         EXPECT_EQ(s.members, Members(MemberMap{{"a", 1}, {"b", 3}}));
       }},
      {R"({"family":"f","generation":18446744073709551615,"committedAt":"",)"
       R"("members":{}})",
       nullptr,
       [](const FamilyGenStamp& s) { EXPECT_EQ(s.generation, UINT64_MAX); }},
      // Failures.
      {std::string(kHead) + R"("generation":4,"members":{}})",
       "duplicate field `generation` at line 1 column", nullptr},
      {std::string(kHead) + R"("model":{"id":"a","id":"b","dimension":1},"members":{}})",
       "duplicate field `id` at line", nullptr},
      {R"({"family":"f","generation":1,"members":{}})",
       "missing field `committedAt` at line 1 column 42", nullptr},
      {R"({"generation":1,"committedAt":1,"members":{}})",
       "missing field `family`", nullptr},
      {R"({"family":"f","generation":1,"committedAt":1})",
       "missing field `members`", nullptr},
      {std::string(kHead) + R"("model":{"id":"a"},"members":{}})",
       "missing field `dimension`", nullptr},
      {R"({"family":"f","generation":1,"committedAt":1.5,"members":{}})",
       "data did not match any variant of untagged enum CommittedAt at line",
       nullptr},
      {R"({"family":"f","generation":1,"committedAt":-1,"members":{}})",
       "data did not match any variant of untagged enum CommittedAt", nullptr},
      {R"({"family":"f","generation":1,"committedAt":null,"members":{}})",
       "data did not match any variant of untagged enum CommittedAt", nullptr},
      {R"({"family":"f","generation":1,"committedAt":18446744073709551616,"members":{}})",
       "data did not match any variant of untagged enum CommittedAt", nullptr},
      {std::string(kHead) + R"("members":{"a":1,"b":"2"}})",
       "data did not match any variant of untagged enum Members", nullptr},
      {std::string(kHead) + R"("members":{"mode":"enumerated"}})",
       "data did not match any variant of untagged enum Members", nullptr},
      {std::string(kHead) +
           R"("members":{"mode":"e","files":[{"path":"p","path":"q","bytes":1}]}})",
       "data did not match any variant of untagged enum Members", nullptr},
      {std::string(kHead) + R"("members":[]})",
       "data did not match any variant of untagged enum Members", nullptr},
      {std::string(kHead) +
           R"("model":{"id":"a","dimension":4294967296},"members":{}})",
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {R"({"family":"f","generation":-1,"committedAt":1,"members":{}})",
       "invalid type: integer `-1`, expected u64", nullptr},
      {R"({"family":"f","generation":1e2,"committedAt":1,"members":{}})",
       "invalid type: floating point `100`, expected u64", nullptr},
      {R"({"family":1,"generation":1,"committedAt":1,"members":{}})",
       "invalid type: integer `1`, expected a string", nullptr},
      {R"([1,2])", "invalid type: sequence, expected struct FamilyGenStamp",
       nullptr},
      {"", "", nullptr},
      {R"({"family":"f","generation":1,"committedAt":1,"members":{}} x)", "",
       nullptr},
      {R"({"family":"f","generation":1,"commit)", "", nullptr},
  };
  for (const auto& c : cases) {
    // The number rows show how strict the types are: 1e2 is refused for a generation though its
    // value is whole, and -1 because the field is unsigned. Where two forms are possible, as in
    // committedAt and members, the message names the pair of forms and not the inner reason.
    auto r = decode_family_stamp(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.is_ok()) << c.text << "\n" << r.error().message();
      c.check(*r);
      continue;
    }
    // A missing field is reported at the closing brace. The text without committedAt is 42
    // characters long, hence column 42 in its row.
    ASSERT_FALSE(r.is_ok()) << c.text;
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // rest of the message, mainly the exact column, is left free.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << "\n"
                                                         << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos)
        << r.error().message();
  }
}

// The extension of the last path component is replaced, or the suffix is added when there is none.
// Only the last dot counts, so x.tar.gz keeps x.tar. A dot in a directory name or at the start of
// a file name begins no extension, and a trailing slash is dropped.
TEST(FamilyStampPath, SidePaths) {
  const struct {
    const char* index;
    const char* stamp;
  } cases[] = {
      {"dir/index.bin", "dir/index.familygen"},
      {"index.bin", "index.familygen"},
      {"dir/index", "dir/index.familygen"},
      {"a.b/index", "a.b/index.familygen"},
      {"dir/.hidden", "dir/.hidden.familygen"},
      {"dir/x.tar.gz", "dir/x.tar.familygen"},
      {"dir/x.", "dir/x.familygen"},
      {"/abs/idx.dkan", "/abs/idx.familygen"},
      {"dir/", "dir.familygen"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(family_stamp_path(c.index), c.stamp) << c.index;
}

TEST(FamilyStampFile, GenerationsOneTwoAndBrokenStampRestartsAtOne) {
  TempDir dir;
  auto& fs = durable::posix_file_system();
  const std::string path = family_stamp_path(dir.file("index.bin"));

  // A missing file is not an error: the result is ok and holds an empty optional. Callers
  // therefore have two things to test, first the result and then the optional.
  auto absent = read_family_stamp(fs, path);
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(next_family_generation(fs, path), 1u);

  FamilyGenStamp s = full_stamp();
  // Asking for the next generation reserves nothing. It reads the stamp on disk, so the value
  // stays 1 until a stamp is written.
  s.generation = next_family_generation(fs, path);
  ASSERT_OK(write_family_stamp(fs, path, s));
  EXPECT_EQ(slurp(path), encode_family_stamp(s));  // no newline at the end
  // A finished write must leave no temporary file beside the stamp.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto back = read_family_stamp(fs, path);
  ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, s);

  // The stored stamp now says 1, so the answer is 2, and after the next write 3.
  s.generation = next_family_generation(fs, path);
  EXPECT_EQ(s.generation, 2u);
  ASSERT_OK(write_family_stamp(fs, path, s));
  EXPECT_EQ(next_family_generation(fs, path), 3u);

  // Broken stamps: the reader names the path, the count restarts at 1.
  for (std::string_view broken :
       {std::string_view(""), std::string_view("{\"family\":\"f\""),
        std::string_view("not json"),
        std::string_view(R"({"family":"f","generation":2,"generation":3,)"
                         R"("committedAt":1,"members":{}})")}) {
    // Overwrites the stamp in place, without the writer, to imitate a damaged file. The last text
    // is whole JSON, but its generation appears twice.
    put(path, broken);
    auto r = read_family_stamp(fs, path);
    ASSERT_FALSE(r.is_ok()) << broken;
    // Corruption means the file was read but did not parse; a file that can't be read gives
    // kIoError, as the next test shows.
    EXPECT_EQ(r.error().code(), StatusCode::kCorruption);
    EXPECT_EQ(r.error().message().rfind(
                  "familygen stamp " + path + " present but unparseable: ", 0),
              0u)
        << r.error().message();
    // Nothing is salvaged from a broken stamp: the last text holds a 2 and a 3, and the count
    // still restarts at 1.
    EXPECT_EQ(next_family_generation(fs, path), 1u) << broken;
  }

  // At the largest value the count stays where it is; adding one would wrap to 0 and make a new
  // stamp look older than all others.
  put(path,
      R"({"family":"f","generation":18446744073709551615,"committedAt":1,"members":{}})");
  EXPECT_EQ(next_family_generation(fs, path), UINT64_MAX);
}

TEST(FamilyStampFile, ReadFailureOtherThanMissingIsAnIoError) {
  TempDir dir;
  auto& fs = durable::posix_file_system();
  // A directory at the stamp's path exists but can't be read as a file, which gives a failure
  // other than "not found".
  std::filesystem::create_directory(dir.file("x.familygen"));
  auto r = read_family_stamp(fs, dir.file("x.familygen"));
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().code(), StatusCode::kIoError);
  // The generation rule has no error to return, so an unreadable stamp counts like an absent one.
  EXPECT_EQ(next_family_generation(fs, dir.file("x.familygen")), 1u);
}

TEST(FamilyStampFile, FailedWriteLeavesTheOldStamp) {
  TempDir dir;
  const std::string path = dir.file("index.familygen");
  FamilyGenStamp s = full_stamp();
  // The first stamp goes through the real file system, so each round starts from a whole stamp
  // with generation 7.
  ASSERT_OK(write_family_stamp(durable::posix_file_system(), path, s));
  const std::string before = slurp(path);
  // Writing, syncing and renaming are the steps that can fail before the new stamp takes the old
  // one's place. Stopping at any of the three must leave the old bytes untouched.
  for (durable::FaultOp op : {durable::FaultOp::kWrite,
                              durable::FaultOp::kFileSync,
                              durable::FaultOp::kRename}) {
    // A new instance for each round, so that the fault of one round does not carry over into the
    // next.
    durable::FaultFileSystem faulty;
    faulty.fail(op, "index.familygen");
    // Differs from the stored 7, so that a write which landed in spite of the error would show in
    // the bytes compared below.
    s.generation = 99;
    Status st = write_family_stamp(faulty, path, s);
    EXPECT_FALSE(st.is_ok()) << static_cast<int>(op);
    EXPECT_EQ(st.code(), StatusCode::kIoError);
    EXPECT_EQ(slurp(path), before) << static_cast<int>(op);
    // Reading still works through the faulty file system and finds generation 7, so the answer is
    // 8; had the failed stamp landed it would be 100.
    EXPECT_EQ(next_family_generation(faulty, path), 8u);
  }
}

}  // namespace family_stamp_test
}  // namespace
}  // namespace tavrin::vector

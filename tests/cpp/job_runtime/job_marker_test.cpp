/*
 * Checks job markers from their JSON text to the files that hold them. The first tests cover the
 * pure steps: formatting timestamps, encoding a marker, and decoding it with a kind of error for
 * each sort of refusal. The file tests then send markers through write_marker and read_marker in a
 * temporary directory. A failed write shows only as an event in the queue, which is why the tests
 * drain it after writing, while a failed read comes back as an error. Nearly all of them start
 * from one sample marker and change the field under test.
 */
#include "job_runtime/job_marker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "codecs/gzip.h"
#include "durable/fault_file_system.h"
#include "job_runtime/marker_files.h"
#include "job_test_util.h"

namespace tavrin::job_runtime {
namespace {
namespace job_marker_test {

using tavrin::testing::TempDir;

// The cursor contains a slash, quotes and a newline, so every round trip also tests JSON escaping.
// last_error is left unset. Tests that need to tell two markers apart change attempt from its
// value of 2.
JobMarker sample() {
  JobMarker m;
  m.job = "reindex";
  m.started_at = "2023-11-14T22:13:20.123Z";
  m.updated_at = "2023-11-14T22:13:21.000Z";
  m.attempt = 2;
  m.cursor = "shard-7/\"k\"\n";
  m.processed = 12;
  m.total = 40;
  m.state = MarkerState::kRunning;
  return m;
}

// Reads in binary mode so that compressed bytes arrive unchanged. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so a read
// that follows sees all the bytes.
void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The input is milliseconds since the Unix epoch: 1700000000123 ends in 123, which becomes the
// fraction .123. The other values cover a leap day in a century year and the single millisecond at
// which the year grows from four digits to five.
TEST(JobMarker, Timestamps) {
  EXPECT_EQ(marker_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(marker_timestamp(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(marker_timestamp(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(marker_timestamp(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(marker_timestamp(253402300800000), "10000-01-01T00:00:00.000Z");
}

// Pins the exact text: key order, two-space indent, no newline at the end. Unset optional fields
// are written as null instead of being left out, and processed keeps a decimal point even when it
// is 0.
TEST(JobMarker, DocumentText) {
  JobMarker m = sample();
  m.cursor.reset();
  m.processed = 0;
  m.total.reset();
  m.state = MarkerState::kFailed;
  // A real tab in the field must come out as a backslash and a t.
  m.last_error = "tab\there";
  EXPECT_EQ(encode_marker_document(m),
            "{\n"
            "  \"_fmt\": 1,\n"
            "  \"job\": \"reindex\",\n"
            "  \"startedAt\": \"2023-11-14T22:13:20.123Z\",\n"
            "  \"updatedAt\": \"2023-11-14T22:13:21.000Z\",\n"
            "  \"attempt\": 2,\n"
            "  \"cursor\": null,\n"
            "  \"processed\": 0.0,\n"
            "  \"total\": null,\n"
            "  \"state\": \"failed\",\n"
            "  \"lastError\": \"tab\\there\"\n"
            "}");
  // Covers both sides of the change of notation: 1e15 is written out in full and 1e16 with an
  // exponent, 0.0001 in full and 1e-6 with an exponent. NaN has no JSON form and becomes null.
  const struct {
    double x;
    const char* text;
  } numbers[] = {{500, "500.0"},   {2.5, "2.5"},          {1e15, "1000000000000000.0"},
                 {1e16, "1e16"},   {1.5e17, "1.5e17"},    {0.0001, "0.0001"},
                 {1e-6, "1e-6"},   {-1.25e-7, "-1.25e-7"}, {std::nan(""), "null"}};
  for (const auto& c : numbers) {
    m.processed = c.x;
    const std::string doc = encode_marker_document(m);
    // The key before the number and the comma and newline after it make the match cover the whole
    // number, not just part of a longer one.
    EXPECT_NE(doc.find(std::string("\"processed\": ") + c.text + ",\n"),
              std::string::npos)
        << doc;
  }
}

// The second argument of the decoder is the job the caller expects; a well-formed marker that
// names another job is refused with a kind of its own.
TEST(JobMarker, DecodeCases) {
  const std::string good = encode_marker_document(sample());
  auto round = decode_marker_document(good, "reindex");
  ASSERT_TRUE(round.is_ok());
  EXPECT_EQ(*round, sample());

  using Kind = MarkerReadError::Kind;
  // The array form lists the ten fields by position, in the order in which the encoder writes the
  // keys. The missing attempt is reported at the closing brace, the 45th character of the second
  // line, because only there is it certain that the key will not come. 4294967296 is 2^32, one
  // more than a u32 can hold.
  const struct {
    const char* name;
    std::string text;
    Kind kind;      // kNoMarker here means: decodes
    std::string message;  // expected reason() (or part of it)
  } cases[] = {
      {"optional keys missing",
       R"({"_fmt":1,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"done"})",
       Kind::kNoMarker, ""},
      {"unknown key skipped",
       R"({"_fmt":1,"zzz":[1,{"x":2}],"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"done","total":null})",
       Kind::kNoMarker, ""},
      {"array form",
       R"([1,"reindex","a","b",1,null,2,3.5,"running",null])", Kind::kNoMarker, ""},
      {"missing attempt",
       "{\"_fmt\":1,\"job\":\"reindex\",\"startedAt\":\"a\",\n\"updatedAt\":\"b\",\"processed\":2,\"state\":\"done\"}",
       Kind::kUnparseable,
       "marker unparseable: missing field `attempt` at line 2 column 45"},
      {"duplicate key",
       R"({"_fmt":1,"_fmt":1,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"done"})",
       Kind::kUnparseable, "marker unparseable: duplicate field `_fmt`"},
      {"short array", R"([1,"reindex"])", Kind::kUnparseable,
       "expected struct JobMarker with 10 elements"},
      {"long array", R"([1,"reindex","a","b",1,null,2,3.5,"running",null,0])",
       Kind::kUnparseable, "expected struct JobMarker with 10 elements"},
      {"bad state",
       R"({"_fmt":1,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"paused"})",
       Kind::kUnparseable, "expected one of `running`, `done`, `failed`"},
      {"attempt too large",
       R"({"_fmt":1,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":4294967296,"processed":2,"state":"done"})",
       Kind::kUnparseable, "invalid value: integer `4294967296`, expected u32"},
      {"processed null",
       R"({"_fmt":1,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":null,"state":"done"})",
       Kind::kUnparseable, "invalid type: null, expected f64"},
      {"not json", "hello", Kind::kUnparseable, "marker unparseable: "},
      {"trailing text", good + " x", Kind::kUnparseable, "marker unparseable: "},
      {"fmt 2 with the right job",
       R"({"_fmt":2,"job":"reindex","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"done"})",
       Kind::kFormatMismatch, "marker _fmt=2, this build reads 1"},
      {"another job",
       R"({"_fmt":1,"job":"other","startedAt":"a","updatedAt":"b","attempt":1,"processed":2,"state":"done"})",
       Kind::kJobMismatch, "marker names job 'other'"},
  };
  for (const auto& c : cases) {
    auto got = decode_marker_document(c.text, "reindex");
    if (c.kind == Kind::kNoMarker) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a result that succeeded.
      EXPECT_TRUE(got.is_ok()) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.is_ok()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos)
        << c.name << ": " << got.error().message();
    // Wrong types and missing or repeated keys carry a position just as broken JSON does.
    if (c.kind == Kind::kUnparseable) {
      EXPECT_NE(got.error().detail().find(" at line "), std::string::npos)
          << c.name << ": " << got.error().detail();
    }
  }
  // Accepting the array is not enough: the values must land in the right fields. Here 3.5 stands
  // in the eighth place, total, and null in the sixth, cursor.
  auto array = decode_marker_document(
      R"([1,"reindex","a","b",1,null,2,3.5,"running",null])", "reindex");
  ASSERT_TRUE(array.is_ok());
  EXPECT_EQ(array->total, 3.5);
  EXPECT_FALSE(array->cursor.has_value());
}

TEST(JobMarkerFiles, RoundTripWithExactGzipHeader) {
  TempDir dir;
  // Neither level of this path exists yet, so the write has to create both.
  const std::string markers = dir.path() + "/_qel_open/jobs";
  auto clock = std::make_shared<ManualClock>();
  JobEventQueue events(clock);
  write_marker(durable::posix_file_system(), markers, events, sample());
  // An empty queue is the sign of success, as write_marker returns no status here.
  EXPECT_TRUE(events.drain().empty());

  const std::string bytes = slurp(markers + "/reindex.json.gz");
  // A gzip member has a 10-byte header and an 8-byte trailer, so a file with any content is longer
  // than 18 bytes.
  ASSERT_GT(bytes.size(), 18u);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the third byte.
  EXPECT_EQ(bytes.substr(0, 10),
            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  auto inflated = codecs::gzip_decompress(bytes, 1 << 20);
  ASSERT_TRUE(inflated.is_ok());
  EXPECT_EQ(*inflated, encode_marker_document(sample()));
  // Compressing the same text again must give the same file, so equal markers are equal byte for
  // byte on disk.
  auto again = codecs::gzip_compress(*inflated, 6);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(*again, bytes);  // level 6, no varying header field

  auto read = read_marker(durable::posix_file_system(), markers, "reindex");
  ASSERT_TRUE(read.is_ok());
  EXPECT_EQ(*read, sample());
  // No temporary file stays behind.
  size_t files = 0;
  // Counting every entry catches a leftover temporary file whatever its name.
  for (auto& e : std::filesystem::directory_iterator(markers)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A compressed marker that cannot be read is treated as absent: the reader turns to the plain
// reindex.json, and reports kNoMarker if that is missing too.
TEST(JobMarkerFiles, DamagedFilesFallBackToLegacyOrNothing) {
  TempDir dir;
  const std::string markers = dir.path() + "/jobs";
  std::filesystem::create_directories(markers);
  auto& fs = durable::posix_file_system();
  const std::string doc = encode_marker_document(sample());
  auto gz = codecs::gzip_compress(doc, 6);
  ASSERT_TRUE(gz.is_ok());

  std::string flipped = *gz;
  // The last eight bytes of a gzip member are the CRC-32 and then the length, four bytes each, so
  // the sixth byte from the end belongs to the CRC.
  flipped[flipped.size() - 6] ^= 0x01;  // the CRC-32 no longer matches
  const std::string damaged[] = {
      flipped,
      gz->substr(0, gz->size() - 3),                   // cut trailer
      *gz + "x",                                       // bytes after the member
      "plain text, not gzip",
  };
  for (const std::string& bytes : damaged) {
    spit(markers + "/reindex.json.gz", bytes);
    // Clears the plain file that the previous round wrote, or the first read below would find it.
    // In the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(markers + "/reindex.json");
    auto none = read_marker(fs, markers, "reindex");
    ASSERT_FALSE(none.is_ok());
    EXPECT_EQ(none.error().kind(), MarkerReadError::Kind::kNoMarker);
    JobMarker legacy = sample();
    // The compressed text was made with attempt 2, so a 9 proves that the plain file answered.
    legacy.attempt = 9;
    spit(markers + "/reindex.json", encode_marker_document(legacy));
    auto got = read_marker(fs, markers, "reindex");
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(got->attempt, 9u);
  }

  // An inflated size above the cap counts as damage too.
  JobMarker big = sample();
  // One byte over 1 MiB in the cursor alone, yet a run of one letter compresses to far less.
  big.cursor = std::string((1 << 20) + 1, 'a');
  auto big_gz = codecs::gzip_compress(encode_marker_document(big), 6);
  ASSERT_TRUE(big_gz.is_ok());
  // With the compressed size below the cap, only the inflated size can cause the refusal.
  ASSERT_LT(big_gz->size(), size_t{1} << 20);
  spit(markers + "/reindex.json.gz", *big_gz);
  std::filesystem::remove(markers + "/reindex.json");
  EXPECT_FALSE(read_marker(fs, markers, "reindex").is_ok());

  // A symbolic link in place of the marker is not followed.
  std::filesystem::remove(markers + "/reindex.json.gz");
  // The link points at an intact marker, so the refusal can come only from its being a link.
  spit(dir.path() + "/elsewhere.json.gz", *gz);
  std::filesystem::create_symlink(dir.path() + "/elsewhere.json.gz",
                                  markers + "/reindex.json.gz");
  auto linked = read_marker(fs, markers, "reindex");
  ASSERT_FALSE(linked.is_ok());
  EXPECT_EQ(linked.error().kind(), MarkerReadError::Kind::kNoMarker);
}

TEST(JobMarkerFiles, NamesThatCannotNameAFile) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  JobEventQueue events(clock);
  // The explicit length 6 keeps the zero byte inside the name; built from the bare literal, it
  // would be just "nul".
  for (std::string name : {std::string(""), std::string("."), std::string(".."),
                           std::string("a/b"), std::string("../x"),
                           std::string("nul\0in", 6), std::string("\xff\xfe")}) {
    // The name check, the writer and the reader must agree: the name is unusable, writing it
    // yields one event, and reading it finds no marker.
    EXPECT_FALSE(marker_name_usable(name));
    JobMarker m = sample();
    m.job = name;
    write_marker(durable::posix_file_system(), dir.path(), events, m);
    auto drained = events.drain();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].kind, JobEventKind::kMarkerWriteFailed);
    EXPECT_NE(drained[0].detail.find("cannot name a marker file"),
              std::string::npos);
    auto read = read_marker(durable::posix_file_system(), dir.path(), name);
    ASSERT_FALSE(read.is_ok());
    EXPECT_EQ(read.error().kind(), MarkerReadError::Kind::kNoMarker);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Dots and hyphens inside a longer name are fine; only the whole names "." and ".." are refused.
  EXPECT_TRUE(marker_name_usable("graph-maintenance.v2"));
}

// The rows follow the steps of a write: create the directory, open a temporary file, write it,
// sync it, rename it into place. A failure at any of them gives one event with the path concerned
// and leaves the earlier marker alone.
TEST(JobMarkerFiles, WriteFailuresBecomeOneEventEach) {
  using durable::FaultOp;
  TempDir dir;
  const std::string markers = dir.path() + "/jobs";
  const std::string pid = std::to_string(::getpid());
  // The temporary name ends in the process id, so the expected text has to be built at run time.
  const std::string temp = markers + "/reindex.json.gz.tmp." + pid;
  const struct {
    FaultOp op;
    std::string text;
  } table[] = {
      {FaultOp::kCreateDir, "cannot create " + markers + ": "},
      {FaultOp::kOpen, "cannot open " + temp + ": "},
      {FaultOp::kWrite, "cannot write " + temp + ": "},
      {FaultOp::kFileSync, "cannot fsync " + temp + ": "},
      {FaultOp::kRename, "cannot commit " + markers + "/reindex.json.gz: "},
  };
  auto clock = std::make_shared<ManualClock>();
  JobEventQueue events(clock);
  JobMarker older = sample();
  // The marker already in place has attempt 1 and the failing writes carry 2, so the read after
  // each row shows which one is on disk.
  older.attempt = 1;
  write_marker(durable::posix_file_system(), markers, events, older);
  for (const auto& c : table) {
    // A new file system for each row, so that no fault carries over to the next.
    durable::FaultFileSystem fs;
    fs.fail(c.op, "", 1, EIO);
    write_marker(fs, markers, events, sample());
    auto drained = events.drain();
    ASSERT_EQ(drained.size(), 1u) << c.text;
    EXPECT_EQ(drained[0].detail,
              marker_write_failed_detail(c.text +
                                         "Input/output error (os error 5)"));
    // The event reports attempt 0, not the 2 of the marker that could not be written.
    EXPECT_EQ(drained[0].attempt, 0u);
    EXPECT_EQ(drained[0].job, "reindex");
    // The marker that landed before stays readable.
    auto read = read_marker(durable::posix_file_system(), markers, "reindex");
    ASSERT_TRUE(read.is_ok());
    EXPECT_EQ(read->attempt, 1u);
  }
  // A failed directory sync after the rename is not a failure.
  durable::FaultFileSystem fs;
  // By this step the rename has already put the new marker in place, so the error is not reported.
  fs.fail(FaultOp::kSyncDir, "", 1, EIO);
  write_marker(fs, markers, events, sample());
  EXPECT_TRUE(events.drain().empty());
}

}  // namespace job_marker_test
}  // namespace
}  // namespace tavrin::job_runtime

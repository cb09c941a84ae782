/*
 * Checks which copy of a record read_canonical_record picks, the compressed or the plain one, how
 * it reports copies it cannot use, and how record_format_of classifies a parsed record. The reader
 * tests lay out files in a fresh TempDir and read them through the real file system or a
 * FaultFileSystem. A call can end in three ways: an error, success without a value when no copy
 * was found, or success with the text and the path that supplied it. That is why is_ok() is
 * checked before has_value(), and has_value() before the record is used.
 */
#include "canonical/record_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "durable/fault_file_system.h"
#include "support/tree_files.h"
#include "test_util.h"

namespace tavrin::canonical {
namespace {
namespace record_reader_test {

using tavrin::testing::gzip;
using tavrin::testing::TempDir;
using tavrin::testing::write_file;

// Two different texts, so that the text returned shows which copy it came from.
constexpr char kGood[] = R"({"a": 1})";
constexpr char kOther[] = R"({"b": 2})";

// A gzip member of `size` zero bytes, made without holding them.
std::string gzip_of_zeros(size_t size) {
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its own defaults.
  z_stream z{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of a zlib one; level 1 favours
  // speed over size.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  size_t left = size;
  int flush = Z_NO_FLUSH;
  // Feeds the same block of 1 MiB again and again, so memory use does not grow with size. A size
  // of 0 still makes one pass, which is needed to finish the stream.
  do {
    const size_t step = std::min(left, zeros.size());
    left -= step;
    // Z_FINISH goes with the last block alone; given earlier it would end the stream before all
    // the zeros were in.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(step);
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // it leaves room to spare.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A damaged compressed copy is passed over without an error when the plain one is good. When the
// plain one is bad too, the error of the plain one is reported, and a damaged compressed copy is
// blamed when it stands alone.
TEST(ReadCanonicalRecord, CompressedFirstDamagedCopiesPassedOverOrReported) {
  // What lies under the name plus ".gz" and under the name; nullptr: absent.
  struct Case {
    const char* label;
    std::optional<std::string> gz;
    std::optional<std::string> plain;
    // Expected: the text and the file that supplied it, or the code and a
    // piece of the message, or absent.
    std::optional<std::string> text;
    // In the failing cases this names the copy that the error has to blame.
    std::string supplier;  // ".gz" or "" (plain)
    std::optional<CanonicalReaderErrorCode> code;
    std::string message_part;
  };
  // C3 opens a two-byte sequence, but 28 is an ordinary parenthesis and cannot continue it. The C3
  // stands at index 7, after the seven bytes {"a": ", which is the index the plain case expects in
  // the message.
  const std::string not_utf8 = "{\"a\": \"\xC3\x28\"}";
  const Case cases[] = {
      {"neither", {}, {}, {}, "", {}, ""},
      {"plain only", {}, kGood, kGood, "", {}, ""},
      {"compressed only", gzip(kGood), {}, kGood, ".gz", {}, ""},
      {"both: compressed wins", gzip(kGood), kOther, kGood, ".gz", {}, ""},
      {"damaged gzip, good plain", "\x1f\x8b junk", kOther, kOther, "", {}, ""},
      {"damaged gzip alone",
       "\x1f\x8b junk",
       {},
       {},
       ".gz",
       CanonicalReaderErrorCode::kTornRecord,
       ".gz cannot be decoded: gzip: "},
      {"gzip of non-UTF-8 alone",
       gzip(not_utf8),
       {},
       {},
       ".gz",
       CanonicalReaderErrorCode::kTornRecord,
       "gzip: stream did not contain valid UTF-8"},
      {"gzip of non-JSON alone",
       gzip("{\"a\":"),
       {},
       {},
       ".gz",
       CanonicalReaderErrorCode::kTornRecord,
       ".gz cannot be decoded: "},
      {"plain not UTF-8",
       {},
       not_utf8,
       {},
       "",
       CanonicalReaderErrorCode::kTornRecord,
       "json cannot be decoded: invalid UTF-8: invalid utf-8 sequence of 1 "
       "bytes from index 7"},
      {"plain not JSON, damaged gzip: the plain error",
       "junk",
       "[1,",
       {},
       "",
       CanonicalReaderErrorCode::kTornRecord,
       "json cannot be decoded: "},
      {"empty plain",
       {},
       "",
       {},
       "",
       CanonicalReaderErrorCode::kTornRecord,
       "json cannot be decoded: "},
      {"white space around", {}, " \n[1] \t", " \n[1] \t", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("metadata.json");
    // Tests whether a copy is given, not what it holds, so that a missing file and a file with
    // unusable content remain separate cases.
    if (c.gz) write_file(path + ".gz", *c.gz);
    if (c.plain) write_file(path, *c.plain);
    auto r = read_canonical_record(durable::posix_file_system(), path);
    if (c.code) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().kind(), *c.code);
      EXPECT_NE(r.error().detail().find(c.message_part), std::string::npos)
          << r.error().detail();
      EXPECT_EQ(r.error().detail().rfind(path + c.supplier + " cannot", 0), 0u)
          << r.error().detail();
      // The reader sees one record and not its place in a walk, so it has no cursor to offer.
      EXPECT_FALSE(r.error().resume_cursor());
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    // Absence of both copies is a success without a value, not an error.
    if (!c.text) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(*(*r)->text, *c.text);
    EXPECT_EQ((*r)->path, path + c.supplier);
  }
}

TEST(ReadCanonicalRecord, InflationIsCappedAsATornRecord) {
  TempDir dir;
  const std::string path = dir.file("vectors.json");
  // One byte past the cap, and with no plain copy to fall back on, so the refusal itself is
  // reported. The cap in the message is 256 MiB: gzip_of_zeros feeds 256 full blocks and then a
  // single byte. Zeros shrink so well that the file on disk stays small.
  write_file(path + ".gz", gzip_of_zeros(kMaxRecordBytes + 1));
  auto r = read_canonical_record(durable::posix_file_system(), path);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kTornRecord);
  EXPECT_NE(r.error().detail().find("larger than 268435456 bytes"),
            std::string::npos)
      << r.error().detail();
}

TEST(ReadCanonicalRecord, NonRegularFilesAreFaultsNeverWaitedOn) {
  TempDir dir;
  const std::string fifo = dir.file("metadata.json");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // reader that did so would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto r = read_canonical_record(durable::posix_file_system(), fifo);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kIoFault);
  EXPECT_EQ(r.error().detail().rfind(fifo + " (not a regular file): ", 0), 0u)
      << r.error().detail();

  const std::string folder = dir.file("vectors.json");
  // A directory under the record's name is a fault too, neither a missing record nor a torn one.
  tavrin::testing::make_dir(folder);
  r = read_canonical_record(durable::posix_file_system(), folder);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kIoFault);

  // A symbolic link to a record is read through.
  write_file(dir.file("target.json"), kGood);
  // Links to record files are followed, unlike the links to entity directories that the page walk
  // passes over.
  std::filesystem::create_symlink(dir.file("target.json"),
                                  dir.file("linked.json"));
  r = read_canonical_record(durable::posix_file_system(),
                            dir.file("linked.json"));
  ASSERT_TRUE(r.is_ok() && r->has_value());
  EXPECT_EQ(*(*r)->text, kGood);
}

TEST(ReadCanonicalRecord, IoFaultsNameTheFileAndDropAPendingTear) {
  TempDir dir;
  const std::string path = dir.file("metadata.json");
  write_file(path + ".gz", "junk");
  write_file(path, kGood);
  durable::FaultFileSystem fs;
  // The good plain copy does not help here: damage in the compressed copy is passed over, but
  // failing to open it ends the read.
  fs.fail(durable::FaultOp::kOpen, "metadata.json.gz", 1, EACCES);
  auto r = read_canonical_record(fs, path);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kIoFault);
  EXPECT_EQ(r.error().detail(), path +
                                     ".gz (permission denied): Permission "
                                     "denied (os error 13)");

  // The compressed copy is torn, then the plain one cannot be read: the
  // fault of the plain one is reported.
  fs.fail(durable::FaultOp::kRead, "metadata.json", 2, EIO);
  // The open fault above has to be spent, because this call must get into the compressed copy to
  // find it torn.
  r = read_canonical_record(fs, path);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind(), CanonicalReaderErrorCode::kIoFault);
  EXPECT_EQ(r.error().detail().rfind(path + " (input/output error): ", 0), 0u)
      << r.error().detail();
}

TEST(ReadCanonicalRecord, ListedCopiesOnlyAreTried) {
  TempDir dir;
  const std::string path = dir.file("metadata.json");
  tavrin::testing::write_gz(path, kOther);
  write_file(path, kGood);
  // The compressed copy would win if it were tried, so getting kGood shows that it was left alone.
  auto r =
      read_canonical_record(durable::posix_file_system(), path,
                            RecordCopies{.compressed = false, .plain = true});
  ASSERT_TRUE(r.is_ok() && r->has_value());
  EXPECT_EQ(*(*r)->text, kGood);
  // With neither copy listed the record counts as absent, although both files exist.
  r = read_canonical_record(durable::posix_file_system(), path,
                            RecordCopies{.compressed = false, .plain = false});
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(r->has_value());
}

TEST(RecordFormat, NestedBagNeedsAPlainTwoAndAnObject) {
  // The version has to be written as a bare 2. The tokens 2.0 and 2e0 have the same value but
  // count as legacy, as does the string "2". The metadata must be an object, and both members must
  // sit in the root object, so the array that wraps a matching object is legacy as well.
  const struct {
    const char* json;
    RecordFormat format;
  } cases[] = {
      {R"({"_fmt": 2, "metadata": {}})", RecordFormat::kNestedBagV2},
      {R"({"_fmt": 2, "metadata": {"a": 1}, "x": null})",
       RecordFormat::kNestedBagV2},
      {R"({"_fmt": 2.0, "metadata": {}})", RecordFormat::kLegacyFlat},
      {R"({"_fmt": 2e0, "metadata": {}})", RecordFormat::kLegacyFlat},
      {R"({"_fmt": "2", "metadata": {}})", RecordFormat::kLegacyFlat},
      {R"({"_fmt": 2, "metadata": []})", RecordFormat::kLegacyFlat},
      {R"({"_fmt": 3, "metadata": {}})", RecordFormat::kLegacyFlat},
      {R"({"metadata": {}})", RecordFormat::kLegacyFlat},
      {R"([{"_fmt": 2, "metadata": {}}])", RecordFormat::kLegacyFlat},
      {R"("text")", RecordFormat::kLegacyFlat},
  };
  for (const auto& c : cases) {
    auto doc = codecs::JsonDocument::parse(c.json);
    ASSERT_TRUE(doc.is_ok());
    EXPECT_EQ(record_format_of(*doc), c.format) << c.json;
  }
  EXPECT_EQ(record_format_text(RecordFormat::kNestedBagV2), "nested-bag-v2");
  EXPECT_EQ(record_format_text(RecordFormat::kLegacyFlat), "legacy-flat");
  EXPECT_EQ(record_format_text(RecordFormat::kUnread), "unread");
}

}  // namespace record_reader_test
}  // namespace
}  // namespace tavrin::canonical

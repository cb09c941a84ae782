/*
 * Checks the text form of the pointer file, its atomic replacement and the recovery done on load.
 * A write goes to a ".next" file beside the head, is synced and is then renamed over the head, so
 * a failure before the rename leaves the old head as it was. On load an existing head wins over a
 * leftover ".next", which is promoted only when there is no head and the leftover is whole. Faults
 * are injected through FaultFileSystem, and the last test kills a real writer process and compares
 * what it left with what it acknowledged.
 */
#include "durable/pointer_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "durable/fault_file_system.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace pointer_file_test {

using testing::TempDir;
using Map = PointerFile::Map;

// Load demands these keys of a leftover ".next" before promoting it, which catches a file cut
// exactly at a line end.
constexpr std::string_view kStoreKeys[] = {"base", "current_generation",
                                           "delta"};

// Writes the bytes straight to the path, past write_atomic, so that tests can plant torn or
// non-UTF-8 files.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns a failed read into nullopt, which the tests below take to mean that no file is there.
std::optional<std::string> contents(const std::string& path) {
  auto bytes = read_file(posix_file_system(), path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

TEST(PointerFile, WritesBannerAndSortedLinesAndReadsThemBack) {
  TempDir dir;
  FileSystem& fs = posix_file_system();
  PointerFile head(dir.file("head"));
  head.set("delta", "d-0.log");
  head.set("delta", "d-1.log");  // replaces
  // The keys are set in the order delta, current_generation, base, but the file lists them sorted,
  // so the order of the calls does not show in the bytes.
  head.set_owned("current_generation", std::to_string(7));
  head.set("base", "b-1.bin");
  ASSERT_OK(head.write_atomic(fs));

  EXPECT_EQ(contents(dir.file("head")),
            "# tavrin pointer file\nbase=b-1.bin\ncurrent_generation=7\n"
            "delta=d-1.log\n");
  auto back = PointerFile::read(fs, dir.file("head"));
  ASSERT_OK(back);
  EXPECT_EQ(back->entries(), head.entries());
  EXPECT_EQ(back->get("current_generation"), "7");
  EXPECT_EQ(back->get("missing"), std::nullopt);
  // Only the pointer file is left behind.
  EXPECT_EQ(fs.list_dir(dir.path())->size(), 1u);
}

// A line splits at its first equals sign, and nothing is trimmed around it. A carriage return is
// dropped just when a newline follows it: "base=x\r\n" gives "x", while a final "a=1\r" keeps it.
TEST(PointerFile, ParsesLinesAsStored) {
  struct Case {
    const char* name;
    std::string_view text;
    Map want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"banner only", "# tavrin pointer file\n", {}},
      {"crlf reads as lf",
       "# b\r\nbase=x\r\ndelta=y\r\n",
       {{"base", "x"}, {"delta", "y"}}},
      {"spaces around equals are kept", "key = value\n", {{"key ", " value"}}},
      {"empty value", "a=\n", {{"a", ""}}},
      {"second equals stays in the value", "a=b=c\n", {{"a", "b=c"}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"blank and comment lines skipped", "\n#x=1\n\r\na=1\n", {{"a", "1"}}},
      {"later duplicate wins", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"cr kept when no newline follows", "a=1\r", {{"a", "1\r"}}},
      {"utf-8 values", "name=caf\xC3\xA9\n", {{"name", "caf\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = PointerFile::parse(c.text);
    ASSERT_OK(map);
    EXPECT_EQ(*map, c.want) << c.name;
  }
}

TEST(PointerFile, RefusesMalformedAndNonUtf8Text) {
  struct Case {
    const char* name;
    std::string_view text;
    PointerFileError::Kind kind;
    // For kMalformed this is a line number counted from 1, blank and comment lines included. For
    // kNonUtf8 it is a byte offset counted from 0 that points at the start of the bad sequence.
    uint64_t position;
    const char* message;
  };
  using K = PointerFileError::Kind;
  // In the 0xFF case "base=b1\n" takes 8 bytes and "x=" takes 2, so the bad byte is at offset 10.
  // In the surrogate case the two-byte character and the equals sign come first, which gives
  // offset 3.
  const Case cases[] = {
      {"third line without equals", "# tavrin pointer file\nbase=b\nnokey\n",
       K::kMalformed, 3, "pointer_file: malformed line 3: nokey"},
      {"blank and comment lines are counted", "\n# c\n\nbad line\r\na=1\n",
       K::kMalformed, 4, "pointer_file: malformed line 4: bad line"},
      {"last line without newline", "a=1\ntail", K::kMalformed, 2,
       "pointer_file: malformed line 2: tail"},
      {"0xFF at offset 10", "base=b1\nx=\xFF\n", K::kNonUtf8, 10,
       "pointer_file: non-UTF8 byte sequence at offset 10"},
      {"cut multi-byte sequence at the end", "a=\xC3", K::kNonUtf8, 2,
       "pointer_file: non-UTF8 byte sequence at offset 2"},
      {"overlong encoding", "ab\xC0\xAF", K::kNonUtf8, 2,
       "pointer_file: non-UTF8 byte sequence at offset 2"},
      {"surrogate after valid text", "\xC3\xA9=\xED\xA0\x80", K::kNonUtf8, 3,
       "pointer_file: non-UTF8 byte sequence at offset 3"},
  };
  for (const Case& c : cases) {
    auto map = PointerFile::parse(c.text);
    ASSERT_FALSE(map.is_ok()) << c.name;
    EXPECT_EQ(map.error().kind(), c.kind) << c.name;
    EXPECT_EQ(map.error().detail(), std::to_string(c.position)) << c.name;
    EXPECT_EQ(map.error().message(), c.message) << c.name;
    EXPECT_EQ(map.error().to_status().code(), StatusCode::kCorruption);
  }
}

// A plain read treats a missing file as an error, unlike load, which succeeds without a value when
// neither file exists.
TEST(PointerFile, ReadOfAMissingFileIsAnIoError) {
  TempDir dir;
  auto file = PointerFile::read(posix_file_system(), dir.file("head"));
  ASSERT_FALSE(file.is_ok());
  EXPECT_EQ(file.error().kind(), PointerFileError::Kind::kIo);
  EXPECT_EQ(file.error().message(),
            "pointer_file I/O: No such file or directory (os error 2)");
  EXPECT_EQ(file.error().os_error(), ENOENT);
}

// Written as they are, such entries would change meaning on the way back: "a=b" would split at its
// first equals sign, "#base" would become a comment, and "x\r" would lose its carriage return to
// the line end.
TEST(PointerFile, RefusesToWriteEntriesThatWouldNotReadBack) {
  TempDir dir;
  const std::pair<std::string, std::string> bad[] = {
      {"a=b", "v"},     {"#base", "v"},  {"a\nb", "v"},    {"a\r", "v"},
      {"base", "x\ny"}, {"base", "x\r"}, {"base", "\xFF"},
  };
  for (const auto& [key, value] : bad) {
    PointerFile head(dir.file("head"));
    // The valid entry shows that one bad entry refuses the whole write, not just its own line.
    head.set("ok", "1");
    head.set(key, value);
    Status s = head.write_atomic(posix_file_system());
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << key << "=" << value;
  }
  EXPECT_FALSE(contents(dir.file("head")).has_value());
}

// The states a crash can leave, and what the recovering load makes of them.
TEST(PointerFile, LoadFinishesOrDiscardsAnInterruptedSwitch) {
  const std::string whole =
      "# tavrin pointer file\nbase=base-3.mkv\ncurrent_generation=2\n"
      "delta=delta-3.log\n";
  const std::string current =
      "# tavrin pointer file\nbase=base-1.mkv\ncurrent_generation=1\n"
      "delta=delta-2.log\n";
  struct Case {
    const char* name;
    std::optional<std::string> head, next;
    std::optional<std::string> want_generation;  // nullopt: no pointer file
    std::optional<std::string> head_after;
  };
  // A head wins even over a whole ".next" of a later generation. The ".next" cut by 3 bytes still
  // parses and still has all three keys, ending in "delta=delta-3.l", so the lost final newline is
  // what gives it away. The one cut before "delta=" ends in a newline, and there the missing key
  // does.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"head only", current, std::nullopt, "1", current},
      {"head and a leftover next", current, whole, "1", current},
      {"head and a torn next", current, whole.substr(0, 20), "1", current},
      {"whole next only is promoted", std::nullopt, whole, "2", whole},
      {"next cut mid-line is discarded", std::nullopt,
       whole.substr(0, whole.size() - 3), std::nullopt, std::nullopt},
      {"next cut at a line end but missing a key", std::nullopt,
       whole.substr(0, whole.find("delta=")), std::nullopt, std::nullopt},
      {"empty next is discarded", std::nullopt, std::string(), std::nullopt,
       std::nullopt},
      {"non-utf-8 next is discarded", std::nullopt,
       "# tavrin pointer file\nbase=\xFF\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string head = dir.file("head");
    if (c.head) put(head, *c.head);
    if (c.next) put(next_path(head), *c.next);

    SCOPED_TRACE(c.name);
    auto loaded = PointerFile::load(posix_file_system(), head, kStoreKeys);
    ASSERT_OK(loaded);
    ASSERT_EQ(loaded->has_value(), c.want_generation.has_value()) << c.name;
    if (c.want_generation) {
      EXPECT_EQ((*loaded)->get("current_generation"), *c.want_generation)
          << c.name;
      EXPECT_EQ((*loaded)->path(), head) << c.name;
    }
    EXPECT_EQ(contents(head), c.head_after) << c.name;
    // Whatever load decides, promote or discard, no ".next" may remain to confuse a later load.
    EXPECT_FALSE(contents(next_path(head)).has_value()) << c.name;
  }
}

// With no keys required, a ".next" that has just a base counts as whole. With kStoreKeys the same
// text would be discarded.
TEST(PointerFile, LoadWithoutRequiredKeysPromotesAnyWholeNext) {
  TempDir dir;
  const std::string head = dir.file("head");
  put(next_path(head), "# tavrin pointer file\nbase=b\n");
  auto loaded = PointerFile::load(posix_file_system(), head);
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->get("base"), "b");
  EXPECT_TRUE(contents(head).has_value());
}

TEST(PointerFile, FailedWriteLeavesTheOldPointerFile) {
  struct Case {
    FaultOp op;
    const char* path_part;
  };
  // The faults follow the order of a write: open, write and sync the ".next", then rename it onto
  // the head.
  const Case cases[] = {
      {FaultOp::kOpen, "head.next"},
      {FaultOp::kWrite, "head.next"},
      {FaultOp::kFileSync, "head.next"},
      {FaultOp::kRename, "head"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FaultFileSystem fs;
    PointerFile head(dir.file("head"));
    head.set("base", "base-0.mkv");
    ASSERT_OK(head.write_atomic(fs));
    const auto before = contents(head.path());

    // The fault fires once, so the retry further down succeeds on the same file system object.
    fs.fail(c.op, c.path_part);
    // The new value stays in the object after the failed write, so the retry needs no second set
    // and must store base-1.mkv.
    head.set("base", "base-1.mkv");
    Status s = head.write_atomic(fs);
    ASSERT_FALSE(s.is_ok()) << static_cast<int>(c.op);
    EXPECT_EQ(s.code(), StatusCode::kIoError);
    EXPECT_EQ(s.message(), "pointer_file I/O: Input/output error (os error 5)");
    EXPECT_EQ(contents(head.path()), before);
    EXPECT_FALSE(contents(next_path(head.path())).has_value());

    // The store can write again once the fault is gone.
    ASSERT_OK(head.write_atomic(fs));
    auto again = PointerFile::read(fs, head.path());
    ASSERT_OK(again);
    EXPECT_EQ(again->get("base"), "base-1.mkv");
  }
}

// A leftover ".next" must not block a later write or leak into its result, even when no load has
// run to clear it.
TEST(PointerFile, WriteReplacesAStaleNextLeftByACrash) {
  TempDir dir;
  PointerFile head(dir.file("head"));
  put(next_path(head.path()), "stale, torn");
  head.set("base", "b");
  ASSERT_OK(head.write_atomic(posix_file_system()));
  EXPECT_EQ(contents(head.path()), "# tavrin pointer file\nbase=b\n");
  EXPECT_FALSE(contents(next_path(head.path())).has_value());
}

TEST(PointerFile, LoadNeverDecidesOnAFailedStatusQuery) {
  TempDir dir;
  const std::string head = dir.file("head");
  const std::string live = "# tavrin pointer file\nbase=base-1.mkv\n";
  put(head, live);
  put(next_path(head), "# tavrin pointer file\nbase=base-9.mkv\n");

  FaultFileSystem fs;
  // A failed query is not the same as an absent file. Taken as absent, it would let the leftover
  // naming base-9.mkv replace the live head naming base-1.mkv.
  fs.fail(FaultOp::kStat, "head");
  auto loaded = PointerFile::load(fs, head);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_EQ(loaded.error().kind(), PointerFileError::Kind::kIo);
  EXPECT_EQ(contents(head), live);  // the leftover was not promoted over it

  // With the pointer file in place, a failed query of the leftover does not
  // matter; without it, it does.
  fs.fail(FaultOp::kStat, "head.next");
  loaded = PointerFile::load(fs, head);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->get("base"), "base-1.mkv");
  // The load above left the ".next" alone because its query failed, so after this unlink the
  // leftover is the sole copy. Load must then report the failed query instead of answering that
  // there is no pointer file.
  ASSERT_EQ(::unlink(head.c_str()), 0);
  fs.fail(FaultOp::kStat, "head.next");
  loaded = PointerFile::load(fs, head);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_TRUE(contents(next_path(head)).has_value());

  // A failed promotion rename is reported and leaves the ".next" in place.
  fs.fail(FaultOp::kRename, "head");
  loaded = PointerFile::load(fs, head);
  ASSERT_FALSE(loaded.is_ok());
  EXPECT_EQ(loaded.error().message(),
            "pointer_file I/O: Input/output error (os error 5)");
  EXPECT_TRUE(contents(next_path(head)).has_value());
  // The rename fault is used up, so this load promotes the same leftover and returns base-9.mkv.
  loaded = PointerFile::load(fs, head);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->get("base"), "base-9.mkv");
}

// A writer killed at a random moment: the pointer file it leaves names a
// generation at or after the last one it acknowledged, and is whole.
TEST(PointerFileCrash, KilledWriterLosesNoAcknowledgedSwitch) {
  // The fixed seed repeats the sequence of delays from run to run, though where in a write each
  // kill lands still varies.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    const std::string head = dir.file("head");
    testing::CrashChild child([&](testing::CrashChild::Reporter& acks) {
      PointerFile doc(head);
      // The loop has no end of its own: the child stops when it is killed, or exits with 2 or 3
      // when a write or a report fails, which the signaled check below turns into a test failure.
      for (uint64_t g = 1;; ++g) {
        doc.set("base", "base-" + std::to_string(g) + ".mkv");
        doc.set("delta", "delta-" + std::to_string(g + 1) + ".log");
        doc.set_owned("current_generation", std::to_string(g));
        if (!doc.write_atomic(posix_file_system()).is_ok()) ::_exit(2);
        // The report is sent after write_atomic has returned, so an acknowledged generation must
        // survive the kill.
        if (!acks.send(g)) ::_exit(3);
      }
    });
    ASSERT_TRUE(child.started());
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(500, 20000)(rng)));
    ASSERT_TRUE(end.signaled) << "writer failed: " << end.text();

    // The numbers arrive in rising order, so the last one received is the highest acknowledged. If
    // none arrives, acked stays 0.
    uint64_t acked = 0, g = 0;
    while (child.receive(&g)) acked = g;

    auto loaded = PointerFile::load(posix_file_system(), head, kStoreKeys);
    ASSERT_OK(loaded);
    if (acked == 0 && !loaded->has_value()) continue;  // killed before any
    ASSERT_TRUE(loaded->has_value()) << "acknowledged " << acked;
    const uint64_t found =
        std::stoull(std::string(*(*loaded)->get("current_generation")));
    EXPECT_GE(found, acked);
    // If the kill falls between the write of generation 8 and its report, acked is 7 and the file
    // names 8.
    EXPECT_LE(found, acked + 1);  // the switch in flight may have landed
    // The base must belong to the generation found, which shows that the entries switched
    // together.
    EXPECT_EQ((*loaded)->get("base"), "base-" + std::to_string(found) + ".mkv");
    EXPECT_FALSE(contents(next_path(head)).has_value());
  }
}

}  // namespace pointer_file_test
}  // namespace
}  // namespace tavrin::durable

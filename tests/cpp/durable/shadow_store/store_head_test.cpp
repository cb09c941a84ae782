// Reading an id store's head pointer file: completing or dropping an
// interrupted swap (never promoting a torn one), and generation texts.
#include "durable/shadow_store/store_head.h"

#include <cerrno>
#include <fstream>

#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::durable::shadow_store {
namespace {
namespace store_head_test {

using ::tavrin::testing::TempDir;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller reads it. An existing file is replaced.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

durable::FileSystem& fs() { return durable::posix_file_system(); }

// A missing head is a successful result holding no value, which callers must tell apart from an
// error.
TEST(ReadHead, NoFilesMeansNoHead) {
  TempDir dir;
  auto head = read_head(fs(), dir.path());
  ASSERT_OK(head);
  EXPECT_FALSE(head->has_value());
}

// This is the state after a swap stopped between writing head.next and renaming it. The text holds
// base, current_generation and delta, so the read finishes the rename and then returns the
// document. The comment line at the top is skipped.
TEST(ReadHead, LoneNextFileIsRenamedToHeadAndRead) {
  TempDir dir;
  write(dir.file("head.next"),
        "# tavrin pointer file\nbase=base-3.mkv\ncurrent_generation=3\n"
        "delta=delta-4.log\n");
  auto head = read_head(fs(), dir.path());
  ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((**head).at("base"), "base-3.mkv");
  EXPECT_EQ((**head).at("delta"), "delta-4.log");
  EXPECT_EQ((**head).at("current_generation"), "3");
  EXPECT_TRUE(std::filesystem::exists(dir.file("head")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("head.next")));
}

// Each text lacks at least one of the three keys a complete pointer needs. Reading then succeeds
// with no head and removes head.next, so a later read can't meet the torn file again.
TEST(ReadHead, TornNextFileIsDeletedNotPromoted) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"cut mid-line", "# tavrin pointer file\nbase=base-3.mkv\ncurrent_gen"},
      {"missing delta",
       "# tavrin pointer file\nbase=b\ncurrent_generation=3\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that no file left by one case can decide the next.
    TempDir dir;
    write(dir.file("head.next"), c.text);
    auto head = read_head(fs(), dir.path());
    ASSERT_OK(head);
    EXPECT_FALSE(head->has_value()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("head"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("head.next"))) << c.name;
  }
}

// An existing head wins, even over a newer head.next. This head has only a base and is still read,
// so the demand for all three keys applies to promoting head.next, not to reading head.
TEST(ReadHead, NextFileBesideHeadIsDeleted) {
  TempDir dir;
  write(dir.file("head"), "base=base-1.mkv\n");
  write(dir.file("head.next"), "base=base-2.mkv\n");
  auto head = read_head(fs(), dir.path());
  ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((**head).at("base"), "base-1.mkv");
  EXPECT_FALSE(std::filesystem::exists(dir.file("head.next")));
}

TEST(ReadHead, FaultsAreErrorsNeverAMissingHead) {
  TempDir dir;
  write(dir.file("head.next"),
        "base=base-2.mkv\ncurrent_generation=2\ndelta=delta-3.log\n");
  {
    durable::FaultFileSystem faulty;
    faulty.fail(durable::FaultOp::kStat, "head", 1, EACCES);
    auto head = read_head(faulty, dir.path());
    ASSERT_FALSE(head.is_ok());
    EXPECT_EQ(head.error().kind(), HeadReadError::Kind::kIo);
    EXPECT_EQ(head.error().message(),
              "pointer_file I/O: Permission denied (os error 13)");
  }
  {
    durable::FaultFileSystem faulty;
    faulty.fail(durable::FaultOp::kRename, "head", 1, EIO);
    auto head = read_head(faulty, dir.path());
    ASSERT_FALSE(head.is_ok());
    EXPECT_EQ(head.error().os_error(), EIO);
    // The failed rename must not cost the only copy of the pointer.
    EXPECT_TRUE(std::filesystem::exists(dir.file("head.next")));
  }
  {
    durable::FaultFileSystem faulty;
    faulty.fail(durable::FaultOp::kRead, "head", 1, EIO);
    auto head = read_head(faulty, dir.path());
    ASSERT_FALSE(head.is_ok());
    EXPECT_EQ(head.error().message(),
              "pointer_file I/O: Input/output error (os error 5)");
  }
}

// One leading plus and leading zeros are allowed; a minus, spaces and other characters are not,
// even in -0. The largest value has 20 digits, and so does 99999999999999999999, so counting
// digits can't detect overflow.
TEST(ParseGeneration, Texts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_generation(c.text), c.value) << '"' << c.text << '"';
}

// The key is added when the document lacks it, and other entries stay as they were.
TEST(SetGenerationZero, OverwritesTheGeneration) {
  HeadDocument head{{"base", "base-4.mkv"}, {"current_generation", "4"}};
  set_generation_zero(head);
  EXPECT_EQ(head.at("current_generation"), "0");
  EXPECT_EQ(head.at("base"), "base-4.mkv");
  HeadDocument empty;
  set_generation_zero(empty);
  EXPECT_EQ(empty.at("current_generation"), "0");
}

}  // namespace store_head_test
}  // namespace
}  // namespace tavrin::durable::shadow_store

/*
 * Checks how limits are narrowed to 32 bits, how the map count text is parsed and read from a
 * file, and how the soft open-file limit is raised to the hard one. Raising changes the limit of
 * the whole process, so that test starts this same executable again under prlimit. The child
 * writes its reports to a file named by an environment variable, and the parent reads that file
 * once the child has ended.
 */
#include "durable/open_file_limit.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace open_file_limit_test {

// Values past 32 bits saturate instead of wrapping: 4294967296 cut to its low 32 bits would read
// as 0, but 4294967295 is expected.
TEST(OpenFileLimit, ClampsLimitsToU32) {
  struct Case {
    uint64_t value;
    uint32_t reported;
  };
  const Case cases[] = {
      {0, 0},
      {1024, 1024},
      {4294967294u, 4294967294u},
      {4294967295u, 4294967295u},
      {4294967296u, 4294967295u},
      {RLIM_INFINITY, 4294967295u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clamp_limit(c.value), c.reported) << c.value;
}

// White space at either end and one leading plus are accepted. A number that fits 64 bits but not
// 32 saturates, while one past 64 bits gives 0, the same result as malformed text.
TEST(OpenFileLimit, ParsesMaxMapCountText) {
  struct Case {
    std::string text;
    uint32_t value;
  };
  // The literal with the embedded zero byte is split because "\0530" would be read as a longer
  // octal escape. Its explicit length of 6 keeps the bytes after the zero.
  const Case cases[] = {
      {"65530\n", 65530},
      {"+65530\n", 65530},
      {" \t65530\r\n\v\f", 65530},
      {"\u00a0\u300065530\u2028\u0085", 65530},  // Unicode white space
      {"0", 0},
      {"007", 7},
      {"4294967296", 4294967295u},
      {"18446744073709551615", 4294967295u},
      {"-1", 0},
      {"", 0},
      {"\n", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {"+-1", 0},
      {"-0", 0},
      {"65 530", 0},
      {"0x10", 0},
      {"12a", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"\u200b1", 0},    // zero-width space is not white space
      {"65530\xff", 0},  // not UTF-8
      {std::string("65\0"
                   "530",
                   6),
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_max_map_count(c.text), c.value) << "text: " << c.text;
  }
}

TEST(OpenFileLimit, ReadsMaxMapCountFiles) {
  testing::TempDir dir;
  const std::string path = dir.file("max_map_count");
  std::ofstream(path) << "65530\n";
  EXPECT_EQ(read_max_map_count(durable::posix_file_system(), path), 65530u);
  EXPECT_EQ(read_max_map_count(durable::posix_file_system(), dir.file("none")),
            0u);
  // A directory in place of the file gives 0, just as a missing file does.
  EXPECT_EQ(read_max_map_count(durable::posix_file_system(), dir.path()), 0u);

  // /proc files state a size of 0; the reader must still see the text.
  std::ifstream proc(kMaxMapCountPath);
  if (!proc) GTEST_SKIP() << kMaxMapCountPath << " is not readable here";
  std::stringstream text;
  text << proc.rdbuf();
  const uint32_t expected = parse_max_map_count(text.str());
  // Without this check, two failed reads would agree on 0 and the comparison below would pass.
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(read_max_map_count(durable::posix_file_system(), kMaxMapCountPath),
            expected);
}

// Runs in a child started under prlimit: two raises, written to the file that
// the environment names, one report per line.
constexpr char kReportEnv[] = "TAVRIN_OPEN_FILE_LIMIT_REPORT";

TEST(OpenFileLimitChild, DISABLED_RaiseTwice) {
  const char* out = std::getenv(kReportEnv);
  ASSERT_NE(out, nullptr);
  std::ofstream file(out);
  // The second pass starts from the limit the first one set, so it must report raised as 0.
  for (int i = 0; i < 2; ++i) {
    const OpenFileLimitReport r = raise_open_file_limit();
    // The map count depends on the machine, so it comes last, where run_child can cut it off.
    file << r.soft_before << ' ' << r.soft_after << ' ' << r.hard << ' '
         << r.raised << ' ' << r.vm_max_map_count << '\n';
  }
}

struct ChildReports {
  std::string first;
  std::string second;
};

// Runs the child under `prlimit --nofile=<nofile>` and returns its reports
// without their max_map_count field. The child drops the sharding of a
// sharded run, which would otherwise skip its one test in most shards.
ChildReports run_child(const std::string& nofile, const testing::TempDir& dir) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string out = dir.file("report-" + nofile);
  const std::string command =
      std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ") +
      kReportEnv + "='" + out +
      "' prlimit --nofile=" + nofile + " '" + exe +
      "' --gtest_also_run_disabled_tests "
      "--gtest_filter=OpenFileLimitChild.DISABLED_RaiseTwice >/dev/null 2>&1";
  // The call waits for the child, so the report file is complete before it is read.
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::ifstream in(out);
  ChildReports reports;
  std::getline(in, reports.first);
  std::getline(in, reports.second);
  // "1024 4096 4096 1 65530" becomes "1024 4096 4096 1". A line without a space, such as the empty
  // one of a failed child, stays as it is.
  for (std::string* line : {&reports.first, &reports.second}) {
    line->erase(line->rfind(' ') == std::string::npos ? line->size()
                                                      : line->rfind(' '));
  }
  return reports;
}

TEST(OpenFileLimit, RaisesSoftToHardInAChild) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  testing::TempDir dir;
  struct Case {
    const char* nofile;
    const char* first;  // softBefore softAfter hard raised
    const char* second;
  };
  const Case cases[] = {
      {"1024:4096", "1024 4096 4096 1", "4096 4096 4096 0"},
      {"2048:2048", "2048 2048 2048 0", "2048 2048 2048 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nofile);
    const ChildReports reports = run_child(c.nofile, dir);
    EXPECT_EQ(reports.first, c.first);
    EXPECT_EQ(reports.second, c.second);
  }
}

}  // namespace open_file_limit_test
}  // namespace
}  // namespace tavrin::durable

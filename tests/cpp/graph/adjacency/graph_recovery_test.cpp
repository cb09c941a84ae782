#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_recovery_test {

using ::tavrin::testing::TempDir;
using Lines = std::vector<std::string>;

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::unique_ptr<GraphAdjacencyIndex> open_at(const TempDir& dir) {
  GraphAdjacencyOptions o;
  o.persistence_dir = dir.path();
  auto opened = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  return opened.is_ok() ? std::move(*opened) : nullptr;
}

// Flips the last byte of the newest frame of the rotating log at `path`
// (its write position sits at header offset 24): that append reads as the
// one a power cut caught in flight.
void tear_newest_frame(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open()) << path;
  uint64_t next = 0;
  file.seekg(24);
  file.read(reinterpret_cast<char*>(&next), sizeof next);
  ASSERT_GT(next, 24u) << path;
  char last = 0;
  file.seekg(static_cast<std::streamoff>(next - 1));
  file.read(&last, 1);
  last = static_cast<char>(last ^ 0xFF);
  file.seekp(static_cast<std::streamoff>(next - 1));
  file.write(&last, 1);
}

// A verb-id store whose newest mint frame tore is named in getStats'
// recovery lines; the mapper completes the pair from its other half, so the
// verb keeps its int, and the open after that repair has nothing to tell.
TEST(GraphRecovery, TornVerbIdStoreIsNamedInStats) {
  struct Case {
    std::string store_dir;
    std::string line;
  } cases[] = {
      {std::string(kVerbUuidToIntDir),
       "verb-uuid_to_int delta log: 52 torn tail byte(s) dropped, 0 "
       "record(s) recovered from archives, 0 unreadable archive(s)"},
      {std::string(kVerbIntToUuidDir),
       "verb-int_to_uuid delta log: 52 torn tail byte(s) dropped, 0 "
       "record(s) recovered from archives, 0 unreadable archive(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_dir);
    TempDir dir;
    std::vector<uint64_t> ints;
    {
      auto index = open_at(dir);
      ASSERT_NE(index, nullptr);
      EXPECT_EQ(index->stats().verb_store_recovery, Lines{});
      for (int n = 1; n <= 3; ++n) {
        auto added = index->add_verb(uuid(n), 10, 20 + n, 3, "", 1);
        ASSERT_TRUE(added.is_ok()) << added.error().message();
        ints.push_back(added->verb_int);
      }
      ASSERT_TRUE(index->flush_logs().is_ok());
    }
    {
      auto clean = open_at(dir);
      ASSERT_NE(clean, nullptr);
      EXPECT_EQ(clean->stats().verb_store_recovery, Lines{});
    }
    tear_newest_frame(dir.path() + "/" + c.store_dir + "/delta-1.log");
    {
      auto torn = open_at(dir);
      ASSERT_NE(torn, nullptr);
      EXPECT_EQ(torn->stats().verb_store_recovery, Lines{c.line});
      auto again = torn->add_verb(uuid(3), 10, 23, 3, "", 2);
      ASSERT_TRUE(again.is_ok()) << again.error().message();
      EXPECT_EQ(again->verb_int, ints[2]);
    }
    auto healed = open_at(dir);
    ASSERT_NE(healed, nullptr);
    EXPECT_EQ(healed->stats().verb_store_recovery, Lines{});
  }
}

// A generation-0 base cut short (a create a power cut caught) is moved aside
// and rebuilt from the delta log; the line names the store and where the
// torn file went.
TEST(GraphRecovery, QuarantinedVerbIdBaseIsNamedInStats) {
  struct Case {
    std::string store_dir;
    std::string base;
    std::string label;
  } cases[] = {
      {std::string(kVerbUuidToIntDir), "base-0.mkv", "verb-uuid_to_int"},
      {std::string(kVerbIntToUuidDir), "base-0.bin", "verb-int_to_uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_dir);
    TempDir dir;
    uint64_t verb_int = 0;
    {
      auto index = open_at(dir);
      ASSERT_NE(index, nullptr);
      auto added = index->add_verb(uuid(7), 1, 2, 3, "", 1);
      ASSERT_TRUE(added.is_ok()) << added.error().message();
      verb_int = added->verb_int;
    }
    const std::string base = dir.path() + "/" + c.store_dir + "/" + c.base;
    std::filesystem::resize_file(base, 100);
    auto reopened = open_at(dir);
    ASSERT_NE(reopened, nullptr);
    const Lines lines = reopened->stats().verb_store_recovery;
    ASSERT_EQ(lines.size(), 1u);
    const std::string want =
        c.label +
        " delta log: 0 torn tail byte(s) dropped, 0 record(s) recovered from "
        "archives, 0 unreadable archive(s), torn base quarantined to " +
        base + ".torn-";
    EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    auto again = reopened->add_verb(uuid(7), 1, 2, 3, "", 2);
    ASSERT_TRUE(again.is_ok()) << again.error().message();
    EXPECT_EQ(again->verb_int, verb_int);
  }
}

}  // namespace graph_recovery_test
}  // namespace
}  // namespace tavrin::graph

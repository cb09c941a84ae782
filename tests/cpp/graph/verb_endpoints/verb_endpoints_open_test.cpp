// Opening a verb-endpoints store directory: the head, its recovery and its
// refusals, the base (missing, torn), the replay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "graph/verb_endpoints/verb_endpoints_backing.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "graph/verb_endpoints/verb_endpoints_test_util.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_open_test {

using ::tavrin::testing::TempDir;
using testing::head_text;
using testing::read_bytes;
using testing::vept_bytes;
using testing::write_bytes;
using Store = std::shared_ptr<VerbEndpointsShadowPage>;
namespace fs_std = std::filesystem;

durable::FileSystem& fs() { return durable::posix_file_system(); }

// A failed open is recorded without ending the test, and the null returned then lets the caller's
// ASSERT_TRUE stop before the store is used.
Store open_store(const std::string& dir) {
  auto store = VerbEndpointsShadowPage::open(fs(), dir);
  EXPECT_TRUE(store.is_ok()) << ::tavrin::testing::error_text(store);
  return store ? std::move(*store) : nullptr;
}

// What the open reports, as the backing (and so the graph index) shows it.
std::string open_error(const std::string& dir) {
  // A refusal comes back as its message and a successful open as the empty string, so a test
  // comparing against an expected refusal also fails when the directory opens after all.
  auto backing = VerbEndpointsBacking::open_shadow_page(fs(), dir);
  return backing ? "" : backing.error().message();
}

// A store with writes in its delta log: verbs 1 and 2, then closed.
void make_store_with_writes(const std::string& dir) {
  // The store is a local, so its last reference goes when this helper returns. The tests need
  // that: an open in the same process shares a store that is still open, and their edits to the
  // head or the files would then go unread. A failed assertion leaves only this helper, not the
  // calling test.
  Store store = open_store(dir);
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(1, 10, 11, 3, 5));
  ASSERT_OK(store->put(2, 20, 21, 4, 6));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs_std::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the callers compare whole lists and pick
  // entries by index.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VerbEndpointsOpen, FreshStoreFiles) {
  TempDir dir;
  const std::string store_dir = dir.file("graph/verb-endpoints");
  Store store = open_store(store_dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(read_bytes(store_dir + "/head"),
            head_text({"base=base-0.vep", "current_generation=0",
                       "delta=delta-1.log", "folded_through_generation=0"}));
  // Both files get their full starting size at creation, 8 MiB and 1 MiB, so the size on disk says
  // nothing about how much has been written.
  EXPECT_EQ(fs_std::file_size(store_dir + "/base-0.vep"), 8388608u);
  EXPECT_EQ(fs_std::file_size(store_dir + "/delta-1.log"), 1048576u);
  // This counts the used part of the log: 4096 bytes before the first record, against 1048576 on
  // disk.
  EXPECT_EQ(store->delta_bytes(), 4096u);
  EXPECT_EQ(store->base_len(), 8388608u);
  EXPECT_EQ(store->written_range(), 0u);
  EXPECT_EQ(store->current_generation(), 0u);
  EXPECT_EQ(store->retention_floor(), 0u);
  EXPECT_EQ(store->last_sequence(), 0u);
}

TEST(VerbEndpointsOpen, ReplayRebuildsTheDeltaAndTheWrittenRange) {
  TempDir dir;
  {
    // The inner scope closes the store, so the second open has to build its state from the files.
    Store store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->put(70000, 1, 2, 3, 4));
    ASSERT_OK(store->put(9, 1, 2, 3, 4));
    auto removed = store->remove(9, 5);
    ASSERT_OK(removed);
  }
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  // The range is one past the highest verb written, 70000 + 1, although the later records are all
  // for verb 9.
  EXPECT_EQ(store->written_range(), 70001u);
  EXPECT_EQ(store->last_sequence(), 3u);
  // The two puts and the removal each take one 52-byte record after the first 4096 bytes: 4096 +
  // 156 = 4252.
  EXPECT_EQ(store->delta_bytes(), 4096u + 3 * 52);
  EXPECT_EQ(store->get(70000), (VerbEndpoints{1, 2, 3}));
  EXPECT_FALSE(store->get(9).has_value());
  // New writes continue the sequence.
  ASSERT_OK(store->put(1, 1, 1, 1, 6));
  // Three records were replayed, so the next one is number 4. Counting from 1 again would repeat
  // numbers already in the log.
  EXPECT_EQ(store->last_sequence(), 4u);
}

TEST(VerbEndpointsOpen, WrittenRangeStartsFromTheBaseHighWater) {
  TempDir dir;
  // A 256-byte header and 100 slots of 18 bytes make 2056 bytes.
  std::string base = vept_bytes(256 + 18 * 100, 100);
  // The high-water mark is set to 60, below the 100 slots, so the result shows whether the range
  // comes from the mark or from the size of the file.
  store_u64(base.data() + vept::kHighWaterAt, 60);
  write_bytes(dir.file("base-0.vep"), base);
  write_bytes(dir.file("head"),
              head_text({"base=base-0.vep", "current_generation=0",
                         "delta=delta-1.log"}));
  // The head names a delta log that was never written, and the open still succeeds; with no
  // records to replay, the range stays where the base put it.
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->written_range(), 60u);
  EXPECT_EQ(store->base_len(), 256u + 18 * 100);
}

// A new head is written as head.next before it takes the place of head. Each case leaves one state
// an interruption can cause, and the open must adopt the next file, drop it or refuse.
TEST(VerbEndpointsOpen, InterruptedHeadWrites) {
  // The floor of 4 differs from the 2 in the old head, so the retention floor tells which of the
  // two the open read. The extra key shows that an adopted head keeps lines the store has no use
  // for.
  const std::string whole = head_text(
      {"base=base-0.vep", "current_generation=0", "delta=delta-1.log",
       "folded_through_generation=4", "other=kept"});
  struct Case {
    const char* name;
    bool head;       // a head with folded_through_generation=2
    std::string next;
    uint64_t floor;  // the head the open goes by
    bool fresh;      // written afresh (no head left)
  };
  const Case cases[] = {
      {"whole next, no head", false, whole, 4, false},
      {"torn next, no head", false, whole.substr(0, whole.size() - 5), 0, true},
      {"next beside head", true, whole, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_store_with_writes(dir.path());
    if (c.head)
      write_bytes(dir.file("head"),
                  head_text({"base=base-0.vep", "current_generation=0",
                             "delta=delta-1.log",
                             "folded_through_generation=2"}));
    else
      fs_std::remove(dir.file("head"));
    write_bytes(dir.file("head.next"), c.next);
    // A torn head.next is not adopted, which leaves a base and a delta with nothing naming them.
    // Starting over there would discard verbs 1 and 2, so the open refuses.
    if (c.fresh) {
      // Files without a head are never started over.
      EXPECT_NE(open_error(dir.path()).find("no head names a base in "),
                std::string::npos);
      continue;
    }
    Store store = open_store(dir.path());
    ASSERT_TRUE(store);
    // Whichever head won, head.next is gone after the open, so a later open cannot find a stale
    // one and weigh it again.
    EXPECT_FALSE(fs_std::exists(dir.file("head.next")));
    EXPECT_EQ(store->retention_floor(), c.floor);
    EXPECT_EQ(store->get(2), (VerbEndpoints{20, 21, 4}));
    if (!c.head) {
      // Without a head, the complete head.next becomes the head byte for byte, the unknown key
      // included.
      EXPECT_EQ(read_bytes(dir.file("head")), whole);
    }
  }
}

TEST(VerbEndpointsOpen, HeadWithoutBaseIsWrittenAfreshKeepingItsKeys) {
  TempDir dir;
  // Nothing but this head is in the directory, so there are no endpoints to lose and the open may
  // create a base and a delta.
  write_bytes(dir.file("head"), head_text({"note=kept", "x=1"}));
  Store store = open_store(dir.path());
  ASSERT_TRUE(store);
  // The added keys are expected in alphabetical order among the old ones, which keep their values.
  EXPECT_EQ(read_bytes(dir.file("head")),
            head_text({"base=base-0.vep", "current_generation=0",
                       "delta=delta-1.log", "folded_through_generation=0",
                       "note=kept", "x=1"}));
}

TEST(VerbEndpointsOpen, MissingBase) {
  // Generation 0: created empty, and the delta log replayed over it.
  {
    TempDir dir;
    make_store_with_writes(dir.path());
    // At generation 0 nothing has been folded into the base yet, so every write is still in the
    // delta log and an empty base loses nothing.
    fs_std::remove(dir.file("base-0.vep"));
    Store store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(fs_std::file_size(dir.file("base-0.vep")), 8388608u);
    EXPECT_EQ(store->get(1), (VerbEndpoints{10, 11, 3}));
  }
  // Above generation 0: refused, naming the file; nothing created.
  {
    TempDir dir;
    make_store_with_writes(dir.path());
    // The log is renamed to the name the new head gives it, which leaves the base as the one file
    // that cannot be found.
    fs_std::rename(dir.file("delta-1.log"), dir.file("delta-3.log"));
    write_bytes(dir.file("head"),
                head_text({"base=base-2.vep", "current_generation=2",
                           "delta=delta-3.log",
                           "folded_through_generation=6"}));
    const std::string path = dir.path() + "/base-2.vep";
    EXPECT_EQ(open_error(dir.path()),
              "invalid file: verb-endpoints base " + path +
                  " is missing but the head names it at compacted generation "
                  "2; it held folded endpoints that cannot be recreated "
                  "empty. Refusing to open over unknowable loss; heal route: "
                  "quarantine the store directory aside and reopen \u2014 the "
                  "empty durable graph state engages the canonical-coverage "
                  "rebuild.");
    // A refused open must leave no empty base behind, because the next open would find the file
    // present and might take it for the folded one.
    EXPECT_FALSE(fs_std::exists(path));
  }
}

// The number must fill the whole text: a leading plus and leading zeros are accepted, while a
// minus, a trailing space, an empty text and a lone plus are refused. The largest accepted value
// is 2^64 - 1, and one more is refused rather than wrapped to 0.
TEST(VerbEndpointsOpen, CurrentGenerationTexts) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t generation;
  };
  const Case cases[] = {
      {"+7", true, 7},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"-0", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"18446744073709551616", false, 0},
      {"7 ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    make_store_with_writes(dir.path());
    write_bytes(dir.file("head"),
                head_text({"base=base-0.vep", "current_generation=" + c.text,
                           "delta=delta-1.log",
                           "folded_through_generation=0"}));
    if (!c.ok) {
      EXPECT_EQ(open_error(dir.path()),
                "invalid file: head missing or unparseable "
                "current_generation");
      continue;
    }
    Store store = open_store(dir.path());
    ASSERT_TRUE(store);
    // The base and delta keep their names for generation 0 while the head says 7 or more, so the
    // open does not require the number in a file name to match the generation.
    EXPECT_EQ(store->current_generation(), c.generation);
    EXPECT_EQ(store->get(1), (VerbEndpoints{10, 11, 3}));
  }
}

// An absent floor and an unreadable one are treated differently. Absence opens with floor 0, with
// a notice if compactions have already happened; a line that is present but does not parse refuses
// the open, even when its value is just empty.
TEST(VerbEndpointsOpen, FoldedThroughGeneration) {
  struct Case {
    const char* line;  // nullptr: absent
    const char* generation;
    std::string error;
    uint64_t floor;
    bool notice;
  };
  const Case cases[] = {
      {"folded_through_generation=+5", "2", "", 5, false},
      {nullptr, "0", "", 0, false},
      {nullptr, "2", "", 0, true},
      {"folded_through_generation=abc", "0",
       "invalid file: head has unparseable folded_through_generation: abc", 0,
       false},
      {"folded_through_generation=", "2",
       "invalid file: head has unparseable folded_through_generation: ", 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation);
    TempDir dir;
    make_store_with_writes(dir.path());
    // The files are renamed to match the names the head will give for generation 2. Otherwise the
    // open would stop at an absent base and never show how it handles the floor.
    if (std::string(c.generation) != "0") {
      fs_std::rename(dir.file("base-0.vep"), dir.file("base-2.vep"));
      fs_std::rename(dir.file("delta-1.log"), dir.file("delta-3.log"));
    }
    const bool zero = std::string(c.generation) == "0";
    std::vector<std::string> lines = {
        zero ? "base=base-0.vep" : "base=base-2.vep",
        std::string("current_generation=") + c.generation,
        zero ? "delta=delta-1.log" : "delta=delta-3.log"};
    // The null case leaves the line out altogether, which is not the same as the case with an
    // empty value.
    if (c.line) lines.push_back(c.line);
    write_bytes(dir.file("head"), head_text(lines));
    if (!c.error.empty()) {
      EXPECT_EQ(open_error(dir.path()), c.error);
      continue;
    }
    ::testing::internal::CaptureStderr();
    Store store = open_store(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->retention_floor(), c.floor);
    // The whole of stderr is compared, so cases without a notice also prove that the open stays
    // silent.
    EXPECT_EQ(err, c.notice ? "[tavrin] verb-endpoints store at " +
                                  dir.path() +
                                  " predates the as-of retention floor (2 "
                                  "prior compaction(s), no "
                                  "folded_through_generation in head) \u2014 "
                                  "as-of reads below the earliest surviving "
                                  "history may serve folded state until the "
                                  "next compaction records the floor\n"
                            : "");
  }
}

// The head is read from disk and its names become paths, so a damaged one could lead the open to a
// foreign file. Only the store's own forms pass: no directory part, a number where the generation
// belongs, and the exact ending with nothing after it.
TEST(VerbEndpointsOpen, NamesOutsideTheStoresOwnFormsAreRefused) {
  struct Case {
    std::string base;
    std::string delta;
    std::string refused;  // key and quoted name
  };
  const Case cases[] = {
      {"../base-0.vep", "delta-1.log", "base \"../base-0.vep\""},
      {"base-0.mkv", "delta-1.log", "base \"base-0.mkv\""},
      {"base-x.vep", "delta-1.log", "base \"base-x.vep\""},
      {"base-0.vep.bak", "delta-1.log", "base \"base-0.vep.bak\""},
      {"head", "delta-1.log", "base \"head\""},
      {"base-0.vep", "delta-1.log.1.archive",
       "delta \"delta-1.log.1.archive\""},
      {"base-0.vep", "delta-1.txt", "delta \"delta-1.txt\""},
      {"base-0.vep", "/tmp/delta-1.log", "delta \"/tmp/delta-1.log\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.delta);
    TempDir dir;
    make_store_with_writes(dir.path());
    write_bytes(dir.file("head"),
                head_text({"base=" + c.base, "current_generation=0",
                           "delta=" + c.delta}));
    const std::string error = open_error(dir.path());
    // Finding the prefix at position 0 with rfind is a starts-with test; the rest of the message
    // is checked only for the key and the quoted name.
    EXPECT_EQ(error.rfind("invalid file: ", 0), 0u) << error;
    EXPECT_NE(error.find("damaged head: it names " + c.refused), std::string::npos)
        << error;
  }
}

TEST(VerbEndpointsOpen, SymbolicLinksNamedByTheHeadAreRefused) {
  for (const char* link : {"base-0.vep", "delta-1.log"}) {
    SCOPED_TRACE(link);
    TempDir dir;
    make_store_with_writes(dir.path());
    const std::string moved = dir.file(std::string(link) + ".real");
    fs_std::rename(dir.file(link), moved);
    // The link leads to the store's own file in the same directory, under a name one suffix
    // longer. It is refused even so: being a link is enough, wherever it points.
    fs_std::create_symlink(moved, dir.file(link));
    EXPECT_EQ(open_error(dir.path()),
              "invalid file: damaged head: it names " +
                  std::string(link[0] == 'b' ? "base" : "delta") + " \"" +
                  link + "\", which is not a file of the store's own inside " +
                  dir.path());
  }
}

TEST(VerbEndpointsOpen, TornBaseAtGenerationZeroIsMovedAsideAndRecreated) {
  struct Case {
    std::string bytes;
    const char* torn_class;
  };
  // The cases get past one check after another. The empty file has no header; 300 zero bytes are
  // longer than the 256-byte header but have no magic; the last has a header for 50 slots, which
  // needs 256 + 18 * 50 = 1156 bytes, and holds 300.
  const Case cases[] = {
      {"", "truncated-below-header"},
      {std::string(300, '\0'), "zeroed-magic"},
      {vept_bytes(300, 50), "truncated-body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.torn_class);
    TempDir dir;
    make_store_with_writes(dir.path());
    write_bytes(dir.file("base-0.vep"), c.bytes);
    ::testing::internal::CaptureStderr();
    Store store = open_store(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    const std::string base = dir.path() + "/base-0.vep";
    EXPECT_EQ(err.rfind("[tavrin] verb-endpoints base store " + base +
                            " is TORN at open (" + c.torn_class + ": ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find(" and recreated empty; the delta log replay restores "
                       "every mutation. Open proceeds (FM3 "
                       "quarantine-and-heal).\n"),
              std::string::npos);
    std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 4u);  // base, quarantined base, delta, head
    // In sorted order the quarantined copy comes right after base-0.vep, whose name it extends.
    // Its bytes must be those of the torn file, since quarantine keeps the evidence rather than
    // deleting it.
    EXPECT_EQ(names[1].rfind("base-0.vep.torn-", 0), 0u) << names[1];
    EXPECT_EQ(read_bytes(dir.file(names[1])), c.bytes);
    EXPECT_EQ(fs_std::file_size(base), 8388608u);
    // The recreated base is empty, so both verbs can only have come from the delta log.
    EXPECT_EQ(store->get(1), (VerbEndpoints{10, 11, 3}));
    EXPECT_EQ(store->get(2), (VerbEndpoints{20, 21, 4}));
  }
}

// The same tear that is healed at generation 0 stops the open here, because folded endpoints live
// in the base and the delta log can no longer replay them.
TEST(VerbEndpointsOpen, TornBaseOfACompactedGenerationRefusesTheOpen) {
  TempDir dir;
  make_store_with_writes(dir.path());
  fs_std::remove(dir.file("base-0.vep"));
  write_bytes(dir.file("base-3.vep"), "");
  fs_std::rename(dir.file("delta-1.log"), dir.file("delta-4.log"));
  write_bytes(dir.file("head"),
              head_text({"base=base-3.vep", "current_generation=3",
                         "delta=delta-4.log", "folded_through_generation=1"}));
  const std::string base = dir.path() + "/base-3.vep";
  EXPECT_EQ(open_error(dir.path()),
            "torn at open (truncated-below-header): file is 0 bytes (< "
            "256-byte header) \u2014 the create's set_len/header write never "
            "reached disk \u2014 but " +
                base +
                " belongs to compacted generation 3 and held folded content a "
                "legal power cut cannot zero (the fold flushes the base before "
                "the sync'd head swap). Refusing to open over unknowable loss; "
                "heal route: quarantine the store directory aside and reopen "
                "\u2014 the empty durable graph state engages the "
                "canonical-coverage rebuild.");
  // The refused open has touched nothing: no quarantined copy, no new base, and the torn file is
  // still under its own name.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"base-3.vep", "delta-4.log", "head"}));
}

// An absent base at generation 0 is recreated empty, so a probe that fails with EACCES must not be
// read as absence. Each case makes one operation on one file fail and expects an error, never a
// new file.
TEST(VerbEndpointsOpen, FaultsAreNeverTakenForMissingFiles) {
  struct Case {
    durable::FaultOp op;
    std::string path_part;
    std::string error_start;
  };
  const Case cases[] = {
      {durable::FaultOp::kStat, "base-0.vep", "i/o: existence probe FAULTED"},
      {durable::FaultOp::kStat, "/head", "invalid file: head pointer: "},
      {durable::FaultOp::kOpen, "delta-1.log", "invalid file: delta log: "},
      {durable::FaultOp::kOpen, "base-0.vep", "i/o: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_part);
    TempDir dir;
    make_store_with_writes(dir.path());
    const std::string head = read_bytes(dir.file("head"));
    durable::FaultFileSystem faulty;
    faulty.fail_always(c.op, c.path_part, EACCES);
    auto store = VerbEndpointsBacking::open_shadow_page(faulty, dir.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message().rfind(c.error_start, 0), 0u)
        << store.error().message();
    // Nothing was written over the live store.
    EXPECT_EQ(read_bytes(dir.file("head")), head);
    // With the fault lifted the same directory opens and still serves its writes, so the failed
    // open left the store as it was.
    faulty.clear();
    Store reopened = open_store(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->get(2), (VerbEndpoints{20, 21, 4}));
  }
}

TEST(VerbEndpointsOpen, DirectoryWithANulByteIsRefused) {
  TempDir dir;
  // The length is given because a plain literal would end at the NUL. The eight characters are
  // "/store", the NUL and "x".
  const std::string bad = dir.path() + std::string("/store\0x", 8);
  auto store = VerbEndpointsShadowPage::open(fs(), bad);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), ShadowPageError::Kind::kIo);
  EXPECT_EQ(store.error().os_error(), EINVAL);
  // A path cut off at the NUL would have created a directory named store here; the empty listing
  // shows that nothing was made.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(VerbEndpointsOpen, HeadWithoutDelta) {
  TempDir dir;
  make_store_with_writes(dir.path());
  write_bytes(dir.file("head"),
              head_text({"base=base-0.vep", "current_generation=0"}));
  // delta-1.log is present in the directory, yet the open does not guess it: a head that names a
  // base must name its delta too.
  EXPECT_EQ(open_error(dir.path()),
            "invalid file: head names a base but no delta");
}

}  // namespace verb_endpoints_open_test
}  // namespace
}  // namespace tavrin::graph

// The arena trim of the verb-endpoints store: the base cut to room for twice
// its written slots (with its refusals), the delta log cut to its used
// length, and a failed reopen after the cut that fails the store rather than
// leave a mapping longer than its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/coding.h"
#include "durable/fault_file_system.h"
#include "durable/shadow_store/store_trim.h"
#include "graph/verb_endpoints/verb_endpoints_shadow_page.h"
#include "graph/verb_endpoints/verb_endpoints_test_util.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_endpoints_trim_test {

using durable::FaultFileSystem;
using durable::FaultOp;
using durable::shadow_store::MaintenanceHooks;
using durable::shadow_store::MaintenanceStep;
using ::tavrin::testing::TempDir;
using Store = std::shared_ptr<VerbEndpointsShadowPage>;
using Rows = std::vector<ArenaTrimReport>;

uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

// Holds one store at a time over a file system that can inject faults. Tests that need their own
// directory put a store on it into the same store_, so the helpers below act on whichever store is
// current.
class VerbEndpointsTrim : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old store is released before the same directory is opened again, so two stores never
    // hold its files together.
    store_.reset();
    auto opened = VerbEndpointsShadowPage::open(fs_, dir_.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    store_ = std::move(*opened);
  }
  // Verbs 0 .. n-1 written and folded into base-1.vep.
  void fold_verbs(uint64_t n) {
    for (uint64_t v = 0; v < n; ++v)
      ASSERT_TRUE(store_->put(v, v + 1, v + 2, 1, 1).is_ok());
    ::testing::internal::CaptureStderr();
    // The fold is what moves the records out of the delta log and into a new base file. The
    // generation check below guarantees the name base-1.vep, which later expectations and injected
    // faults depend on.
    auto r = store_->maintain(true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(store_->current_generation(), 1u);
  }
  Rows trim() {
    Rows rows;
    store_->trim_arenas(&rows);
    return rows;
  }
  void expect_verbs(uint64_t n) {
    // The endpoints differ for each verb, so a record read from the wrong slot shows up as a
    // mismatch.
    for (uint64_t v = 0; v < n; ++v)
      EXPECT_EQ(store_->get(v), (VerbEndpoints{v + 1, v + 2, 1})) << v;
  }

  // Members are destroyed in reverse order, so the store goes first, then the file system it was
  // opened with, and the directory last.
  TempDir dir_;
  FaultFileSystem fs_;
  Store store_;
};

TEST_F(VerbEndpointsTrim, BaseIsCutToTwiceItsWrittenSlots) {
  struct Case {
    uint64_t verbs;
    std::string base;
    uint64_t after;
  };
  // 256 + 36 x high water, never below two slots (292).
  const Case cases[] = {{0, "base-0.vep", 292}, {10, "base-1.vep", 616}};
  // Slots take 18 bytes after a 256-byte header, so doubling the written range costs 36 bytes a
  // verb: 10 verbs give 256 + 360 = 616. With no verbs the floor of two slots gives 256 + 36 =
  // 292, and no fold runs, so the base is still base-0.vep.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbs);
    TempDir dir;
    auto opened = VerbEndpointsShadowPage::open(fs_, dir.path());
    ASSERT_TRUE(opened.is_ok());
    store_ = std::move(*opened);
    if (c.verbs) fold_verbs(c.verbs);
    Rows rows = trim();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].arena, "verb-endpoints");
    EXPECT_EQ(rows[0].path, dir.file(c.base));
    EXPECT_EQ(rows[0].refusal, std::nullopt);
    EXPECT_EQ(rows[0].before_bytes, 8388608u);
    EXPECT_EQ(rows[0].after_bytes, c.after);
    EXPECT_EQ(file_size(dir.file(c.base)), c.after);
    // The length the store reports must follow the file, since a mapping that kept the old 8 MiB
    // would reach past the end of the file.
    EXPECT_EQ(store_->base_len(), c.after);
    // The live delta log: 1 MiB cut to its next write offset.
    EXPECT_EQ(rows[1].arena, "verb-endpoints delta");
    EXPECT_EQ(rows[1].before_bytes, 1048576u);
    EXPECT_EQ(rows[1].after_bytes, 4096u);
    expect_verbs(c.verbs);

    // A second trim finds nothing to cut.
    rows = trim();
    EXPECT_EQ(rows[0].refusal, std::nullopt);
    EXPECT_EQ(rows[0].before_bytes, c.after);
    EXPECT_EQ(rows[0].after_bytes, c.after);

    // The cut base opens again, and a verb beyond it makes the next fold
    // grow the arena.
    store_.reset();
    opened = VerbEndpointsShadowPage::open(fs_, dir.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    store_ = std::move(*opened);
    expect_verbs(c.verbs);
    // A base of 616 bytes has room for 20 slots and one of 292 bytes for two, so verb 100 fits in
    // neither. The written range becomes 101 because it counts up to the highest verb, gaps
    // included.
    ASSERT_TRUE(store_->put(100, 101, 102, 1, 2).is_ok());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store_->maintain(true).is_ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tavrin] verb-endpoints arena GROWS " +
                       std::to_string(c.after) +
                       " -> 8388608 bytes for a written range of 101 verb "
                       "slots (store " + dir.path() + ")"),
              std::string::npos)
        << err;
    expect_verbs(c.verbs);
    EXPECT_EQ(store_->get(100), (VerbEndpoints{101, 102, 1}));
    // The store has to let go of its files before the case's own directory goes out of scope.
    store_.reset();
  }
}

TEST_F(VerbEndpointsTrim, PinnedOrBuildingBaseIsRefusedTheLogStillTrimmed) {
  fold_verbs(4);
  {
    // The pin lives only to the end of this block. While it is held, the base keeps its full
    // length, yet the delta log's row carries no refusal.
    auto pin = store_->pin_current_generation();
    const Rows rows = trim();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].refusal, durable::shadow_store::pinned_base_refusal(1));
    EXPECT_EQ(rows[0].before_bytes, 8388608u);
    EXPECT_EQ(rows[0].after_bytes, 8388608u);
    EXPECT_EQ(rows[1].arena, "verb-endpoints delta");
    EXPECT_EQ(rows[1].refusal, std::nullopt);
  }
  ASSERT_TRUE(store_->put(9, 1, 1, 1, 2).is_ok());
  Rows during;
  MaintenanceHooks hooks;
  // Trimming from inside the maintenance step places the call exactly while the next base is being
  // built, without threads or timing. The rows are kept in an outer variable so they can be
  // checked after the fold returns.
  hooks.on_step = [&](MaintenanceStep step) {
    if (step == MaintenanceStep::kSnapshotTaken) store_->trim_arenas(&during);
  };
  store_->set_maintenance_hooks_for_testing(hooks);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_->maintain(true).is_ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during[0].refusal,
            std::string(durable::shadow_store::kBuildHoldsBaseRefusal));
  // The fold still completes as generation 2, and its new base has the full 8 MiB.
  EXPECT_EQ(file_size(dir_.file("base-2.vep")), 8388608u);
}

TEST_F(VerbEndpointsTrim, BaseWithoutAHighWaterMarkIsRefused) {
  store_.reset();
  TempDir dir;
  // Three occupied slots, an entry count of 3 and no high-water mark.
  std::string base = testing::vept_bytes(256 + 18 * 100, 100);
  // Slots are written straight into the file image at 256 + 18 x slot, so slot 5 starts at byte
  // 346. The gaps between them stay zero, which means the count of 3 says nothing about how far
  // the slots reach.
  for (uint64_t slot : {1, 5, 9})
    vept::encode_slot(
        reinterpret_cast<std::byte*>(base.data() + 256 + 18 * slot),
        {slot, slot, 1});
  store_u64(base.data() + vept::kEntryCountAt, 3);
  testing::write_bytes(dir.file("base-0.vep"), base);
  testing::write_bytes(dir.file("head"),
                       testing::head_text({"base=base-0.vep",
                                           "current_generation=0",
                                           "delta=delta-1.log"}));
  auto opened = VerbEndpointsShadowPage::open(fs_, dir.path());
  ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
  store_ = std::move(*opened);
  const Rows rows = trim();
  ASSERT_FALSE(rows.empty());
  ASSERT_TRUE(rows[0].refusal.has_value());
  // Searching with rfind from position 0 is a prefix test, so the rest of the message may vary.
  EXPECT_EQ(rows[0].refusal->rfind("this base predates the high-water mark "
                                   "and holds 3 occupied slot(s)",
                                   0),
            0u)
      << *rows[0].refusal;
  EXPECT_EQ(file_size(dir.file("base-0.vep")), 256u + 18 * 100);
  EXPECT_EQ(store_->get(5), (VerbEndpoints{5, 5, 1}));
  // The fold walks the whole capacity and stamps the mark.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_->maintain(true).is_ok());
  ::testing::internal::GetCapturedStderr();
  for (uint64_t slot : {1, 5, 9})
    EXPECT_EQ(store_->get(slot), (VerbEndpoints{slot, slot, 1}));
  // The highest occupied slot is 9, so the mark is 10 and the cut length 616. A cut based on the
  // entry count of 3 would have lost slots 5 and 9.
  const Rows after = trim();
  EXPECT_EQ(after[0].refusal, std::nullopt);
  EXPECT_EQ(after[0].after_bytes, 256u + 36 * 10);
  store_.reset();
}

TEST_F(VerbEndpointsTrim, FailedCutsLeaveAServingOrAFailedStore) {
  struct Case {
    const char* name;
    FaultOp op;
    int nth;
    bool failed;      // the reopen after the cut failed
    uint64_t length;  // the base file afterwards
  };
  const Case cases[] = {
      // The cut itself fails: the file keeps its length and is reopened.
      {"cut", FaultOp::kSetLength, 1, false, 8388608},
      // The file is cut but cannot be reopened.
      {"reopen", FaultOp::kOpen, 2, true, 256 + 36 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = VerbEndpointsShadowPage::open(fs_, dir.path());
    ASSERT_TRUE(opened.is_ok());
    store_ = std::move(*opened);
    fold_verbs(2);
    ASSERT_TRUE(store_->put(7, 70, 71, 3, 2).is_ok());  // in the delta
    // The fault is armed only after the fold, so building base-1.vep is unaffected. The second
    // open is the one that follows the cut, which is why that case expects the shortened length of
    // 328 bytes.
    fs_.fail(c.op, "base-1.vep", c.nth);
    ::testing::internal::CaptureStderr();
    const Rows rows = trim();
    const std::string err = ::testing::internal::GetCapturedStderr();
    fs_.clear();
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(rows[0].refusal.has_value());
    EXPECT_EQ(rows[0].refusal->rfind("the base could not be trimmed (i/o: ", 0),
              0u)
        << *rows[0].refusal;
    EXPECT_EQ(file_size(dir.file("base-1.vep")), c.length);
    EXPECT_EQ(store_->failed(), c.failed);
    // Verb 7 was put after the fold, so its record is not in the base, and it must be readable
    // even when the store has failed.
    EXPECT_EQ(store_->get(7), (VerbEndpoints{70, 71, 3}));
    if (!c.failed) {
      expect_verbs(2);
      EXPECT_TRUE(store_->put(8, 1, 1, 1, 3).is_ok());
      EXPECT_TRUE(store_->maintain(true).is_ok());
    } else {
      EXPECT_NE(err.find("could not be reopened after a trim"),
                std::string::npos)
          << err;
      // A failed store refuses new puts, removals, reads at a generation and folds, and a further
      // trim reports a refusal as well.
      EXPECT_FALSE(store_->put(8, 1, 1, 1, 3).is_ok());
      EXPECT_FALSE(store_->remove(0, 3).is_ok());
      EXPECT_FALSE(store_->get_at_generation(0, UINT64_MAX).is_ok());
      EXPECT_FALSE(store_->maintain(true).is_ok());
      const Rows again = trim();
      EXPECT_TRUE(again[0].refusal.has_value());
    }
    // A reopen serves everything acknowledged from the cut file.
    store_.reset();
    opened = VerbEndpointsShadowPage::open(fs_, dir.path());
    ASSERT_TRUE(opened.is_ok()) << ::tavrin::testing::error_text(opened);
    store_ = std::move(*opened);
    // Verbs 0 and 1 come from the base, whether or not it was cut, and verb 7 from the delta log,
    // so this covers both sources after either fault.
    expect_verbs(2);
    EXPECT_EQ(store_->get(7), (VerbEndpoints{70, 71, 3}));
    store_.reset();
  }
}

}  // namespace verb_endpoints_trim_test
}  // namespace
}  // namespace tavrin::graph

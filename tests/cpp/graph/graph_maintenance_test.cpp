// Maintenance of a graph index's stores: rows of both stores in order, the
// in-memory forms contributing none, the forced pass, the trim rows, and the
// native job (its spec, its failure text, the closing runtime).
#include "graph/graph_maintenance.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "durable/fault_file_system.h"
#include "job_runtime/job_schedule.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_maintenance_test {

using ::tavrin::testing::TempDir;

// Serves both kinds of row: one with an arena member (the trim rows) gives that name, and one
// without it gives its store. Row order is kept, because the order is what the tests compare.
std::vector<std::string> stores_of(const auto& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    // Decided at compile time for each row type, so the branch that names a member the type lacks
    // is discarded instead of failing to build.
    if constexpr (requires { row.arena; })
      names.push_back(row.arena);
    else
      names.push_back(row.store);
  }
  return names;
}

// Gives each test a persistent id namespace and a shadow-page endpoint store in one temporary
// directory. Both are opened through fs_, so a test can make their file operations fail.
class GraphMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ids = VerbIdNamespace::open_persistent(fs_, dir_.path(), IdSpace::kU32);
    ASSERT_TRUE(ids.is_ok()) << ::tavrin::testing::error_text(ids);
    stores_.verb_ids = std::move(*ids);
    auto backing = VerbEndpointsBacking::open_shadow_page(
        fs_, dir_.file("verb-endpoints"));
    ASSERT_TRUE(backing.is_ok()) << ::tavrin::testing::error_text(backing);
    stores_.verb_endpoints =
        std::make_shared<VerbEndpointsBacking>(std::move(*backing));
    // One record under key 3 is enough to see whether a pass or a trim loses data: get(3) must go
    // on giving {1, 2, 4}, the second to fourth arguments here.
    ASSERT_TRUE(stores_.verb_endpoints->put(3, 1, 2, 4, 1).is_ok());
  }

  // Members are destroyed in reverse order, so the stores go first, then the file system they were
  // opened through, then the directory with their files. Keep this order when adding members.
  TempDir dir_;
  durable::FaultFileSystem fs_;
  GraphStores stores_;
};

TEST_F(GraphMaintenance, PassesReportBothStoresNamespaceFirst) {
  ::testing::internal::CaptureStderr();
  // The unforced pass has to come first: its below-threshold outcome is then seen on a store that
  // no pass has compacted yet.
  const auto unforced =
      maintain_graph_stores(stores_, std::chrono::milliseconds(0), false);
  const auto forced =
      maintain_graph_stores(stores_, std::chrono::milliseconds(0), true);
  ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> names = {"verb-uuid_to_int",
                                          "verb-int_to_uuid", "verb-endpoints"};
  EXPECT_EQ(stores_of(unforced), names);
  EXPECT_EQ(stores_of(forced), names);
  EXPECT_EQ(unforced.back().outcome, "below-threshold");
  EXPECT_EQ(forced.back().outcome, "compacted");
  EXPECT_EQ(forced.back().after_bytes, 4096u);
  EXPECT_EQ(stores_.verb_endpoints->get(3), (VerbEndpoints{1, 2, 4}));
  // Two passes ran but the generation stands at 1, since only the forced one compacted.
  EXPECT_EQ(stores_.verb_endpoints->shadow_page()->current_generation(), 1u);

  const auto status = graph_maintenance_status(stores_);
  EXPECT_EQ(stores_of(status), names);
  EXPECT_EQ(status.back().threshold_bytes, 4194304u);
  EXPECT_EQ(status.back().arena_reserved_bytes, 8388608u);
  // 256 + 36 * 4 is 400 bytes. The factor 4 agrees with keys 0 through 3, as 3 is the largest key
  // put.
  EXPECT_EQ(status.back().arena_needed_bytes, 256u + 36u * 4u);
  EXPECT_EQ(status.back().last_pass_outcome, MaintenancePassOutcome::kCompleted);
}

TEST_F(GraphMaintenance, TrimRowsComeNamespaceFirstThenTheEndpointFiles) {
  const auto rows = trim_graph_arenas(stores_);
  ASSERT_GE(rows.size(), 3u);
  size_t first_endpoint = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test. The loop stops at
  // the first endpoint row, or at rows.size() if there is none, which the next assertion catches
  // before the index is used.
  while (first_endpoint < rows.size() &&
         rows[first_endpoint].arena.rfind("verb-endpoints", 0) != 0)
    ++first_endpoint;
  ASSERT_LT(first_endpoint, rows.size());
  for (size_t i = 0; i < first_endpoint; ++i)
    EXPECT_EQ(rows[i].arena.rfind("verb-u", 0) == 0 ||
                  rows[i].arena.rfind("verb-i", 0) == 0,
              true)
        << rows[i].arena;
  // Without this check the loop above would pass with no namespace rows at all.
  EXPECT_GT(first_endpoint, 0u);
  EXPECT_EQ(rows[first_endpoint].arena, "verb-endpoints");
  EXPECT_EQ(rows[first_endpoint].after_bytes, 292u);  // nothing folded yet
  EXPECT_EQ(rows[first_endpoint + 1].arena, "verb-endpoints delta");
  EXPECT_EQ(stores_.verb_endpoints->get(3), (VerbEndpoints{1, 2, 4}));
}

TEST_F(GraphMaintenance, JobRunFailsWithTheFailedStoresUnlessClosing) {
  // Fold, then fail the store: a reopen after the trim's cut is refused.
  ::testing::internal::CaptureStderr();
  (void)maintain_graph_stores(stores_, std::chrono::milliseconds(0), true);
  // The forced pass left the store on generation 1, so base-1.vep is the file that the trim opens
  // again.
  fs_.fail(durable::FaultOp::kOpen, "base-1.vep", 2);
  (void)trim_graph_arenas(stores_);
  // The injected fault is gone from here on, yet the store still reports failed(): the failure is
  // a state of the store, and later passes report it without a new fault.
  fs_.clear();
  ASSERT_TRUE(stores_.verb_endpoints->shadow_page()->failed());

  TempDir jobs_dir;
  // The runtime works on the real file system and its own directory, apart from the faulty one
  // under the stores.
  auto runtime = std::make_shared<job_runtime::JobRuntimeState>(
      jobs_dir.path(), durable::posix_file_system(), Clock::system());
  job_runtime::NativeJobBody body = graph_maintenance_job_body(stores_, 0);
  job_runtime::NativeJobContext context;
  context.state = runtime;
  const job_runtime::RunOutcome failed = body(context);
  // Body, context and broken store stay the same between the two runs. Only the closing flag
  // differs, so it alone turns the failure into a success.
  runtime->closing.store(true);
  const job_runtime::RunOutcome closing = body(context);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  // The count of 1 also shows that the two namespace rows did not fail along with the endpoint
  // store.
  const std::string prefix =
      "verb-store maintenance failed on 1 store(s) \u2014 verb-endpoints: ";
  EXPECT_EQ(failed.failure->rfind(prefix, 0), 0u) << *failed.failure;
  EXPECT_NE(failed.failure->find("could not be reopened after a trim"),
            std::string::npos);
  EXPECT_TRUE(closing.ok());
}

TEST(GraphMaintenanceJob, SpecAndRegistration) {
  struct Case {
    uint32_t installment, interval;
    uint64_t spec_installment;
  };
  // An installment of 0 becomes 1 in the spec, while 250 passes through as given. The interval is
  // kept in both cases.
  const Case cases[] = {{0, 1000, 1}, {250, 60000, 250}};
  for (const Case& c : cases) {
    const job_runtime::JobSpec spec =
        graph_maintenance_job_spec("graph-maint", c.installment, c.interval);
    EXPECT_EQ(spec.name, "graph-maint");
    EXPECT_EQ(spec.installment_ms, c.spec_installment);
    EXPECT_EQ(spec.interval_ms, std::optional<uint64_t>(c.interval));
    EXPECT_FALSE(spec.marker_backed);
  }
  TempDir jobs_dir;
  job_runtime::JobRuntimeState runtime(
      jobs_dir.path(), durable::posix_file_system(), Clock::system());
  GraphStores in_memory{VerbIdNamespace::in_memory(IdSpace::kU32),
                        std::make_shared<VerbEndpointsBacking>(
                            VerbEndpointsBacking::new_in_memory())};
  register_graph_maintenance_job(runtime, in_memory, "graph-maint", 0, 1000);
  // Registering the same name again replaces the job: the checks below find 5 and 2000, not 0 and
  // 1000.
  register_graph_maintenance_job(runtime, in_memory, "graph-maint", 5, 2000);
  ASSERT_TRUE(job_runtime::is_registered(runtime, "graph-maint"));
  // The jobs map is read under its mutex, which stays held to the end of the test.
  MutexLock lock(&runtime.jobs_mu);
  const job_runtime::Job& job = runtime.jobs.at("graph-maint");
  EXPECT_EQ(job.spec.installment_ms, 5u);
  EXPECT_EQ(job.spec.interval_ms, std::optional<uint64_t>(2000));
  ASSERT_NE(job.body, nullptr);
  // A default context, with no runtime state set, is enough for the body here, and in-memory
  // stores give it no rows that could fail.
  EXPECT_TRUE((*job.body)(job_runtime::NativeJobContext{}).ok());
}

TEST(GraphMaintenanceJob, InMemoryStoresGiveNoRows) {
  GraphStores stores{VerbIdNamespace::in_memory(IdSpace::kU32),
                     std::make_shared<VerbEndpointsBacking>(
                         VerbEndpointsBacking::new_in_memory())};
  // The endpoint store holds a record, so the empty results below come from its in-memory form and
  // not from a lack of data.
  ASSERT_TRUE(stores.verb_endpoints->put(1, 2, 3, 4, 1).is_ok());
  for (bool force : {false, true})
    EXPECT_TRUE(
        maintain_graph_stores(stores, std::chrono::milliseconds(0), force)
            .empty());
  EXPECT_TRUE(graph_maintenance_status(stores).empty());
  EXPECT_TRUE(trim_graph_arenas(stores).empty());
}

TEST(GraphMaintenanceJob, FailedRowsText) {
  // Sets the three fields that matter to the failure text and leaves the rest of the report at its
  // defaults.
  auto row = [](std::string store, std::string outcome, std::string detail) {
    MaintenanceReport r;
    r.store = std::move(store);
    r.outcome = std::move(outcome);
    r.detail = std::move(detail);
    return r;
  };
  EXPECT_EQ(failed_rows_text({row("verb-endpoints", "compacted", "")}),
            std::nullopt);
  // Only failed rows are counted and listed, in their given order: two of three here, each as
  // store and detail, joined by a semicolon.
  EXPECT_EQ(failed_rows_text({row("verb-uuid_to_int", "failed", "a"),
                              row("verb-int_to_uuid", "compacted", ""),
                              row("verb-endpoints", "failed", "b")}),
            "verb-store maintenance failed on 2 store(s) \u2014 "
            "verb-uuid_to_int: a; verb-endpoints: b");
}

}  // namespace graph_maintenance_test
}  // namespace
}  // namespace tavrin::graph

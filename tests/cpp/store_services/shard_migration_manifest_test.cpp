/*
 * Drives the manifest through its state machine: idle, migrating, committing and back to idle. The
 * current depth changes at finalize_commit() and nowhere earlier, so a cancelled migration leaves
 * it as it was. One table tries each step from each state and checks that a refusal leaves the
 * manifest unchanged. The remaining tests cover the order of the argument checks and the paths at
 * which a UUID may lie while two layouts exist.
 */
#include "store_services/shard_migration/shard_migration_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrin::store_services {
namespace {
namespace shard_migration_manifest_test {

using ::testing::ElementsAre;

// As used in this file, the members are the sign, the low 64 bits, and whether those bits hold the
// whole value.
BigIntWord big(uint64_t v) { return BigIntWord{false, v, true}; }

// A manifest at depth two in each of the three states.
ShardMigrationManifest idle() { return ShardMigrationManifest(ShardDepth::kTwo); }
ShardMigrationManifest migrating() {
  auto m = idle();
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(m.start_migration(3, big(500), big(120)).is_ok());
  return m;
}
ShardMigrationManifest committing() {
  // Goes by way of migrating() because begin_commit() is refused from idle.
  auto m = migrating();
  EXPECT_TRUE(m.begin_commit(big(140)).is_ok());
  return m;
}

TEST(ShardMigrationManifest, AHappyMigration) {
  auto m = idle();
  // The new state starts with nothing scanned, and the one time passed in fills both the start and
  // the last progress.
  ASSERT_TRUE(m.start_migration(3, big(500), big(120)).is_ok());
  EXPECT_EQ(m.state(), ShardMigrationState(ShardMigrationMigrating{
                           ShardDepth::kThree, 0, 500, 120, 120}));
  // Progress is taken as given, even past the total.
  ASSERT_TRUE(m.record_progress(big(700), big(130)).is_ok());
  EXPECT_EQ(m.state(), ShardMigrationState(ShardMigrationMigrating{
                           ShardDepth::kThree, 700, 500, 120, 130}));
  // The committing state keeps the target depth but drops the counts, and its start time is that
  // of the commit, 140, not the 120 of the migration.
  ASSERT_TRUE(m.begin_commit(big(140)).is_ok());
  EXPECT_EQ(m.state(), ShardMigrationState(
                           ShardMigrationCommitting{ShardDepth::kThree, 140}));
  EXPECT_EQ(m.current_depth(), ShardDepth::kTwo);
  ASSERT_TRUE(m.finalize_commit().is_ok());
  EXPECT_EQ(m.current_depth(), ShardDepth::kThree);
  EXPECT_EQ(m.state(), ShardMigrationState(ShardMigrationIdle{}));
}

// Every step in every state: the refusal, or "" when it is accepted.
TEST(ShardMigrationManifest, StateMachineTable) {
  const std::string kAlready =
      "shard_migration: cannot start a new migration while one is already in "
      "progress";
  const std::string kNotStarted =
      "shard_migration: state is Idle \u2014 start_migration must be called "
      "first";
  const std::string kAlreadyCommitting =
      "shard_migration: state is already Committing";
  const std::string kNotCommitting =
      "shard_migration: finalize_commit requires state Committing, was ";
  using Step = std::function<Status(ShardMigrationManifest&)>;
  // The three strings are the expected results from each starting state. In the "start same depth"
  // row the running migration is reported before the matching depth, so the state is looked at
  // first; the depth message appears from idle alone.
  const struct {
    const char* name;
    Step step;
    std::string idle, migrating, committing;
  } rows[] = {
      {"start",
       [](auto& m) { return m.start_migration(3, big(1), big(2)); },
       "", kAlready, kAlready},
      {"start same depth",
       [](auto& m) { return m.start_migration(2, big(1), big(2)); },
       "shard_migration: target_depth Two matches current_depth \u2014 no "
       "migration needed",
       kAlready, kAlready},
      {"progress", [](auto& m) { return m.record_progress(big(1), big(2)); },
       kNotStarted, "", kNotStarted},
      {"begin commit", [](auto& m) { return m.begin_commit(big(2)); },
       kNotStarted, "", kAlreadyCommitting},
      {"finalize", [](auto& m) { return m.finalize_commit(); },
       kNotCommitting + "Idle", kNotCommitting + "Migrating", ""},
      {"cancel",
       [](auto& m) {
         // cancel_migration() returns nothing, so the lambda supplies an ok status to fit the
         // table. It is accepted in all three states, idle included.
         m.cancel_migration();
         return Status::ok();
       },
       "", "", ""},
  };
  for (const auto& row : rows) {
    const std::pair<ShardMigrationManifest, std::string> starts[] = {
        {idle(), row.idle}, {migrating(), row.migrating},
        {committing(), row.committing}};
    for (const auto& [start, expected] : starts) {
      // The step works on a copy, so that the untouched start is there to compare with after a
      // refusal.
      ShardMigrationManifest m = start;
      const Status s = row.step(m);
      EXPECT_EQ(s.is_ok() ? "" : s.message(), expected)
          << row.name << " from " << shard_migration_state_name(start.state());
      // A refusal changes nothing.
      if (!s.is_ok()) EXPECT_EQ(m, start) << row.name;
    }
  }
}

TEST(ShardMigrationManifest, CancelKeepsTheCurrentDepth) {
  // Committing is the last state before the depth would change, so it is the latest point at which
  // a cancel can still keep depth two.
  auto m = committing();
  m.cancel_migration();
  EXPECT_EQ(m.current_depth(), ShardDepth::kTwo);
  EXPECT_EQ(m.state(), ShardMigrationState(ShardMigrationIdle{}));
}

TEST(ShardMigrationManifest, ArgumentsAreCheckedBeforeTheState) {
  const BigIntWord negative{true, 1, true};
  // Negative and too wide at once; the checks below expect the sign to be reported, not the range.
  const BigIntWord negative_wide{true, 0, false};
  const BigIntWord wide{false, 0, false};  // 2^64
  const BigIntWord max{false, UINT64_MAX, true};
  // A migration is already running, so a start with good arguments would be refused for the state.
  // Seeing an argument message instead proves that the arguments are checked first.
  auto m = migrating();
  // The depth first, then totalUuids, then nowMs, then the state.
  EXPECT_EQ(m.start_migration(4, negative, negative).message(),
            "shard_migration: unsupported shard depth (4); expected 2 or 3");
  EXPECT_EQ(m.start_migration(3, negative_wide, wide).message(),
            "shard_migration: totalUuids cannot be negative");
  EXPECT_EQ(m.start_migration(3, wide, negative).message(),
            "shard_migration: totalUuids exceeds u64 range");
  EXPECT_EQ(m.start_migration(3, max, wide).message(),
            "shard_migration: nowMs exceeds u64 range");
  // From idle, this step and the next would be refused for the state if their arguments were good.
  EXPECT_EQ(idle().record_progress(negative, big(0)).message(),
            "shard_migration: scanned cannot be negative");
  EXPECT_EQ(idle().begin_commit(wide).message(),
            "shard_migration: nowMs exceeds u64 range");
  // The bounds themselves are accepted: a total of UINT64_MAX and a time of 0.
  auto fresh = idle();
  ASSERT_TRUE(fresh.start_migration(3, max, big(0)).is_ok());
  EXPECT_EQ(std::get<ShardMigrationMigrating>(fresh.state()).total, UINT64_MAX);
  EXPECT_EQ(ShardMigrationManifest::create(5).error().message(),
            "shard_migration: unsupported shard depth (5); expected 2 or 3");
  EXPECT_EQ(ShardMigrationManifest::create(3)->current_depth(),
            ShardDepth::kThree);
}

TEST(ShardMigrationManifest, LayoutPathsDuringAMigration) {
  const std::string uuid = "3FA85F64-57A7-45B2-B3FC-2C963F66AFA6";
  const std::string hex = "3fa85f6457a745b2b3fc2c963f66afa6";
  EXPECT_THAT(*idle().resolve_layout_paths(uuid), ElementsAre("3f/" + hex));
  // While two layouts exist, both paths are returned, the target depth's first and the current
  // depth's second. The order matters to a caller that tries them in turn.
  EXPECT_THAT(*migrating().resolve_layout_paths(uuid),
              ElementsAre("3f/a8/5f/" + hex, "3f/" + hex));
  EXPECT_THAT(*committing().resolve_layout_paths(uuid),
              ElementsAre("3f/a8/5f/" + hex, "3f/" + hex));
  EXPECT_EQ(migrating().resolve_layout_paths("abc").error().message(),
            "shard_migration: layout_path failed for UUID abc: layout: invalid "
            "UUID length (expected 32 hex chars, got 3)");
  // The UUID is quoted as passed in, so the single blank shows up as a second space before the
  // colon.
  EXPECT_EQ(idle().resolve_layout_paths(" ").error().message(),
            "shard_migration: layout_path failed for UUID  : layout: UUID is "
            "required");
}

}  // namespace shard_migration_manifest_test
}  // namespace
}  // namespace tavrin::store_services

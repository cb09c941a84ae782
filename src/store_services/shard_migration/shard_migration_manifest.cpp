/*
 * Keeps the state of a move between two shard depths and answers where a record may lie meanwhile.
 * The state is one variant: a step converts the arguments it has, checks which alternative is
 * held, and assigns only after its last check, so a refusal leaves the manifest as it was.
 * start_migration fixes the target depth, begin_commit carries it over, and finalize_commit makes
 * it the current depth. resolve_layout_paths reads the same state without changing it.
 */
#include "store_services/shard_migration/shard_migration_manifest.h"

namespace tavrin::store_services {

namespace {

Status refused(std::string text) {
  return Status::failed_precondition("shard_migration: " + std::move(text));
}

Status unsupported_manifest_depth(uint32_t number) {
  return Status::invalid_argument("shard_migration: unsupported shard depth (" +
                                  std::to_string(number) +
                                  "); expected 2 or 3");
}

}  // namespace

const char* shard_migration_state_name(const ShardMigrationState& state) {
  // The case numbers are positions in the ShardMigrationState variant, so reordering its
  // alternatives would change the names without a compile error.
  switch (state.index()) {
    case 0: return "Idle";
    case 1: return "Migrating";
    default: return "Committing";
  }
}

Result<uint64_t> bigint_arg_to_u64(const BigIntWord& value,
                                   std::string_view name) {
  // The sign is tested before the width, so a negative value too wide for one word is reported as
  // negative, not as out of range.
  if (value.negative)
    return Status::invalid_argument("shard_migration: " + std::string(name) +
                                    " cannot be negative");
  // low is the whole value only for a single word. 2^64 needs a second word, so it is refused here
  // instead of being cut down to its low part.
  if (!value.single_word)
    return Status::invalid_argument("shard_migration: " + std::string(name) +
                                    " exceeds u64 range");
  return value.low;
}

Result<ShardMigrationManifest> ShardMigrationManifest::create(
    uint32_t depth_number) {
  const auto depth = shard_depth_from_number(depth_number);
  if (!depth) return unsupported_manifest_depth(depth_number);
  return ShardMigrationManifest(*depth);
}

Status ShardMigrationManifest::start_migration(uint32_t target_depth,
                                               const BigIntWord& total_uuids,
                                               const BigIntWord& now_ms) {
  const auto target = shard_depth_from_number(target_depth);
  if (!target) return unsupported_manifest_depth(target_depth);
  // Arguments are converted before the state is looked at, so a negative total is reported as such
  // even while a migration is running.
  auto total = bigint_arg_to_u64(total_uuids, "totalUuids");
  if (!total) return total.error();
  auto now = bigint_arg_to_u64(now_ms, "nowMs");
  if (!now) return now.error();
  if (!std::holds_alternative<ShardMigrationIdle>(state_))
    return refused(
        "cannot start a new migration while one is already in progress");
  if (*target == current_depth_)
    return refused("target_depth " + std::string(shard_depth_display(*target)) +
                   " matches current_depth \u2014 no migration needed");
  // With total 500 and now 120, the record starts at scanned 0 and both times 120, so the last
  // progress time is meaningful before the first report.
  state_ = ShardMigrationMigrating{*target, 0, *total, *now, *now};
  return Status::ok();
}

Status ShardMigrationManifest::record_progress(const BigIntWord& scanned,
                                               const BigIntWord& now_ms) {
  auto count = bigint_arg_to_u64(scanned, "scanned");
  if (!count) return count.error();
  auto now = bigint_arg_to_u64(now_ms, "nowMs");
  if (!now) return now.error();
  // get_if points into state_, so the two writes below change the stored record in place; target,
  // total and start time stay.
  auto* migrating = std::get_if<ShardMigrationMigrating>(&state_);
  if (migrating == nullptr)
    return refused("state is Idle \u2014 start_migration must be called first");
  migrating->scanned = *count;
  migrating->last_progress_at_ms = *now;
  return Status::ok();
}

Status ShardMigrationManifest::begin_commit(const BigIntWord& now_ms) {
  auto now = bigint_arg_to_u64(now_ms, "nowMs");
  if (!now) return now.error();
  if (std::holds_alternative<ShardMigrationCommitting>(state_))
    return refused("state is already Committing");
  auto* migrating = std::get_if<ShardMigrationMigrating>(&state_);
  if (migrating == nullptr)
    return refused("state is Idle \u2014 start_migration must be called first");
  // The new value is built in full before the assignment destroys the record that migrating points
  // to. The progress figures end here, and started_at_ms now means the start of the commit.
  state_ = ShardMigrationCommitting{migrating->target_depth, *now};
  return Status::ok();
}

Status ShardMigrationManifest::finalize_commit() {
  auto* committing = std::get_if<ShardMigrationCommitting>(&state_);
  if (committing == nullptr)
    return refused(std::string("finalize_commit requires state Committing, was ") +
                   shard_migration_state_name(state_));
  // committing points into state_, so the depth must be copied out before state_ is replaced; in
  // the other order the pointer would dangle.
  current_depth_ = committing->target_depth;
  state_ = ShardMigrationIdle{};
  return Status::ok();
}

Result<std::vector<std::string>> ShardMigrationManifest::resolve_layout_paths(
    std::string_view uuid) const {
  auto layout_failed = [&](const LayoutError& e) {
    return Status::invalid_argument("shard_migration: layout_path failed for UUID " +
                                    std::string(uuid) + ": " + e.message());
  };
  // The current depth first, so that a bad UUID is refused before any
  // target path is built.
  auto current = layout_path(uuid, current_depth_);
  if (!current) return layout_failed(current.error());
  std::vector<std::string> paths;
  // Stays null while idle, which leaves the current path as the sole entry. Otherwise it points
  // into state_ and is used before this call returns.
  const ShardDepth* target = nullptr;
  if (const auto* m = std::get_if<ShardMigrationMigrating>(&state_))
    target = &m->target_depth;
  else if (const auto* c = std::get_if<ShardMigrationCommitting>(&state_))
    target = &c->target_depth;
  if (target != nullptr) {
    auto at_target = layout_path(uuid, *target);
    if (!at_target) return layout_failed(at_target.error());
    paths.push_back(std::move(*at_target));
  }
  paths.push_back(std::move(*current));
  return paths;
}

}  // namespace tavrin::store_services

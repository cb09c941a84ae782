// ShardMigrationManifest: the record of a move of the entity records from
// one deep-shard depth to the other. It says which depth is current,
// whether a migration is under way, how far it has come and when it
// started, and it enforces the order of the steps:
//
//   Idle --start--> Migrating --begin_commit--> Committing --finalize--> Idle
//     ^                 | record_progress (stays)                   (depth =
//     +---- cancel -----+------------------------ cancel ----------  target)
//
// The caller supplies every timestamp (milliseconds, stored as given) and
// stores the manifest's bytes itself (shard_migration_format.h); nothing
// here reads a clock or a file. A refused step changes nothing. Not
// thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/big_int.h"
#include "common/status.h"
#include "store_services/deep_shard/deep_shard.h"

namespace tavrin::store_services {

inline constexpr uint32_t kShardMigrationManifestVersion = 1;

struct ShardMigrationIdle {
  bool operator==(const ShardMigrationIdle&) const = default;
};
struct ShardMigrationMigrating {
  ShardDepth target_depth;
  uint64_t scanned = 0;
  uint64_t total = 0;
  uint64_t started_at_ms = 0;
  uint64_t last_progress_at_ms = 0;
  bool operator==(const ShardMigrationMigrating&) const = default;
};
struct ShardMigrationCommitting {
  ShardDepth target_depth;
  uint64_t started_at_ms = 0;  // when the commit began
  bool operator==(const ShardMigrationCommitting&) const = default;
};
using ShardMigrationState =
    std::variant<ShardMigrationIdle, ShardMigrationMigrating,
                 ShardMigrationCommitting>;

// "Idle", "Migrating" or "Committing".
const char* shard_migration_state_name(const ShardMigrationState& state);

// A BigInt argument as an unsigned 64-bit value; messages name the
// argument: "shard_migration: {name} cannot be negative" (any negative
// value) and "shard_migration: {name} exceeds u64 range".
Result<uint64_t> bigint_arg_to_u64(const BigIntWord& value,
                                   std::string_view name);

class ShardMigrationManifest {
 public:
  explicit ShardMigrationManifest(ShardDepth current_depth,
                                  ShardMigrationState state = {})
      : current_depth_(current_depth), state_(state) {}

  // An idle manifest at a depth number; "shard_migration: unsupported shard
  // depth (N); expected 2 or 3" for another number.
  static Result<ShardMigrationManifest> create(uint32_t depth_number);

  uint32_t version() const { return kShardMigrationManifestVersion; }
  ShardDepth current_depth() const { return current_depth_; }
  const ShardMigrationState& state() const { return state_; }

  // Checks, in order: the target depth number, total_uuids, now_ms, then
  // the state (idle, and a target other than the current depth).
  Status start_migration(uint32_t target_depth, const BigIntWord& total_uuids,
                         const BigIntWord& now_ms);
  // Replaces scanned and the last progress time while migrating; scanned is
  // taken as given (it may pass total or go back).
  Status record_progress(const BigIntWord& scanned, const BigIntWord& now_ms);
  // Migrating -> Committing, started at now_ms.
  Status begin_commit(const BigIntWord& now_ms);
  // Committing -> Idle at the target depth.
  Status finalize_commit();
  // Any state -> Idle; the current depth stays.
  void cancel_migration() { state_ = ShardMigrationIdle{}; }

  // Where a UUID's record may lie: its layout path at the current depth
  // while idle; during a migration the path at the target depth, then the
  // one at the current depth. A text that is no UUID is refused with
  // "shard_migration: layout_path failed for UUID {text}: {layout error}".
  Result<std::vector<std::string>> resolve_layout_paths(
      std::string_view uuid) const;

  bool operator==(const ShardMigrationManifest&) const = default;

 private:
  ShardDepth current_depth_;
  ShardMigrationState state_;
};

}  // namespace tavrin::store_services

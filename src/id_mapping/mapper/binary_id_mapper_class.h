// The native side of the JavaScript class NativeBinaryIdMapper: its options,
// its two factories and one method per JavaScript member, each returning the
// member's value or its exact error text, so that the binding only converts
// arguments and results. Members whose JavaScript form carries entity ints as
// numbers refuse in id space U64 and name their BigInt twin.
//
// Ownership: holds one shared reference to a BinaryIdMapper, which pins,
// iterators, maintenance passes in flight and a metadata index may share;
// the mapper closes when the last holder lets go.
//
// Thread safety: the mapper is thread-safe and the batch counters are
// atomics, so any method may run while a maintenance pass runs elsewhere.
//
// Errors are Status values whose message is the whole text JavaScript sees:
// invalid_argument for bad input (a negative BigInt, a UUID of the wrong
// length, an unknown mode, a refused batch page), failed_precondition for
// id-space refusals, io_error for failures of the mapper.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_space.h"
#include "common/big_int.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {

// A BigInt argument as the binding reads it (common/big_int.h): its sign and
// its lowest 64-bit word (higher words are dropped, so 2^64 + 5 reads as 5).
using BigIntArg = BigIntWord;

// The options of create() and openExisting() as read; absent fields are
// nullopt.
struct BinaryIdMapperConfig {
  std::string uuid_to_int_path;
  std::string int_to_uuid_path;
  std::optional<BigIntArg> int_to_uuid_size;
  std::optional<BigIntArg> uuid_to_int_size;
  std::optional<uint32_t> bucket_capacity;
  std::optional<uint32_t> max_global_depth;
  std::optional<std::string> id_space;
};

// The open parameters of `config`: sizes 8 MiB, bucket capacity 16, depth 12
// and id space U64 where absent; value size by the id space. Errors, in
// this order: "BigInt must be non-negative" (intToUuidSize, then
// uuidToIntSize); "idSpace must be \"u32\" or \"u64\", got <lowered text,
// debug-quoted>". The geometry limits are the store's (checked at open).
Result<BinaryIdMapperParams> binary_id_mapper_params(
    const BinaryIdMapperConfig& config);

inline constexpr std::string_view kBinaryIdMapperConstructorRefusal =
    "Use NativeBinaryIdMapper.create() or NativeBinaryIdMapper.open() to "
    "construct";
inline constexpr std::string_view kNegativeBigInt =
    "BigInt must be non-negative";
// getAllIntIds refuses above this many live mappings.
inline constexpr uint64_t kAllIntIdsSoftCap = 100000000;

// "<method>: this korvel is IdSpace::U64 (entity ints may exceed 2^53) — use
// <big_twin> instead, which returns / accepts a BigInt".
std::string korvel_number_form_refusal(std::string_view method,
                                       std::string_view big_twin);

// The pieces of diagnostics(): the counts as numbers only in U32 (0 in
// U64), and as exact 64-bit values in both.
struct BinaryIdMapperDiagnosticsRow {
  uint32_t uuid_size = kUuidKeySize;
  uint32_t int_size = 0;
  uint32_t int_to_uuid_entry_size = kIntToUuidEntrySize;
  uint32_t assign_shards = kAssignShards;
  uint32_t size = 0;
  uint32_t next_int = 0;
  uint64_t size_big = 0;
  uint64_t next_int_big = 0;
  const char* id_space = "u64";
};

class BinaryIdMapperClass {
 public:
  // BinaryIdMapper::open_or_create; errors "create failed: <mapper error>".
  static Result<std::unique_ptr<BinaryIdMapperClass>> create(
      durable::FileSystem& fs, BinaryIdMapperParams params);
  // BinaryIdMapper::open_existing; errors "open failed: <mapper error>".
  static Result<std::unique_ptr<BinaryIdMapperClass>> open_existing(
      durable::FileSystem& fs, BinaryIdMapperParams params);

  explicit BinaryIdMapperClass(std::shared_ptr<BinaryIdMapper> mapper)
      : mapper_(std::move(mapper)) {}
  BinaryIdMapperClass(const BinaryIdMapperClass&) = delete;
  BinaryIdMapperClass& operator=(const BinaryIdMapperClass&) = delete;

  // The shared mapper; copy it to share it (maintenance passes, iterators,
  // an index).
  const std::shared_ptr<BinaryIdMapper>& mapper() const { return mapper_; }

  // ---- Options, paths, durability.

  // "u32" or "u64".
  const char* id_space() const;
  const std::string& uuid_to_int_path() const {
    return mapper_->uuid_to_int_path();
  }
  const std::string& int_to_uuid_path() const {
    return mapper_->int_to_uuid_path();
  }
  // Syncs what deferred appends left pending. "flush failed: <system text>";
  // the failing store keeps its pending range.
  Status flush();
  // "deferred" or "at-ack" (case-sensitive), else "setLogDurability:
  // unknown mode <debug-quoted text> — the two-mode law knows 'deferred' and
  // 'at-ack' only". A failed switch: "setLogDurability failed: <mapper
  // error>".
  Status set_log_durability(std::string_view mode);

  // ---- Lookups, minting, removal. UUIDs are 16 raw bytes; another length
  // fails "uuid must be exactly 16 bytes, got <n>" after the id-space
  // refusal and before the mapper is asked. Mapper failures carry the
  // member's prefix ("get_int failed: " ...).

  Result<std::optional<uint32_t>> get_int(std::span<const uint8_t> uuid) const;
  Result<std::optional<uint64_t>> get_int_big(
      std::span<const uint8_t> uuid) const;
  Result<uint32_t> get_or_assign(std::span<const uint8_t> uuid);
  Result<uint64_t> get_or_assign_big(std::span<const uint8_t> uuid);
  Result<bool> remove(std::span<const uint8_t> uuid);
  Result<std::optional<UuidBytes>> get_uuid(uint32_t entity_int) const;
  Result<std::optional<UuidBytes>> get_uuid_big(BigIntArg entity_int) const;
  Result<uint32_t> size() const;
  uint64_t size_big() const { return mapper_->len(); }
  Result<uint32_t> next_int() const;
  uint64_t next_int_big() const { return mapper_->next_int(); }
  // Every live int, ascending; refused in U64 and above kAllIntIdsSoftCap.
  Result<std::vector<uint32_t>> get_all_int_ids() const;
  // One answer per int, in order; a negative one fails the whole call.
  Result<std::vector<std::optional<UuidBytes>>> ints_to_uuids_big(
      std::span<const BigIntArg> ints) const;

  // One page of UUID texts resolved (and with `mint`, minted) in order. The
  // page is parsed whole first: an invalid text refuses it with nothing
  // applied and counts one refused page. A mapper failure at index i fails
  // the call (with `mint`, the indices before i keep their new ints) and
  // leaves the counters as they were. A served page counts one page and its
  // length in rows.
  Result<MapperGetIntBatchResult> mapper_get_int_batch(
      std::span<const std::string> uuids, bool mint);
  const BatchCounters& mapper_batch_counters() const { return counters_; }

  // ---- Generations and pins.

  uint64_t current_generation() const { return mapper_->current_generation(); }
  std::optional<uint64_t> min_pinned_generation() const {
    return mapper_->min_pinned_generation();
  }
  // Pins `generation` on both stores: "BigInt must be non-negative", or
  // "pin(<g>) failed: <mapper error>" with nothing left pinned.
  Result<std::unique_ptr<MapperPin>> pin(BigIntArg generation);
  // As-of lookups. Checks, in order: id space (number forms), UUID length,
  // the signs (int before generation); "get_int_at_generation failed: " /
  // "get_int_at_generation_big failed: " for a store failure.
  Result<std::optional<uint32_t>> get_int_at_generation(
      std::span<const uint8_t> uuid, BigIntArg generation) const;
  Result<std::optional<uint64_t>> get_int_at_generation_big(
      std::span<const uint8_t> uuid, BigIntArg generation) const;
  Result<std::optional<UuidBytes>> get_uuid_at_generation(
      uint32_t entity_int, BigIntArg generation) const;
  Result<std::optional<UuidBytes>> get_uuid_at_generation_big(
      BigIntArg entity_int, BigIntArg generation) const;

  // ---- Housekeeping (maintain() runs on the mapper, off this thread).

  std::vector<MaintenanceStatus> maintenance_status() const {
    return mapper_->maintenance_status();
  }
  std::vector<ArenaTrimReport> trim_arenas() { return mapper_->trim_arenas(); }
  BinaryIdMapperDiagnosticsRow diagnostics() const;

 private:
  bool u64() const { return mapper_->id_space() == IdSpace::kU64; }
  // failed_precondition in U64 naming `method` and `big_twin`.
  Status refuse_if_u64(std::string_view method,
                       std::string_view big_twin) const;

  std::shared_ptr<BinaryIdMapper> mapper_;
  BatchCounters counters_;
};

// The budget of one maintain() call: `budget_ms` milliseconds.
inline std::chrono::nanoseconds maintenance_budget(uint32_t budget_ms) {
  return std::chrono::milliseconds(budget_ms);
}

}  // namespace tavrin::id_mapping

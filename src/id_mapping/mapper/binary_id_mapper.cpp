// The mapper's opening (without verification), lookups, live-int scans,
// durability controls, generations, pins and facts.
#include "id_mapping/mapper/binary_id_mapper.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "common/log.h"
#include "durable/shadow_store/store_files.h"
#include "durable/shadow_store/store_head.h"

namespace tavrin::id_mapping {

namespace {

// Whether `dir` holds a store's head (a failed query counts as no).
bool store_exists(durable::FileSystem& fs, const std::string& dir) {
  // A wrong no only costs the parallel open: open_unshared then opens the store after uuid_to_int
  // instead of beside it.
  auto head = fs.stat(durable::path_join(
      dir, std::string(durable::shadow_store::kHeadFileName)));
  return head && head->exists;
}

}  // namespace

// Derives value_size from the id space so that the two agree; get_int relies on that when it
// decodes stored values by width.
BinaryIdMapperParams BinaryIdMapperParams::for_paths(
    std::string uuid_to_int_path, std::string int_to_uuid_path, IdSpace space) {
  BinaryIdMapperParams p;
  p.uuid_to_int_path = std::move(uuid_to_int_path);
  p.int_to_uuid_path = std::move(int_to_uuid_path);
  p.value_size = int_value_size(space);
  p.id_space = space;
  return p;
}

// Each byte is mixed in by xor and a multiplication that wraps modulo 2^64. The top byte is taken
// because a product carries low bits upward, so the last byte still affects it. The result lies in
// 0 to 255, and a table indexed by it needs 256 entries.
size_t assign_shard_of(std::span<const uint8_t, 16> uuid) {
  uint64_t h = 256;
  for (uint8_t b : uuid) h = (h ^ b) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 56);
}

BinaryIdMapper::BinaryIdMapper(BinaryIdMapperParams params,
                               std::unique_ptr<ShadowPageMmapKv> uuid_to_int,
                               std::unique_ptr<ShadowPageI2uStore> int_to_uuid)
    : params_(std::move(params)),
      uuid_to_int_(std::move(uuid_to_int)),
      int_to_uuid_(std::move(int_to_uuid)),
      shards_(std::make_unique<AssignShard[]>(kAssignShards)),
      syncer_(std::make_unique<SideThread>()),
      commits_(std::make_unique<CommitQueue>()) {}

BinaryIdMapper::~BinaryIdMapper() = default;

// The values are positional, so their order must match the field order of MmapKvGeometry.
MmapKvGeometry BinaryIdMapper::uuid_to_int_geometry(
    const BinaryIdMapperParams& params) {
  return MmapKvGeometry{params.uuid_to_int_size, params.key_size,
                        params.value_size, params.bucket_capacity,
                        params.max_global_depth};
}

// Either both stores open and the mapper takes them over, or an error is returned and whichever
// store did open is closed as the locals go away. When both fail, the uuid_to_int error is the one
// reported.
MapperResult<std::shared_ptr<BinaryIdMapper>> BinaryIdMapper::open_unshared(
    durable::FileSystem& fs, BinaryIdMapperParams params) {
  const MmapKvGeometry geometry = uuid_to_int_geometry(params);
  // Reads params by reference, possibly on the other thread, so params may be moved from only
  // after the join and the last call of this lambda.
  auto open_int_to_uuid = [&] {
    return ShadowPageI2uStore::open_or_create(
        fs, params.int_to_uuid_path, params.int_to_uuid_size, params.id_space);
  };
  using IntToUuidOpened = decltype(open_int_to_uuid());
  // An int_to_uuid store that exists already opens beside the uuid_to_int
  // one (each replays its own delta log); its lines are written after the
  // uuid_to_int store's, as in sequence. A missing one is created only
  // once the uuid_to_int store has opened, so that a refused uuid_to_int
  // store leaves no new store behind.
  std::optional<IntToUuidOpened> int_to_uuid;
  HeldLogLines int_to_uuid_lines;
  std::thread beside;
  if (store_exists(fs, params.int_to_uuid_path)) {
    beside = std::thread([&] {
      int_to_uuid_lines.hold();
      int_to_uuid.emplace(open_int_to_uuid());
      int_to_uuid_lines.stop();
    });
  }
  auto uuid_to_int =
      ShadowPageMmapKv::open_or_create(fs, params.uuid_to_int_path, geometry);
  // The join must come before every return, since destroying a joinable std::thread ends the
  // process. It also makes int_to_uuid, filled by that thread, readable here.
  if (beside.joinable()) beside.join();
  int_to_uuid_lines.write();
  if (!uuid_to_int)
    return BinaryIdMapperError::shadow_page_kv(std::move(uuid_to_int).error());
  // Still empty means that no head was seen and no thread was started.
  if (!int_to_uuid) int_to_uuid.emplace(open_int_to_uuid());
  if (!*int_to_uuid)
    return BinaryIdMapperError::from_int_to_uuid(int_to_uuid->error());
  return std::shared_ptr<BinaryIdMapper>(new BinaryIdMapper(
      std::move(params), std::move(*uuid_to_int), std::move(**int_to_uuid)));
}

// ---- Lookups

MapperResult<std::optional<uint64_t>> BinaryIdMapper::get_int(
    std::span<const uint8_t> uuid) const {
  // A key of the wrong length is answered as not mapped, not as an error, and the store is not
  // asked.
  if (uuid.size() != kUuidKeySize) return std::optional<uint64_t>();
  // The buffer has a fixed size, but the span is cut to the store's own value size, which must not
  // exceed it. The bytes are decoded only after the store reports a hit.
  uint8_t buffer[kDeltaValueBytes];
  const std::span<uint8_t> value(buffer, uuid_to_int_->value_size());
  auto found = uuid_to_int_->get(uuid, value);
  if (!found)
    return BinaryIdMapperError::shadow_page_kv(std::move(found).error());
  if (!*found) return std::optional<uint64_t>();
  return std::optional<uint64_t>(decode_int_value(wide(), value));
}

std::optional<UuidBytes> BinaryIdMapper::get_uuid(uint64_t entity_int) const {
  return int_to_uuid_->get(entity_int);
}

MapperResult<std::optional<uint64_t>> BinaryIdMapper::get_int_at_generation(
    std::span<const uint8_t> uuid, uint64_t generation) const {
  // No length check here, unlike get_int: the key reaches the store as given.
  auto found = uuid_to_int_->get_at_generation(uuid, generation);
  if (!found)
    return BinaryIdMapperError::shadow_page_kv(std::move(found).error());
  if (!found->has_value()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(decode_int_value(wide(), **found));
}

std::optional<UuidBytes> BinaryIdMapper::get_uuid_at_generation(
    uint64_t entity_int, uint64_t generation) const {
  return int_to_uuid_->get_at_generation(entity_int, generation);
}

// Covers begin up to but not including end and appends in ascending order without clearing out.
// With 4 removed, a scan from 3 to 6 adds 3 and 5 if both are live. Each get takes the store's
// read lock anew, so writes made during the scan may show in part of the result.
void BinaryIdMapper::scan_live_ints(uint64_t begin, uint64_t end,
                                    std::vector<uint64_t>& out) const {
  for (uint64_t i = begin; i < end; ++i)
    if (int_to_uuid_->get(i)) out.push_back(i);
}

// ---- Durability

MapperStatus BinaryIdMapper::set_log_durability(durable::LogDurability mode) {
  // The stores are switched one after the other. If int_to_uuid fails, uuid_to_int stays in the
  // new mode.
  if (auto s = uuid_to_int_->set_durability(mode); !s)
    return BinaryIdMapperError::shadow_page_kv(std::move(s).error());
  if (auto s = int_to_uuid_->set_durability(mode); !s)
    return BinaryIdMapperError::from_int_to_uuid(s.error());
  return std::monostate{};
}

// Returns the sum of what the two stores' flush_pending calls report, or the first error with
// uuid_to_int checked first.
Result<uint32_t, durable::RotatingLogError> BinaryIdMapper::flush() {
  if (uuid_to_int_->flush_owed() && int_to_uuid_->flush_owed()) {
    // Both logs owe a sync: the two in flight together, as a batch's are.
    // The open's pair repair covers a crash that keeps only one of them.
    std::optional<Result<uint32_t, durable::RotatingLogError>> first, second;
    // Both lambdas write to locals of this block, so both must have finished when run_beside
    // returns. A failure of one does not keep the other from running, unlike in the sequential
    // path below.
    syncer_->run_beside(
        [&] { first.emplace(uuid_to_int_->flush_pending()); },
        [&] { second.emplace(int_to_uuid_->flush_pending()); });
    if (!*first) return std::move(*first);
    if (!*second) return std::move(*second);
    return **first + **second;
  }
  // At most one log was seen to owe a sync, so running them side by side would gain nothing. Both
  // are still called, but an error from the first returns before the second is tried.
  auto first = uuid_to_int_->flush_pending();
  if (!first) return first;
  auto second = int_to_uuid_->flush_pending();
  if (!second) return second;
  return *first + *second;
}

// ---- Generations and pins

uint64_t BinaryIdMapper::current_generation() const {
  // Each store counts its own generations, so they can differ: 3 and 5 give 5.
  return std::max(uuid_to_int_->current_generation(),
                  int_to_uuid_->current_generation());
}

std::optional<uint64_t> BinaryIdMapper::min_pinned_generation() const {
  const auto a = uuid_to_int_->pin_tracker()->min_pinned();
  const auto b = int_to_uuid_->pin_tracker()->min_pinned();
  // The oldest pin in either store wins: 4 and 7 give 4. With a pin in just one store that one is
  // returned, and with none the result is empty.
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Pins the same generation number in both stores, so that lookups in either direction can be made
// at it. The pin is all or nothing, and on success the MapperPin takes over both guards.
MapperResult<MapperPin> BinaryIdMapper::pin(uint64_t generation) {
  auto first = uuid_to_int_->pin(generation);
  if (!first)
    return BinaryIdMapperError::inconsistency_at_open("pin uuid_to_int: " +
                                                      first.error().message());
  auto second = int_to_uuid_->pin(generation);
  if (!second)  // the uuid_to_int guard ends with `first`
    return BinaryIdMapperError::inconsistency_at_open("pin int_to_uuid: " +
                                                      second.error().message());
  return MapperPin(std::move(*first), std::move(*second), generation);
}

// ---- Facts

BinaryIdMapperDiagnostics BinaryIdMapper::diagnostics() const {
  // The facts are read one by one with no lock held across them, so under concurrent writes size
  // and next_int may belong to different moments.
  BinaryIdMapperDiagnostics d;
  d.int_size = int_value_size(id_space());
  d.size = len();
  d.next_int = next_int();
  d.id_space = id_space();
  return d;
}

}  // namespace tavrin::id_mapping

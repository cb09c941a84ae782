// Minting and retiring pairs under the UUID's assign shard, and the write
// brake in front of minting.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/coding.h"
#include "common/mutex.h"
#include "durable/shadow_store/debt_status.h"
#include "durable/shadow_store/store_files.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {
namespace {

struct UuidBytesHash {
  size_t operator()(const UuidBytes& u) const {
    uint64_t a, b;
    std::memcpy(&a, u.data(), 8);
    std::memcpy(&b, u.data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) *
                               0xBF58476D1CE4E5B9ull);
  }
};

}  // namespace

MapperStatus BinaryIdMapper::check_write_brake() const {
  // Both tests read atomics only; the rows are built only when a brake
  // may be engaged.
  const std::pair<const MaintenanceDebt*, std::string_view> stores[] = {
      {&uuid_to_int_->debt(), kUuidToIntLabel},
      {&int_to_uuid_->debt(), kIntToUuidLabel}};
  for (const auto& [debt, label] : stores) {
    if (!write_brake_possible(*debt)) continue;
    if (auto text = write_brake_text(debt_status(*debt, label)))
      return BinaryIdMapperError::write_brake(std::move(*text));
  }
  return std::monostate{};
}

MapperStatus BinaryIdMapper::put_uuid_to_int(std::span<const uint8_t, 16> uuid,
                                             uint64_t entity_int) {
  uint8_t value[8];
  store_u64(value, entity_int);
  auto put = uuid_to_int_->put(
      uuid, std::span<const uint8_t>(value, int_value_size(id_space())));
  if (!put) return BinaryIdMapperError::shadow_page_kv(std::move(put).error());
  return std::monostate{};
}

BinaryIdMapper::TornMint* BinaryIdMapper::find_torn(
    AssignShard& shard, std::span<const uint8_t, 16> uuid) {
  for (TornMint& mint : shard.torn)
    if (std::equal(uuid.begin(), uuid.end(), mint.uuid.begin())) return &mint;
  return nullptr;
}

void BinaryIdMapper::forget_torn(AssignShard& shard, const TornMint* mint) {
  shard.torn.erase(shard.torn.begin() + (mint - shard.torn.data()));
}

MapperResult<uint64_t> BinaryIdMapper::get_or_assign(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != kUuidKeySize)
    return BinaryIdMapperError::uuid_length(bytes.size());
  const auto uuid = bytes.first<16>();
  if (auto brake = check_write_brake(); !brake) return std::move(brake).error();

  AssignShard& shard = shard_of(uuid);
  MutexLock lock(&shard.mu);
  auto existing = get_int(uuid);
  if (!existing) return std::move(existing).error();
  if (*existing) return **existing;

  // A mint of this UUID that left only its int_to_uuid half: finish it with
  // the same int, so that the UUID never holds two.
  if (TornMint* torn = find_torn(shard, uuid)) {
    const uint64_t entity_int = torn->entity_int;
    if (auto s = put_uuid_to_int(uuid, entity_int); !s)
      return std::move(s).error();
    forget_torn(shard, torn);
    return entity_int;
  }

  auto minted = int_to_uuid_->allocate_int();
  if (!minted) return BinaryIdMapperError(std::move(minted).error());
  UuidBytes copy;
  std::copy(uuid.begin(), uuid.end(), copy.begin());
  PendingMint mint;
  mint.uuid = copy;
  mint.entity_int = *minted;
  commit_mint(mint);
  if (mint.torn) shard.torn.push_back(TornMint{copy, *minted});
  if (mint.error) return std::move(*mint.error);  // the int stays consumed
  return *minted;
}

BinaryIdMapper::AssignedPage BinaryIdMapper::get_or_assign_page(
    std::span<const UuidBytes> uuids) {
  const size_t n = uuids.size();
  AssignedPage page;
  page.ints.assign(n, 0);
  page.known.assign(n, 0);

  // The page's shards, locked in ascending order (a single get_or_assign
  // holds one, so no order of two callers can deadlock).
  std::vector<uint16_t> shard_ids(n);
  for (size_t i = 0; i < n; ++i)
    shard_ids[i] = static_cast<uint16_t>(assign_shard_of(uuids[i]));
  std::vector<uint16_t> order = shard_ids;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  // As many as the page touches: unique_locks, which the analysis does not
  // follow (the shards' fields are not marked for it).
  std::vector<std::unique_lock<Mutex>> held;
  held.reserve(order.size());
  for (uint16_t id : order) held.emplace_back(shards_[id].mu);

  // Rows up to the first failure: known, completed from a torn mint, seen
  // earlier in the page, or new (a pending mint).
  std::vector<PendingMint> mints;
  std::vector<size_t> mint_of(n, SIZE_MAX);  // row -> its pending mint
  std::unordered_map<UuidBytes, size_t, UuidBytesHash> first_row;
  size_t stop = n;
  std::optional<BinaryIdMapperError> stop_error;
  bool stop_in_lookup = false;
  // The lookups are misses in memory far larger than the caches: their
  // lines are asked for in blocks ahead of the rows (the delta's slots and
  // the base's directory entries two blocks ahead, the base's buckets, which
  // those entries name, one block ahead), so that they arrive side by side.
  constexpr size_t kAhead = 32;
  auto block = [&](size_t first) {
    const size_t from = std::min(first, n);
    return uuids.subspan(from, std::min(kAhead, n - from));
  };
  uuid_to_int_->prefetch(block(0));
  uuid_to_int_->prefetch(block(kAhead));
  uuid_to_int_->prefetch_base_buckets(block(0));
  for (size_t i = 0; i < n && stop == n; ++i) {
    if (i % kAhead == 0) {
      uuid_to_int_->prefetch(block(i + 2 * kAhead));
      uuid_to_int_->prefetch_base_buckets(block(i + kAhead));
    }
    const std::span<const uint8_t, 16> uuid(uuids[i]);
    auto existing = get_int(uuid);
    if (!existing) {
      stop = i;
      stop_error = std::move(existing).error();
      stop_in_lookup = true;
      break;
    }
    if (auto brake = check_write_brake(); !brake) {
      stop = i;
      stop_error = std::move(brake).error();
      break;
    }
    if (*existing) {
      page.ints[i] = **existing;
      page.known[i] = 1;
      continue;
    }
    if (auto seen = first_row.find(uuids[i]); seen != first_row.end()) {
      mint_of[i] = mint_of[seen->second];
      page.ints[i] = page.ints[seen->second];
      page.known[i] = 1;
      continue;
    }
    AssignShard& shard = shards_[shard_ids[i]];
    if (TornMint* torn = find_torn(shard, uuid)) {
      const uint64_t entity_int = torn->entity_int;
      if (auto s = put_uuid_to_int(uuid, entity_int); !s) {
        stop = i;
        stop_error = std::move(s).error();
        break;
      }
      forget_torn(shard, torn);
      page.ints[i] = entity_int;
      continue;
    }
    auto minted = int_to_uuid_->allocate_int();
    if (!minted) {
      stop = i;
      stop_error = BinaryIdMapperError(std::move(minted).error());
      break;
    }
    PendingMint& mint = mints.emplace_back();
    mint.uuid = uuids[i];
    mint.entity_int = *minted;
    mint_of[i] = mints.size() - 1;
    first_row.emplace(uuids[i], i);
    page.ints[i] = *minted;
  }

  if (!mints.empty()) {
    std::vector<PendingMint*> queued;
    queued.reserve(mints.size());
    for (PendingMint& m : mints) queued.push_back(&m);
    commit_mints(queued);
    for (size_t i = 0; i < stop; ++i) {
      if (mint_of[i] == SIZE_MAX) continue;
      PendingMint& m = mints[mint_of[i]];
      if (m.torn) {
        shards_[shard_ids[i]].torn.push_back(TornMint{m.uuid, m.entity_int});
        m.torn = false;  // remembered once
      }
      if (m.error && !page.error) {
        page.done = i;
        page.error = std::move(*m.error);
      }
    }
    if (page.error) return page;
  }
  page.done = stop;
  page.error = std::move(stop_error);
  page.lookup_failed = stop_in_lookup;
  return page;
}

void BinaryIdMapper::commit_mints(std::span<PendingMint* const> mints) {
  if (mints.empty()) return;
  CommitQueue& q = *commits_;
  MutexLock lock(&q.mu);
  q.queued.insert(q.queued.end(), mints.begin(), mints.end());
  // Queued together, they are written in one group: the last done is all.
  PendingMint& last = *mints.back();
  while (!last.done) {
    if (q.writing) {
      q.cv.wait();
      continue;
    }
    // This caller writes every queued pair, its own among them.
    q.writing = true;
    std::vector<PendingMint*> group;
    group.swap(q.queued);
    lock.unlock();
    write_pairs(group);
    lock.lock();
    for (PendingMint* m : group) m->done = true;
    q.writing = false;
    q.cv.signal_all();
  }
}

void BinaryIdMapper::write_pairs(std::span<PendingMint* const> group) {
  // The int_to_uuid records, each failing alone when its append fails.
  std::optional<ShadowPageI2uStore::StagedPut> i2u;
  std::vector<PendingMint*> in_i2u;
  for (PendingMint* m : group) {
    I2uWriteStatus staged = std::monostate{};
    if (!i2u) {
      auto first = int_to_uuid_->stage_put(m->entity_int, m->uuid);
      if (first) {
        i2u.emplace(std::move(*first));
      } else {
        staged = std::move(first).error();
      }
    } else {
      staged = int_to_uuid_->stage_more(*i2u, m->entity_int, m->uuid);
    }
    if (staged) {
      in_i2u.push_back(m);
    } else {
      m->error = std::move(staged).error();
    }
  }
  if (in_i2u.empty()) return;

  // Their uuid_to_int halves; one whose append fails keeps the int_to_uuid
  // half alone (a torn mint, once that half is durable).
  const size_t width = int_value_size(id_space());
  std::optional<ShadowPageMmapKv::StagedPut> u2i;
  std::vector<PendingMint*> in_u2i;
  std::vector<PendingMint*> u2i_refused;
  for (PendingMint* m : in_i2u) {
    uint8_t value[8];
    store_u64(value, m->entity_int);
    const std::span<const uint8_t, 16> key(m->uuid);
    const std::span<const uint8_t> bytes(value, width);
    ShadowKvStatus staged = std::monostate{};
    if (!u2i) {
      auto first = uuid_to_int_->stage_put(key, bytes);
      if (first) {
        u2i.emplace(std::move(*first));
      } else {
        staged = std::move(first).error();
      }
    } else {
      staged = uuid_to_int_->stage_more(*u2i, key, bytes);
    }
    if (staged) {
      in_u2i.push_back(m);
    } else {
      m->error =
          BinaryIdMapperError::shadow_page_kv(std::move(staged).error());
      u2i_refused.push_back(m);
    }
  }

  // The two logs' syncs in flight together (at-ack); neither half is
  // applied before both are durable. The open's pair repair covers a crash
  // that keeps only one of them.
  I2uWriteStatus i2u_synced = std::monostate{};
  ShadowKvStatus u2i_synced = std::monostate{};
  const std::function<void()> sync_u2i = [&] {
    if (u2i) u2i_synced = uuid_to_int_->sync_staged(*u2i);
  };
  const std::function<void()> sync_i2u = [&] {
    i2u_synced = int_to_uuid_->sync_staged(*i2u);
  };
  if (i2u->syncs() && u2i && u2i->syncs()) {
    syncer_->run_beside(sync_u2i, sync_i2u);
  } else {
    sync_i2u();
    sync_u2i();
  }

  if (i2u_synced) {
    int_to_uuid_->apply_staged(std::move(*i2u));
    for (PendingMint* m : u2i_refused) m->torn = true;
    if (!u2i) return;
    if (u2i_synced) {
      uuid_to_int_->apply_staged(std::move(*u2i));
      return;
    }
    for (PendingMint* m : in_u2i) {
      m->torn = true;
      m->error = BinaryIdMapperError::shadow_page_kv(u2i_synced.error());
    }
    return;
  }
  for (PendingMint* m : in_i2u) m->error = i2u_synced.error();
  if (u2i && u2i_synced) {
    // Only the uuid_to_int halves reached the disk: applied, so that
    // memory agrees with the log, then retired, so that the failed mints
    // leave no mapping. Should a retirement fail too, its pair stays
    // half-written as after a power cut, and the next open completes it.
    uuid_to_int_->apply_staged(std::move(*u2i));
    for (PendingMint* m : in_u2i)
      (void)uuid_to_int_->remove(std::span<const uint8_t, 16>(m->uuid));
  }
}

MapperResult<bool> BinaryIdMapper::remove(std::span<const uint8_t> bytes) {
  if (bytes.size() != kUuidKeySize)
    return BinaryIdMapperError::uuid_length(bytes.size());
  const auto uuid = bytes.first<16>();
  AssignShard& shard = shard_of(uuid);
  MutexLock lock(&shard.mu);
  auto existing = get_int(uuid);
  if (!existing) return std::move(existing).error();
  if (!*existing) return false;
  if (auto s = int_to_uuid_->remove(**existing); !s)
    return BinaryIdMapperError(std::move(s).error());
  if (auto s = uuid_to_int_->remove(uuid); !s)
    return BinaryIdMapperError::shadow_page_kv(std::move(s).error());
  return true;
}

}  // namespace tavrin::id_mapping

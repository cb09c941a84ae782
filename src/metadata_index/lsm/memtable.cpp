#include "metadata_index/lsm/memtable.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/fatal.h"
#include "common/fnv1a.h"
#include "common/saturating.h"
#include "durable/log_trim.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "durable/log_archive.h"
#include "metadata_index/lsm/manifest.h"
#include "metadata_index/lsm/table_format.h"

namespace tavrin::metadata_index::lsm {
namespace {

constexpr char kBroken[] =
    "persistence guarantee broken — terminate to avoid silent corruption. "
    "Error: ";

[[noreturn]] void log_failure(const std::string& what,
                              const durable::RotatingLogError& error) {
  fatal("memtable_log: " + what + "; " + kBroken + error.message());
}

uint64_t width_of(IdSpace space) { return space == IdSpace::kU64 ? 8 : 4; }

}  // namespace

size_t memtable_shard_of(std::string_view field) {
  return static_cast<size_t>(fnv1a_64(field) & (kMemtableShards - 1));
}

std::string memtable_shard_log_name(size_t shard) {
  char name[32];
  std::snprintf(name, sizeof name, "memtable-shard-%02zu.log", shard);
  return name;
}

uint64_t list_overhead_bytes(IdSpace space) {
  // The list object, the roaring bitmap with its container arrays and its
  // first container, each allocation with the allocator's header; a U64
  // list also keeps a bucket node.
  constexpr uint64_t kRoaring = 224;
  return sizeof(PostingList) + kRoaring + (space == IdSpace::kU64 ? 96 : 0);
}

size_t entry_list_count(const LsmEntry& entry) {
  return (entry.additions.list() != nullptr) +
         (entry.deletions.list() != nullptr);
}

uint64_t memtable_entry_bytes(const LsmEntry& entry, IdSpace space) {
  const uint64_t ints =
      saturating_add(entry.additions.len(), entry.deletions.len());
  return saturating_add(32, saturating_mul(width_of(space), ints));
}

std::string replay_stats_json(const ReplayStats& stats) {
  // Members in ascending byte order of their names.
  std::string out =
      "{\"activeRecords\":" + std::to_string(stats.active_records) +
      ",\"anomalousShards\":[";
  for (size_t i = 0; i < stats.anomalous_shards.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(&out, stats.anomalous_shards[i]);
  }
  out += "],\"archiveRecovered\":" + std::to_string(stats.archive_recovered) +
         ",\"archivesUnreadable\":" +
         std::to_string(stats.archives_unreadable) +
         ",\"liveLogsRecreated\":" +
         std::to_string(stats.live_logs_recreated) +
         ",\"tornTailBytes\":" + std::to_string(stats.torn_tail_bytes) + "}";
  return out;
}

bool is_typed_key(std::string_view field, std::string_view value) {
  return (!field.empty() && field[0] == '\x1F') ||
         (!value.empty() && value[0] == '\x0B');
}

Result<uint64_t> take_epoch(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current == UINT64_MAX)
      return Status::failed_precondition(
          "LsmEngine: the epoch counter is exhausted (18446744073709551615); "
          "no further write can be ordered");
  } while (!counter.compare_exchange_weak(current, current + 1,
                                          std::memory_order_relaxed));
  return current;
}

Status check_posting(std::string_view field, std::string_view value,
                     uint64_t id, IdSpace space) {
  if (space == IdSpace::kU32 && id > UINT32_MAX)
    return Status::invalid_argument(
        "LsmEngine: " + PostingListError::overflow_u32(id).message());
  const std::pair<const char*, std::string_view> parts[] = {{"field", field},
                                                            {"value", value}};
  for (const auto& [name, text] : parts) {
    if (text.size() > kMaxKeyPartBytes)
      return Status::invalid_argument(
          std::string("LsmEngine: ") + name + " of " +
          std::to_string(text.size()) +
          " bytes is longer than a table key part holds (65535 bytes)");
    if (!is_valid_utf8(text))
      return Status::invalid_argument(std::string("LsmEngine: ") + name +
                                      " is not UTF-8: " + utf8_error_text(text));
  }
  return Status::ok();
}

Memtable::Memtable(IdSpace space) : space_(space) {
  for (Shard& shard : shards_) shard.map = std::make_shared<ShardMap>(space);
}

Memtable::Memtable(IdSpace space, durable::FileSystem* fs, std::string dir)
    : Memtable(space) {
  fs_ = fs;
  dir_ = std::move(dir);
}

ShardMap& Memtable::writable_map(Shard& shard) {
  // References are taken only under this shard's lock (held here), so a
  // count of 1 besides `held` means nobody else holds the map. Taking
  // `held` is an acquire on the count, so the reads of a holder that has
  // just let go (a release) happen before the writes that follow.
  const std::shared_ptr<ShardMap> held = shard.map;
  if (held.use_count() > 2)
    shard.map = std::make_shared<ShardMap>(held->share());
  return *shard.map;
}

void Memtable::ensure_log(Shard& shard, size_t index) {
  if (shard.log || !dir_) return;
  auto opened = durable::RotatingLog::open_memtable_log(
      *fs_, durable::path_join(*dir_, memtable_shard_log_name(index)),
      space_ == IdSpace::kU64, std::nullopt);
  if (!opened)
    log_failure("lazy open of shard " + std::to_string(index) + " failed",
                opened.error());
  shard.log.emplace(std::move(opened->log));
  // A fresh log has deferred sync off and mode at-ack; neither setting can
  // sync anything yet, so neither fails.
  if (deferred_sync_.load()) (void)shard.log->set_deferred_sync(true);
  if (durability_.load() == durable::LogDurability::kDeferred)
    (void)shard.log->set_durability(durable::LogDurability::kDeferred);
}

void Memtable::set_shard_bytes(Shard& shard, size_t index, uint64_t bytes) {
  shard.bytes = bytes;
  shard_bytes_[index].value.store(bytes, std::memory_order_relaxed);
  shard_held_[index].value.store(
      saturating_add(bytes, shard.map->overhead_bytes()),
      std::memory_order_relaxed);
}

void Memtable::add_shard_bytes(Shard& shard, size_t index, uint64_t before,
                               uint64_t after) {
  uint64_t bytes = shard.bytes;
  if (after >= before)
    bytes = saturating_add(bytes, after - before);
  else
    bytes -= std::min(bytes, before - after);
  set_shard_bytes(shard, index, bytes);
}

void Memtable::apply(Shard& shard, size_t index, PostingOp op,
                     std::string_view field, std::string_view value,
                     uint64_t id, uint64_t epoch) {
  apply_to(shard, index, writable_map(shard), op, field, value, id, epoch);
}

void Memtable::apply_to(Shard& shard, size_t index, ShardMap& map,
                        PostingOp op, std::string_view field,
                        std::string_view value, uint64_t id, uint64_t epoch) {
  if (!untyped_.load(std::memory_order_relaxed) && !is_typed_key(field, value))
    untyped_.store(true, std::memory_order_relaxed);
  bool created = false;
  LsmEntry& entry = map.upsert(field, value, &created);
  fold(shard, index, map, entry, created, op, id, epoch);
}

void Memtable::fold(Shard& shard, size_t index, ShardMap& map, LsmEntry& entry,
                    bool created, PostingOp op, uint64_t id, uint64_t epoch) {
  MemtablePostings& into =
      op == PostingOp::kInsert ? entry.additions : entry.deletions;
  MemtablePostings& out_of =
      op == PostingOp::kInsert ? entry.deletions : entry.additions;
  // The caller checked the range, so the add fits the id space. The entry's
  // byte estimate moves with its int count (memtable_entry_bytes); a side
  // that becomes a list adds the list's fixed cost to the map's overhead.
  const size_t lists = entry_list_count(entry);
  const bool added = into.add(id, space_);
  const bool removed = out_of.remove(id, space_);
  if (const size_t now = entry_list_count(entry); now > lists)
    map.add_list_bytes((now - lists) * list_overhead_bytes(space_));
  entry.epoch = std::max(entry.epoch, epoch);
  // One int more or fewer moves the estimate by one width (an entry's
  // count is far below where it saturates).
  const uint64_t w = width_of(space_);
  if (created)
    add_shard_bytes(shard, index, 0, memtable_entry_bytes(entry, space_));
  else if (added && !removed)
    add_shard_bytes(shard, index, 0, w);
  else if (removed && !added)
    add_shard_bytes(shard, index, w, 0);
}

Result<uint64_t> Memtable::append_single(PostingOp op, std::string_view field,
                                         std::string_view value, uint64_t id,
                                         std::atomic<uint64_t>& epoch_counter,
                                         uint64_t generation) {
  if (!dir_) {
    // No log to tag: one record queued behind the earlier writes.
    const PostingRecord one[] = {{field, value, id}};
    return enqueue(op, one, epoch_counter);
  }
  const size_t index = memtable_shard_of(field);
  Shard& shard = shards_[index];
  MutexLock lock(&shard.mutex);
  ensure_log(shard, index);
  auto epoch = take_epoch(epoch_counter);
  if (!epoch) return epoch;
  if (shard.log) {
    auto st = shard.log->append_kv_record(*epoch, static_cast<uint8_t>(op),
                                          field, value, id, generation);
    if (!st.is_ok())
      log_failure(
          op == PostingOp::kInsert ? "append failed" : "append (delete) failed",
          st.error());
  }
  apply(shard, index, op, field, value, id, *epoch);
  return epoch;
}

// Runs of one field at least this long reserve their room first.
constexpr size_t kReserveRun = 8;

Result<uint64_t> Memtable::append_batch(PostingOp op,
                                        std::span<const PostingRecord> records,
                                        std::atomic<uint64_t>& epoch_counter) {
  if (!dir_) return enqueue(op, records, epoch_counter);
  return write_now(op, records, &epoch_counter, std::nullopt);
}

Result<uint64_t> Memtable::write_now(PostingOp op,
                                     std::span<const PostingRecord> records,
                                     std::atomic<uint64_t>* epoch_counter,
                                     std::optional<uint64_t> epoch) {
  // Group by shard without allocating per record: one index array, placed
  // by a counting sort on the shard (stable: records keep their order
  // within a shard). A run of one field hashes its field once.
  std::vector<uint32_t> shard_of(records.size());
  std::array<uint32_t, kMemtableShards + 1> starts{};
  for (size_t i = 0; i < records.size(); ++i) {
    shard_of[i] = i > 0 && records[i].field == records[i - 1].field
                      ? shard_of[i - 1]
                      : static_cast<uint32_t>(memtable_shard_of(records[i].field));
    ++starts[shard_of[i] + 1];
  }
  for (size_t s = 0; s < kMemtableShards; ++s) starts[s + 1] += starts[s];
  std::vector<std::pair<uint32_t, uint32_t>> order(records.size());  // (shard, record)
  for (size_t i = 0; i < records.size(); ++i)
    order[starts[shard_of[i]]++] = {shard_of[i], static_cast<uint32_t>(i)};
  // Every touched shard stays locked (taken in ascending order) until the
  // batch is synced, so that the touched logs sync at once, side by side:
  // a batch costs one sync time, not one per shard.
  // (Any number of them: unique_locks, which the analysis does not follow.)
  std::array<std::unique_lock<Mutex>, kMemtableShards> locks;
  std::array<durable::RotatingLog*, kMemtableShards> to_sync;
  size_t syncing = 0;
  size_t at = 0;
  while (at < order.size()) {
    const size_t index = order[at].first;
    Shard& shard = shards_[index];
    locks[index] = std::unique_lock(shard.mutex);
    ensure_log(shard, index);
    if (!epoch) {
      auto taken = take_epoch(*epoch_counter);
      if (!taken) return taken;
      epoch = *taken;
    }
    if (shard.log) shard.log->begin_batch();
    // The lock is held for the whole group, so no snapshot can share the
    // map between its writes.
    ShardMap& map = writable_map(shard);
    size_t run_end = at;  // end of the run of one field being written
    for (; at < order.size() && order[at].first == index; ++at) {
      const PostingRecord& r = records[order[at].second];
      if (at == run_end) {
        // A run of one field (an entity's reverse entries) grows its
        // table once.
        size_t bytes = 0;
        while (run_end < order.size() && order[run_end].first == index &&
               records[order[run_end].second].field == r.field)
          bytes += records[order[run_end++].second].value.size();
        if (run_end - at >= kReserveRun)
          map.reserve(r.field, run_end - at, bytes);
      }
      if (shard.log) {
        auto st = shard.log->append_kv_record(
            *epoch, static_cast<uint8_t>(op), r.field, r.value, r.id, 0);
        if (!st.is_ok()) log_failure("batched append failed", st.error());
      }
      apply_to(shard, index, map, op, r.field, r.value, r.id, *epoch);
    }
    if (shard.log) to_sync[syncing++] = &*shard.log;
  }
  auto commit = [&](size_t i) {
    auto st = to_sync[i]->sync_dirty_range();
    if (!st.is_ok()) log_failure("batch commit failed", st.error());
  };
  size_t blocking = 0;
  for (size_t i = 0; i < syncing; ++i) blocking += to_sync[i]->batch_syncs();
  if (blocking >= 2) {
    parallel_for_isolated(0, syncing, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) commit(i);
    });
  } else {
    for (size_t i = 0; i < syncing; ++i) commit(i);
  }
  return *epoch;
}

void Memtable::apply_by_key(Shard& shard, size_t index, PostingOp op,
                            std::span<const PostingRecord> records,
                            std::span<const uint32_t> mine, uint64_t epoch) {
  // The records of each key chained in record order: first of each key in
  // order of first occurrence, next[i] the key's next record after mine[i].
  // Keys are found through a flat open-addressing table of (hash tag, first
  // position + 1) slots; a run of one field (one text) hashes its field
  // once.
  constexpr uint32_t kNone = UINT32_MAX;
  size_t slots = 16;
  while (slots < 2 * mine.size()) slots *= 2;
  const size_t mask = slots - 1;
  std::vector<uint64_t> table(slots, 0);
  std::vector<uint32_t> next(mine.size(), kNone);
  std::vector<uint32_t> last;  // per key, by number of first occurrence
  std::vector<uint32_t> firsts;
  const std::hash<std::string_view> hasher;
  std::string_view run_field;
  size_t field_hash = 0;
  for (uint32_t i = 0; i < mine.size(); ++i) {
    const PostingRecord& r = records[mine[i]];
    if (i == 0 || r.field.data() != run_field.data() ||
        r.field.size() != run_field.size()) {
      run_field = r.field;
      field_hash = hasher(r.field);
    }
    const uint64_t h = (field_hash * 0x9E3779B97F4A7C15ull) ^ hasher(r.value);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t at = h & mask;
    for (;; at = (at + 1) & mask) {
      const uint64_t s = table[at];
      if (s == 0) {
        table[at] = (uint64_t{tag} << 32) | (firsts.size() + 1);
        firsts.push_back(i);
        last.push_back(i);
        break;
      }
      if (static_cast<uint32_t>(s >> 32) != tag) continue;
      const uint32_t key = static_cast<uint32_t>(s) - 1;
      const PostingRecord& k = records[mine[firsts[key]]];
      if (k.value == r.value && k.field == r.field) {
        next[last[key]] = i;
        last[key] = i;
        break;
      }
    }
  }
  ShardMap& map = writable_map(shard);
  size_t run_end = 0;  // end of the run of keys of one field
  for (size_t at = 0; at < firsts.size(); ++at) {
    const uint32_t first = firsts[at];
    const PostingRecord& key = records[mine[first]];
    if (at == run_end) {
      // Keys of one field in a row (an entity's reverse entries) grow its
      // table once.
      size_t bytes = 0;
      while (run_end < firsts.size() &&
             records[mine[firsts[run_end]]].field == key.field)
        bytes += records[mine[firsts[run_end++]]].value.size();
      if (run_end - at >= kReserveRun)
        map.reserve(key.field, run_end - at, bytes);
    }
    if (!untyped_.load(std::memory_order_relaxed) &&
        !is_typed_key(key.field, key.value))
      untyped_.store(true, std::memory_order_relaxed);
    bool created = false;
    LsmEntry& entry = map.upsert(key.field, key.value, &created);
    for (uint32_t i = first; i != kNone; i = next[i]) {
      fold(shard, index, map, entry, created, op, records[mine[i]].id, epoch);
      created = false;
    }
  }
}

Result<uint64_t> Memtable::append_batch_in_parallel(
    PostingOp op, std::span<const PostingRecord> records,
    std::atomic<uint64_t>& epoch_counter) {
  // Written here, not queued: the writes queued before it go first.
  settle();
  auto epoch = take_epoch(epoch_counter);
  if (!epoch) return epoch;
  write_side_by_side(op, records, *epoch);
  return epoch;
}

Result<uint64_t> Memtable::append_owned_batch(
    PostingOp op, OwnedPostingBatch batch,
    std::atomic<uint64_t>& epoch_counter) {
  if (!dir_) return enqueue_owned(op, std::move(batch), epoch_counter);
  return append_batch_in_parallel(op, batch.records, epoch_counter);
}

void Memtable::write_side_by_side(PostingOp op,
                                  std::span<const PostingRecord> records,
                                  uint64_t epoch) {
  // Records grouped by shard, in record order within a shard: a counting
  // sort of record numbers.
  std::array<uint32_t, kMemtableShards + 1> start{};
  std::vector<uint8_t> shard_of(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    shard_of[i] = static_cast<uint8_t>(memtable_shard_of(records[i].field));
    ++start[shard_of[i] + 1];
  }
  for (size_t s = 0; s < kMemtableShards; ++s) start[s + 1] += start[s];
  std::vector<uint32_t> order(records.size());
  std::array<uint32_t, kMemtableShards> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (size_t i = 0; i < records.size(); ++i)
    order[next[shard_of[i]]++] = static_cast<uint32_t>(i);
  // The touched shards, largest first, so that the long tasks start early.
  std::vector<uint8_t> touched;
  for (size_t s = 0; s < kMemtableShards; ++s)
    if (start[s + 1] > start[s]) touched.push_back(static_cast<uint8_t>(s));
  std::stable_sort(touched.begin(), touched.end(), [&](uint8_t a, uint8_t b) {
    return start[a + 1] - start[a] > start[b + 1] - start[b];
  });

  // A shard given many records of a page (one field's words) meets most of
  // its keys many times: its records are folded key by key, each key found
  // once, in record order within a key.
  constexpr uint32_t kGroupAbove = 2048;
  parallel_for_isolated(0, touched.size(), 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const size_t index = touched[t];
      Shard& shard = shards_[index];
      MutexLock lock(&shard.mutex);
      ensure_log(shard, index);
      if (shard.log) shard.log->begin_batch();
      const std::span<const uint32_t> mine(order.data() + start[index],
                                           start[index + 1] - start[index]);
      for (uint32_t k : mine) {
        const PostingRecord& r = records[k];
        if (shard.log) {
          auto st = shard.log->append_kv_record(
              epoch, static_cast<uint8_t>(op), r.field, r.value, r.id, 0);
          if (!st.is_ok()) log_failure("batched append failed", st.error());
        }
      }
      if (mine.size() > kGroupAbove) {
        apply_by_key(shard, index, op, records, mine, epoch);
      } else {
        // The lock is held throughout: the map stays the writable one.
        ShardMap& map = writable_map(shard);
        size_t run_end = 0;  // end of the run of one field being written
        for (size_t at = 0; at < mine.size(); ++at) {
          const PostingRecord& r = records[mine[at]];
          if (at == run_end) {
            // A run of one field (an entity's reverse entries) grows its
            // table once.
            size_t bytes = 0;
            while (run_end < mine.size() &&
                   records[mine[run_end]].field == r.field)
              bytes += records[mine[run_end++]].value.size();
            if (run_end - at >= kReserveRun)
              map.reserve(r.field, run_end - at, bytes);
          }
          apply_to(shard, index, map, op, r.field, r.value, r.id, epoch);
        }
      }
      if (shard.log) {
        auto st = shard.log->sync_dirty_range();
        if (!st.is_ok()) log_failure("batch commit failed", st.error());
      }
    }
  });
}

ShardMaps Memtable::snapshot() const {
  settle();
  ShardMaps maps;
  for (size_t i = 0; i < kMemtableShards; ++i) {
    MutexLock lock(&shards_[i].mutex);
    maps[i] = shards_[i].map;
  }
  return maps;
}

std::pair<ShardMaps, uint64_t> Memtable::freeze() {
  settle();
  ShardMaps maps;
  uint64_t total = 0;
  for (size_t i = 0; i < kMemtableShards; ++i) {
    Shard& shard = shards_[i];
    MutexLock lock(&shard.mutex);
    maps[i] = std::move(shard.map);
    shard.map = std::make_shared<ShardMap>(space_);
    total = saturating_add(total, shard.bytes);
    set_shard_bytes(shard, i, 0);
  }
  return {std::move(maps), total};
}

void Memtable::reinstate(std::vector<LsmKeyedEntry> rows) {
  settle();
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (shard, row)
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    order.emplace_back(static_cast<uint32_t>(memtable_shard_of(rows[i].field)),
                       static_cast<uint32_t>(i));
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t at = 0;
  while (at < order.size()) {
    const size_t index = order[at].first;
    Shard& shard = shards_[index];
    MutexLock lock(&shard.mutex);
    ShardMap& map = writable_map(shard);
    for (; at < order.size() && order[at].first == index; ++at) {
      LsmKeyedEntry& row = rows[order[at].second];
      if (!is_typed_key(row.field, row.value)) untyped_.store(true);
      bool created = false;
      LsmEntry& live = map.upsert(row.field, row.value, &created);
      if (created) {
        live = LsmEntry(std::move(row.additions), std::move(row.deletions),
                        row.epoch);
        continue;
      }
      // The live entry's operations came later: what it added or removed
      // wins over the frozen side.
      PostingList& adds = live.additions.as_list(space_);
      PostingList& dels = live.deletions.as_list(space_);
      (void)row.additions.difference_assign(dels);
      (void)adds.union_assign(row.additions);
      (void)row.deletions.difference_assign(adds);
      (void)dels.union_assign(row.deletions);
      live.epoch = std::max(live.epoch, row.epoch);
    }
    uint64_t bytes = 0;
    uint64_t lists = 0;
    map.for_each([&](const std::string&, std::string_view,
                     const LsmEntry& entry) {
      bytes = saturating_add(bytes, memtable_entry_bytes(entry, space_));
      lists += entry_list_count(entry);
    });
    map.set_list_bytes(lists * list_overhead_bytes(space_));
    set_shard_bytes(shard, index, bytes);
  }
}

uint64_t Memtable::entry_count() const {
  settle();
  uint64_t count = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    count = saturating_add(count, shard.map->size());
  }
  return count;
}

namespace {

template <class Counters>
uint64_t counter_sum(const Counters& counters) {
  uint64_t total = 0;
  for (const auto& c : counters)
    total = saturating_add(total, c.value.load(std::memory_order_relaxed));
  return total;
}

}  // namespace

uint64_t Memtable::bytes() const {
  settle();
  return counter_sum(shard_bytes_);
}

uint64_t Memtable::held_bytes() const {
  settle();
  return counter_sum(shard_held_);
}

Status Memtable::set_deferred_sync(bool on) {
  deferred_sync_.store(on);
  for (Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    if (!shard.log) continue;
    auto st = shard.log->set_deferred_sync(on);
    if (!st.is_ok()) return st.error().to_status();
  }
  return Status::ok();
}

Status Memtable::set_durability(durable::LogDurability mode) {
  durability_.store(mode);
  for (Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    if (!shard.log) continue;
    auto st = shard.log->set_durability(mode);
    if (!st.is_ok()) return st.error().to_status();
  }
  return Status::ok();
}

template <class F>
void Memtable::each_log_side_by_side(F&& f) {
  parallel_for_isolated(0, kMemtableShards, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Shard& shard = shards_[i];
      MutexLock lock(&shard.mutex);
      if (shard.log) f(i, *shard.log);
    }
  });
}

template <class F>
Result<uint64_t> Memtable::sum_over_logs(F&& f) {
  std::array<std::optional<durable::RotatingLogError>, kMemtableShards>
      failures;
  std::array<uint64_t, kMemtableShards> counts{};
  each_log_side_by_side([&](size_t i, durable::RotatingLog& log) {
    auto n = f(log);
    if (n)
      counts[i] = *n;
    else
      failures[i] = n.error();
  });
  uint64_t total = 0;
  for (size_t i = 0; i < kMemtableShards; ++i) {
    if (failures[i]) return failures[i]->to_status();
    total = saturating_add(total, counts[i]);
  }
  return total;
}

Result<uint64_t> Memtable::sync_dirty_logs() {
  // Every dirty log's writeback is started first, so that the disk takes
  // them all at once; then the shards sync side by side: a call costs about
  // one sync time, not one per shard.
  for (Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    if (shard.log) shard.log->start_pending_writeback();
  }
  return sum_over_logs(
      [](durable::RotatingLog& log) { return log.flush_pending(); });
}

Result<uint64_t> Memtable::commit_through(uint64_t epoch) {
  // A commit waits mostly on file and directory syncs, so the shards commit
  // side by side too (the file system is shared: the real one keeps no
  // state, the fault one locks).
  return sum_over_logs(
      [&](durable::RotatingLog& log) { return log.commit_through(epoch); });
}

std::vector<ArenaTrimReport> Memtable::trim_logs() {
  // The shards trim side by side (each a few file calls), their rows then
  // joined in shard order.
  std::array<std::vector<ArenaTrimReport>, kMemtableShards> rows_of;
  each_log_side_by_side([&](size_t i, durable::RotatingLog& log) {
    std::vector<ArenaTrimReport>& rows = rows_of[i];
    const std::string label = "metadata memtable shard " + std::to_string(i);
    const std::string& path = log.path();
    auto live = log.trim_to_used();
    if (live)
      rows.push_back(ArenaTrimReport::trimmed(
          label, durable::trim_row_path(path), live->before, live->after));
    else
      rows.push_back(ArenaTrimReport::refused(
          label, durable::trim_row_path(path),
          durable::trim_refusal_reason("shard log", live.error().message()),
          durable::current_file_size(*fs_, path)));
    durable::trim_archive_rows(*fs_, log.archives(), label, &rows);
  });
  std::vector<ArenaTrimReport> rows;
  for (std::vector<ArenaTrimReport>& part : rows_of)
    for (ArenaTrimReport& row : part) rows.push_back(std::move(row));
  return rows;
}

uint64_t Memtable::log_sync_count() const {
  uint64_t n = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    if (shard.log) n += shard.log->flush_count();
  }
  return n;
}

size_t Memtable::open_log_count() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(&shard.mutex);
    n += shard.log.has_value();
  }
  return n;
}

Result<std::unique_ptr<Memtable>> Memtable::replay(
    durable::FileSystem& fs, const std::string& dir, IdSpace space,
    std::optional<uint64_t> generation) {
  TAVRIN_RETURN_IF_ERROR(fs.create_dir(dir, /*parents=*/true));
  std::unique_ptr<Memtable> table(new Memtable(space, &fs, dir));
  ReplayStats& stats = table->stats_;
  for (size_t i = 0; i < kMemtableShards; ++i) {
    const std::string name = memtable_shard_log_name(i);
    const std::string path = durable::path_join(dir, name);
    auto info = fs.stat(path);
    if (!info) return info.error();
    if (!info->exists) {
      auto archives = durable::list_archives(fs, path);
      if (!archives || archives->empty()) continue;
    }
    auto opened = durable::RotatingLog::open_memtable_log(
        fs, path, space == IdSpace::kU64, generation);
    if (!opened) return opened.error().to_status();
    Shard& shard = table->shards_[i];
    const durable::LogOpenReport& report = opened->log.open_report();
    stats.active_records += report.live_records;
    stats.archive_recovered += report.archive_records;
    stats.archives_unreadable += report.unreadable_archives;
    stats.torn_tail_bytes += report.torn_tail_bytes;
    stats.live_logs_recreated += report.recreated;
    if (report.recreated || report.archive_records ||
        report.unreadable_archives || report.torn_tail_bytes)
      stats.anomalous_shards.push_back(
          name + ": " +
          (report.recreated
               ? "LIVE LOG WAS MISSING (recreated; archives recovered) — "
               : "") +
          "recovered " + std::to_string(report.archive_records) +
          " exiled record(s) from archives, " +
          std::to_string(report.unreadable_archives) +
          " unreadable archive(s), " + std::to_string(report.torn_tail_bytes) +
          " torn-tail byte(s)");
    for (const durable::KvRecord& r : opened->records) {
      if (space == IdSpace::kU32 && r.first > UINT32_MAX)
        return Status::corruption(
            std::string("replay: PostingList::add") +
            (r.kind == 0 ? "" : " (deletion)") + " failed for " + r.key + "/" +
            r.value + " at int_id " + std::to_string(r.first) + ": " +
            PostingListError::overflow_u32(r.first).message());
      table->apply(shard, i, static_cast<PostingOp>(r.kind), r.key, r.value,
                   r.first, r.sequence);
      table->oldest_replayed_epoch_ =
          std::min(table->oldest_replayed_epoch_, r.sequence);
    }
    table->committed_log_epoch_ = std::max(table->committed_log_epoch_,
                                           opened->log.committed_through());
    opened->log.release_read_pages();
    shard.log.emplace(std::move(opened->log));
  }
  return table;
}

std::vector<LsmKeyedEntry> drain_frozen_memtable(ShardMaps maps) {
  size_t count = 0;
  for (const auto& map : maps)
    if (map) count += map->size();
  std::vector<LsmKeyedEntry> rows;
  rows.reserve(count);
  auto row_of = [](std::string field, std::string value, LsmEntry& entry,
                   IdSpace space) {
    const bool tombstone = entry.tombstone();
    return LsmKeyedEntry{std::move(field),
                         std::move(value),
                         entry.additions.take_list(space),
                         entry.deletions.take_list(space),
                         entry.epoch,
                         tombstone};
  };
  for (auto& ref : maps) {
    if (!ref) continue;
    const IdSpace space = ref->id_space();
    // A count of 1 besides `held` (whose copy is an acquire on the count,
    // as in writable_map) means the map is held nowhere else.
    const ShardMapRef held = ref;
    if (held.use_count() == 2) {
      // The maps are never const objects: take the entries over instead of
      // copying them (tables shared with other maps are copied).
      auto* map = const_cast<ShardMap*>(ref.get());
      map->drain([&](const std::string& field, std::string& value,
                     LsmEntry& entry) {
        rows.push_back(row_of(field, std::move(value), entry, space));
      });
    } else {
      ref->for_each([&](const std::string& field, std::string_view value,
                        const LsmEntry& entry) {
        LsmEntry copied = entry.copy();
        rows.push_back(row_of(field, std::string(value), copied, space));
      });
    }
    ref.reset();
  }
  std::sort(rows.begin(), rows.end(),
            [](const LsmKeyedEntry& a, const LsmKeyedEntry& b) {
              return compare_keys(a.field, a.value, b.field, b.value) < 0;
            });
  return rows;
}

std::vector<MemtableKeyRef> sorted_frozen_keys(const ShardMaps& maps) {
  struct Field {
    std::string_view name;
    const ShardMap::FieldTable* table;
  };
  std::vector<Field> fields;
  for (const auto& map : maps)
    if (map)
      map->for_each_field(
          [&](const std::string& name, const ShardMap::FieldTable& table) {
            if (!table.empty()) fields.push_back({name, &table});
          });
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.name < b.name; });
  // Runs of one name (one table each, unless a field was ever held in two
  // shards) take consecutive slices of the keys, each sorted by value.
  std::vector<size_t> run_starts;
  std::vector<size_t> key_starts;
  size_t total = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i == 0 || fields[i].name != fields[i - 1].name) {
      run_starts.push_back(i);
      key_starts.push_back(total);
    }
    total += fields[i].table->size();
  }
  run_starts.push_back(fields.size());
  key_starts.push_back(total);
  std::vector<MemtableKeyRef> keys(total);
  parallel_for(0, run_starts.size() - 1, 64, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      MemtableKeyRef* out = keys.data() + key_starts[r];
      for (size_t f = run_starts[r]; f < run_starts[r + 1]; ++f)
        for (const auto& row : *fields[f].table)
          *out++ = {fields[f].name, row.first, &row.second};
      std::sort(keys.data() + key_starts[r], out,
                [](const MemtableKeyRef& a, const MemtableKeyRef& b) {
                  return a.value < b.value;
                });
    }
  });
  return keys;
}

}  // namespace tavrin::metadata_index::lsm

#include "id_mapping/uuid_to_int/uuid_to_int_compaction.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/saturating.h"
#include "durable/shadow_store/maintenance_debt.h"
#include "durable/shadow_store/maintenance_pass.h"

namespace tavrin::id_mapping {
namespace {

constexpr uint64_t kCompactionMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCompactionPinCheckEvery = 65536;
constexpr uint32_t kMaxFailedAttempts = 36;
constexpr uint32_t kMaxFullDepthDoublings = 4;
constexpr uint32_t kMaxDepth = 32;
constexpr uint64_t kMinBaseSize = uint64_t{8} << 20;

// The smallest power of two at or above `n`; the largest u64 past 2^63.
uint64_t power_of_two_at_least(uint64_t n) {
  if (n > (uint64_t{1} << 63)) return kCompactionMaxU64;
  return std::bit_ceil(n);
}

// The size of the retry after a refused attempt: at least one byte more
// than before (so at least double, sizes being powers of two) and room for
// the header, the directory of `depth` and four buckets.
uint64_t next_attempt_size(uint64_t old_size, uint32_t depth,
                           uint64_t bucket_size) {
  const uint64_t need =
      saturating_add(saturating_add(4096, uint64_t{4} << depth),
                     saturating_mul(4, bucket_size));
  const uint64_t size =
      power_of_two_at_least(std::max(saturating_add(old_size, 1), need));
  return std::max(size, kMinBaseSize);
}

std::string geometry_text(const MmapKvGeometry& g) {
  return "depth=" + std::to_string(g.max_global_depth) +
         ", sparse_file_size=" + std::to_string(g.sparse_file_size);
}

// One attempt's end: the file built, deferred by a pin, or an error.
struct Deferred {
  uint64_t min_pinned;
};
using AttemptEnd =
    std::variant<std::unique_ptr<MmapKv>, Deferred, ShadowPageKvError>;

// The present snapshot records in the order their inserts touch the new
// file: grouped by the top bits of the key's MKV1 hash, which pick the
// directory entry and the bucket. Inserting in key order would hop across
// the whole file once per entry; grouped, consecutive inserts land in the
// same few buckets. Which order the inserts come in does not change what
// the file holds. Empty (key order) past 2^32 - 1 records.
std::vector<uint32_t> insertion_order(const FlatSnapshot& snapshot) {
  constexpr unsigned kGroupBits = 16;
  std::vector<uint32_t> order;
  const uint64_t n = snapshot.size();
  if (n > std::numeric_limits<uint32_t>::max()) return order;
  std::vector<uint32_t> start((uint64_t{1} << kGroupBits) + 1, 0);
  auto group = [&](uint64_t i) {
    return mkv1::key_hash(std::span(snapshot.record(i), 16)) >>
           (64 - kGroupBits);
  };
  uint64_t present = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!snapshot_present(snapshot.record(i))) continue;
    ++start[group(i) + 1];
    ++present;
  }
  for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
  order.resize(present);
  for (uint64_t i = 0; i < n; ++i)
    if (snapshot_present(snapshot.record(i)))
      order[start[group(i)]++] = static_cast<uint32_t>(i);
  return order;
}

class Builder {
 public:
  explicit Builder(const UuidToIntBuildRequest& request)
      : r_(request), order_(insertion_order(*request.snapshot)) {}

  Result<UuidToIntBuild, ShadowPageKvError> run();

 private:
  std::chrono::nanoseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(r_.now() -
                                                                r_.pass_start);
  }
  AttemptEnd attempt(const MmapKvGeometry& geometry);
  // Counts one merged entry; every 65,536th runs the pin check first.
  std::optional<uint64_t> tick() {
    if (counter_ == kCompactionPinCheckEvery - 1) {
      counter_ = 0;
      return r_.pin_check();
    }
    ++counter_;
    return std::nullopt;
  }
  void remove_attempt_file() { (void)r_.fs->remove(r_.path); }

  const UuidToIntBuildRequest& r_;
  const std::vector<uint32_t> order_;  // empty: key order
  uint64_t counter_ = 0;
};

AttemptEnd Builder::attempt(const MmapKvGeometry& geometry) {
  auto created = MmapKv::create(*r_.fs, r_.path, geometry);
  if (!created)
    return ShadowPageKvError::base_store(std::move(created).error());
  std::unique_ptr<MmapKv> kv = std::move(*created);
  const uint32_t value_size = geometry.val_size;

  MmapKvIterator it = r_.old_base->iter();
  while (it.next()) {
    if (auto pinned = tick()) return Deferred{*pinned};
    const std::span<const uint8_t> key = it.key();
    if (r_.snapshot->find(key) != nullptr) continue;  // the delta wins
    auto put = kv->put(key, it.value().first(value_size));
    if (!put) return ShadowPageKvError::base_store(std::move(put).error());
  }
  // Every snapshot record counts towards the pin checks, the tombstones
  // (which leave the base) included.
  const FlatSnapshot& snapshot = *r_.snapshot;
  const bool grouped = snapshot.size() <= std::numeric_limits<uint32_t>::max();
  const uint64_t inserts = grouped ? order_.size() : snapshot.size();
  for (uint64_t t = inserts; t < snapshot.size(); ++t)
    if (auto pinned = tick()) return Deferred{*pinned};
  // Grouped, the records are read out of order: fetch a few ahead.
  constexpr uint64_t kPrefetch = 8;
  uint8_t value[8];
  for (uint64_t i = 0; i < inserts; ++i) {
    if (auto pinned = tick()) return Deferred{*pinned};
    if (grouped && i + kPrefetch < inserts)
      __builtin_prefetch(snapshot.record(order_[i + kPrefetch]));
    const uint8_t* record = snapshot.record(grouped ? order_[i] : i);
    if (!snapshot_present(record)) continue;  // removed: leaves the base
    const uint64_t v = snapshot_uuid_value(record);
    std::memcpy(value, &v, 8);
    auto put = kv->put(std::span(record, 16), std::span(value, value_size));
    if (!put) return ShadowPageKvError::base_store(std::move(put).error());
  }
  if (Status s = kv->sync(); !s.is_ok()) return ShadowPageKvError::io(s);
  kv->freeze_directory();  // the finished base is never written again
  return kv;
}

Result<UuidToIntBuild, ShadowPageKvError> Builder::run() {
  const std::string& dir = r_.store_dir;
  const auto budget =
      std::min<std::chrono::nanoseconds>(r_.budget, kMaxBuildBudget);
  const uint64_t base_entries = r_.old_base->len();
  const uint64_t target = saturating_add(base_entries, r_.snapshot->size());
  const MmapKvGeometry& old = r_.old_base->geometry();
  MmapKvGeometry g = MmapKv::plan_geometry(r_.templ, old.max_global_depth,
                                           old.sparse_file_size, target);
  log_line(
      "uuid_to_int compaction START (off-lock) \u2014 delta "
      "snapshot " +
      std::to_string(r_.snapshot->size()) + " entries, base " +
      std::to_string(base_entries) + " entries, target ~" +
      std::to_string(target) + " entries, " + geometry_text(g) + " (store " +
      dir + ")");

  uint32_t failed = 0;
  uint32_t doublings = 0;
  for (;;) {
    if (failed > 0)
      log_line("uuid_to_int compaction attempt " + std::to_string(failed + 1) +
               " (" + geometry_text(g) + ", ~" + std::to_string(target) +
               " entries, elapsed " + format_duration(elapsed()) + ") (store " +
               dir + ")");
    if (auto pinned = r_.pin_check()) return UuidToIntBuild{nullptr, *pinned};
    if (elapsed() > budget)
      return ShadowPageKvError::invariant(
          "uuid_to_int compaction exceeded its " + format_duration(budget) +
          " wall-clock budget after " + std::to_string(failed) + " attempts (" +
          geometry_text(g) + ", ~" + std::to_string(target) +
          " entries) \u2014 failing loudly; the failure latch backs off and "
          "a later maintain() pass retries");

    AttemptEnd end = attempt(g);
    if (auto* built = std::get_if<std::unique_ptr<MmapKv>>(&end))
      return UuidToIntBuild{std::move(*built), std::nullopt};
    if (auto* deferred = std::get_if<Deferred>(&end)) {
      remove_attempt_file();
      return UuidToIntBuild{nullptr, deferred->min_pinned};
    }

    ShadowPageKvError error = std::get<ShadowPageKvError>(std::move(end));
    log_line("uuid_to_int compaction attempt " + std::to_string(failed + 1) +
             " FAILED: " + error.message() + " (elapsed " +
             format_duration(elapsed()) + ") (store " + dir + ")");
    const MmapKvError* kv_error = error.base_error();
    const bool directory_full =
        kv_error && kv_error->kind() == MmapKvErrorKind::kDirectoryFull;
    const bool overflow =
        kv_error && kv_error->kind() == MmapKvErrorKind::kDimensionOverflow;
    if (!directory_full && !overflow) return error;
    remove_attempt_file();

    ++failed;
    if (failed > kMaxFailedAttempts)
      return ShadowPageKvError::invariant(
          "uuid_to_int compaction cannot converge after " +
          std::to_string(failed) + " rebuild attempts (" + geometry_text(g) +
          ", ~" + std::to_string(target) +
          " entries) \u2014 base state is unrebuildable under any geometry "
          "(torn byte-copy of a running store?); mutation fails loudly so "
          "the caller heals from canonical");
    if (g.max_global_depth < kMaxDepth) {
      ++g.max_global_depth;
    } else if (directory_full) {
      return ShadowPageKvError::invariant(
          "uuid_to_int directory exhausted at max_global_depth=" +
          std::to_string(g.max_global_depth) + " for ~" +
          std::to_string(target) +
          " entries \u2014 single-box capacity ceiling reached; shard the "
          "korvel");
    } else if (++doublings > kMaxFullDepthDoublings) {
      return ShadowPageKvError::invariant(
          "uuid_to_int compaction: bucket region still overflows after " +
          std::to_string(doublings) + " size doublings at max_global_depth=" +
          std::to_string(g.max_global_depth) + " (sparse_file_size=" +
          std::to_string(g.sparse_file_size) + ", ~" + std::to_string(target) +
          " entries) \u2014 unrebuildable base state; mutation fails loudly "
          "so the caller heals from canonical");
    }
    const uint64_t size =
        next_attempt_size(g.sparse_file_size, g.max_global_depth,
                          mkv1::Layout::of(g).bucket_size);
    if (g.max_global_depth == kMaxDepth && size == g.sparse_file_size)
      return ShadowPageKvError::invariant(
          "uuid_to_int compaction geometry saturated (" + geometry_text(g) +
          ") with the rebuild still failing \u2014 non-advancing retry "
          "refused");
    g.sparse_file_size = size;
  }
}

}  // namespace

Result<UuidToIntBuild, ShadowPageKvError> build_uuid_to_int_base(
    const UuidToIntBuildRequest& request) {
  return Builder(request).run();
}

}  // namespace tavrin::id_mapping

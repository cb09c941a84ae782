// Geometry bounds and planning of MKV1 files.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/saturating.h"
#include "id_mapping/mmap_kv/mmap_kv.h"

namespace tavrin::id_mapping {
namespace {

constexpr uint64_t kGeometryMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMinPlannedSize = uint64_t{8} << 20;  // 8 MiB

std::string out_of_range(const char* field, uint32_t max, uint32_t got) {
  return std::string(field) + " must be in 1..=" + std::to_string(max) +
         ", got " + std::to_string(got);
}

// The expected number of `depth`-bit hash prefixes that more than
// `capacity` of `entries` uniformly hashed keys share (Poisson tail times
// the prefixes). Such a prefix is a bucket that cannot split within a
// directory of `depth` bits, so a build would be refused. REQUIRES: at most
// capacity / 2 keys per prefix on average, so that the terms fall.
double expected_overfull_prefixes(uint64_t entries, uint32_t depth,
                                  uint32_t capacity) {
  if (entries <= capacity) return 0;
  const double prefixes = std::ldexp(1.0, static_cast<int>(depth));
  const double lambda = static_cast<double>(entries) / prefixes;
  double k = capacity + 1.0;
  double term = std::exp(-lambda + k * std::log(lambda) - std::lgamma(k + 1));
  double tail = 0;
  while (term > tail * 1e-12 && k < capacity + 4096.0) {
    tail += term;
    k += 1;
    term *= lambda / k;
  }
  return prefixes * tail;
}

// Few enough overfull prefixes that one build in ten thousand needs a
// second attempt; each further bit squares the odds down.
constexpr double kOverfullTolerance = 1e-4;

}  // namespace

MmapKvStatus MmapKv::validate_geometry(const MmapKvGeometry& g) {
  if (g.key_size < 1 || g.key_size > 256)
    return MmapKvError::invalid_file(out_of_range("key_size", 256, g.key_size));
  if (g.val_size < 1 || g.val_size > 256)
    return MmapKvError::invalid_file(out_of_range("val_size", 256, g.val_size));
  if (g.bucket_capacity < 1 || g.bucket_capacity > 1024)
    return MmapKvError::invalid_file(
        out_of_range("bucket_capacity", 1024, g.bucket_capacity));
  if (g.max_global_depth < 1 || g.max_global_depth > 32)
    return MmapKvError::invalid_file(
        out_of_range("max_global_depth", 32, g.max_global_depth));
  return mmap_kv_ok();
}

MmapKvGeometry MmapKv::plan_geometry(const MmapKvGeometry& templ,
                                     uint32_t min_depth, uint64_t min_size,
                                     uint64_t expected_entries) {
  // Computed here rather than by Layout::of so that an unvalidated template
  // cannot overflow.
  const uint64_t slot_size =
      (uint64_t{templ.key_size} + templ.val_size + 8) & ~uint64_t{7};
  const uint64_t bucket_size =
      saturating_add(mkv1::kBucketHeaderSize,
                     saturating_mul(templ.bucket_capacity, slot_size));

  const uint64_t per_bucket = std::max<uint64_t>(templ.bucket_capacity / 2, 1);
  const uint64_t needed = saturating_add(expected_entries / per_bucket, 1);

  // Room for the buckets is not enough: the directory must also be deep
  // enough for the deepest bucket, which random keys push a few bits past
  // log2(buckets).
  uint32_t depth = std::min<uint32_t>(std::max<uint32_t>(min_depth, 1), 32);
  while (depth < 32 && (uint64_t{1} << depth) < needed) ++depth;
  const uint32_t capacity = std::max<uint32_t>(templ.bucket_capacity, 1);
  while (depth < 32 && expected_overfull_prefixes(expected_entries, depth,
                                                  capacity) >
                           kOverfullTolerance)
    ++depth;

  const uint64_t directory_bytes = uint64_t{4} << depth;
  const uint64_t by_buckets =
      saturating_add(mkv1::kHeaderSize + directory_bytes,
                     saturating_mul(saturating_mul(2, needed), bucket_size));
  const uint64_t by_minimum = saturating_add(
      saturating_add(
          directory_bytes,
          saturating_mul(saturating_mul(2, templ.bucket_capacity), slot_size)),
      4224);
  const uint64_t size = std::max({by_buckets, by_minimum, min_size});

  uint64_t file_size = kMinPlannedSize;
  while (file_size < size) {
    if (file_size > kGeometryMaxU64 / 2) {
      file_size = kGeometryMaxU64;
      break;
    }
    file_size *= 2;
  }

  MmapKvGeometry planned = templ;
  planned.sparse_file_size = file_size;
  planned.max_global_depth = depth;
  return planned;
}

}  // namespace tavrin::id_mapping

/*
 * Turns free disk space into a mapping ceiling and a written range into a base length. The ceiling
 * is computed first and passed in, so the length calculation itself never queries the file system.
 */
#include "graph/verb_endpoints/verb_endpoints_sizing.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <bit>

#include "common/saturating.h"
#include "durable/file_system.h"
#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::graph {

std::optional<uint64_t> statvfs_free_bytes(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_frsize) *
         static_cast<uint64_t>(st.f_bavail);
}

uint64_t ceiling_for_free(std::optional<uint64_t> free) {
  if (!free) return kCeilingCapBytes;
  return std::clamp(*free / 2, kCeilingFloorBytes, kCeilingCapBytes);
}

uint64_t arena_mapping_ceiling(const std::string& path,
                               const FreeSpaceProbe& probe) {
  return ceiling_for_free(probe(durable::parent_dir(path)));
}

uint64_t new_base_length(uint64_t written_range, uint64_t base_len,
                         uint64_t ceiling) {
  const uint64_t needed = saturating_add(
      saturating_mul(written_range, uint64_t{2} * vept::kSlotSize),
      vept::kHeaderSize);
  const uint64_t target = std::max(needed, base_len);
  uint64_t size_class = kInitialBaseBytes;
  if (target > kInitialBaseBytes) {
    // std::bit_ceil is undefined when the result does not fit, so targets above 2^63 saturate and
    // the ceiling then lowers them. A range of 300000 needs 10800256 bytes and gets 16 MiB.
    size_class = target > (uint64_t{1} << 63) ? UINT64_MAX
                                              : std::bit_ceil(target);
    size_class = std::min(size_class, ceiling);
  }
  // A ceiling below the current base must not shrink it.
  return std::max(size_class, base_len);
}

}  // namespace tavrin::graph

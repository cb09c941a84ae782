// How large a verb-endpoints base may grow: the mapping ceiling from the free
// space of its file system, the size classes a new base is built at, and the
// verb ints a length has slots for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::graph {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// A new store's base, and the smallest size class.
inline constexpr uint64_t kInitialBaseBytes = 8 * kMiB;
inline constexpr uint64_t kCeilingFloorBytes = 64 * kMiB;
inline constexpr uint64_t kCeilingCapBytes = uint64_t{1} << 40;  // 1 TiB

// Free bytes for unprivileged users on the file system holding the
// directory `dir`, or nullopt when it cannot be asked.
using FreeSpaceProbe =
    std::function<std::optional<uint64_t>(const std::string& dir)>;

// statvfs: fragment size x blocks available (wrapping); nullopt when the
// query fails or `dir` holds a NUL byte.
std::optional<uint64_t> statvfs_free_bytes(const std::string& dir);

// The ceiling for `free` bytes: half of them, at least 64 MiB, at most
// 1 TiB; 1 TiB when the free space is unknown.
uint64_t ceiling_for_free(std::optional<uint64_t> free);

// The largest size a base file next to `path` may grow to: the ceiling for
// the free space of the path's parent directory ("." without one). Never
// fails.
uint64_t arena_mapping_ceiling(const std::string& path,
                               const FreeSpaceProbe& probe = statvfs_free_bytes);

// The length of a new base for a written range of `written_range` verb
// slots over a base of `base_len` bytes, under `ceiling`: room for twice the
// range (256 + 36 x range, saturating), in classes of 8 MiB x 2^k; 8 MiB
// without the ceiling, larger classes lowered to it; never below base_len.
uint64_t new_base_length(uint64_t written_range, uint64_t base_len,
                         uint64_t ceiling);

}  // namespace tavrin::graph

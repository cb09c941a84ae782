// The slot-map side files of an index (docs/formats/slot_maps.md): the
// forward map "slotmap" (magic "SLTF", one u64 entity int per slot) and the
// reverse map "slotrev" (magic "SLTR", one u32 slot + 1 per entity int, 0
// for none), each a 64-byte header and an array of entries.
#pragma once

#include <cstdint>
#include <string>

#include "vector/errors.h"

namespace tavrin::vector {

inline constexpr uint64_t kSlotMapHeaderSize = 64;
inline constexpr uint32_t kSlotMapVersion = 1;
inline constexpr Magic kForwardMagic = {'S', 'L', 'T', 'F'};
inline constexpr Magic kReverseMagic = {'S', 'L', 'T', 'R'};
inline constexpr uint64_t kForwardEntrySize = 8;
inline constexpr uint64_t kReverseEntrySize = 4;

// The largest entity int the reverse map takes: its file (sparse, one u32
// per int up to the largest) stays within 4 TiB.
inline constexpr uint64_t kReverseMaxInt = (uint64_t{1} << 40) - 1;

// `path` with the extension of its final component replaced by `extension`:
// everything from the last dot of the final name is dropped unless that dot
// is the name's first character, then "." + extension is appended
// (a/b/main.dkan -> a/b/main.slotmap, a/b/main -> a/b/main.slotmap,
// a/b/.idx -> a/b/.idx.slotmap).
std::string replace_extension(const std::string& path,
                              const std::string& extension);
inline std::string slot_map_path(const std::string& index_path) {
  return replace_extension(index_path, "slotmap");
}
inline std::string slot_rev_path(const std::string& index_path) {
  return replace_extension(index_path, "slotrev");
}

}  // namespace tavrin::vector

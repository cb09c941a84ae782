// Writing and set algebra of the 64-bit roaring map (Buckets64, declared
// with its validated readers in roaring_portable.h): an ordered map from the
// high 32 bits of each value to a bitmap of the low 32 bits. Every user of
// the map (posting lists, column segments, the bitmap classes) shares these.
//
// The operations make new maps and never change their operands; an operand
// may be passed twice. Running out of memory ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/roaring_portable.h"

namespace tavrin::codecs {

// 8 + 4 * buckets + the buckets' 32-bit portable sizes (empty ones too).
size_t portable_size_64(const Buckets64& map);
// Writes exactly portable_size_64(map) bytes: the u64 bucket count, then per
// key ascending the u32 key and the bitmap's portable form as it is (no run
// optimisation).
void write_portable_64(const Buckets64& map, uint8_t* out);

// Keys in both: the union; keys in one: a copy. Empty results left out.
Buckets64 union_64(const Buckets64& a, const Buckets64& b);
// Keys in both: the intersection, left out when empty; others left out.
Buckets64 intersection_64(const Buckets64& a, const Buckets64& b);
// Keys in both: the symmetric difference; keys in one: a copy. Empty
// results left out.
Buckets64 symmetric_difference_64(const Buckets64& a, const Buckets64& b);
// Keys of a also in b: a's bitmap minus b's, left out when empty; keys of a
// alone: a copy, kept even when empty; keys of b alone: ignored.
Buckets64 difference_64(const Buckets64& a, const Buckets64& b);

}  // namespace tavrin::codecs

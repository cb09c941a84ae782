// Constants of the "CVMB" verb-membership blob: docs/formats/
// verb_membership_blob.md. verb_membership_blob.cpp is the one encoder and
// decoder of these bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::graph {

inline constexpr uint8_t kVerbMembershipMagic[4] = {'C', 'V', 'M', 'B'};
inline constexpr uint8_t kVerbMembershipVersion = 1;
// Magic, version, id space, the u32 length of the tracked set.
inline constexpr size_t kVerbMembershipHeadSize = 10;
// The widest subtype text an entry can hold (u16 length).
inline constexpr size_t kMaxSubtypeKeyBytes = UINT16_MAX;
// The widest set an entry can hold (u32 length).
inline constexpr size_t kMaxBitmapBytes = UINT32_MAX;

}  // namespace tavrin::graph

// The width of an id space: entity ints of one korvel, store or buffer.
#pragma once

#include <cstdint>

namespace tavrin {

// On disk as one byte; never renumber.
enum class IdSpace : uint8_t { kU32 = 0, kU64 = 1 };

// "U32" / "U64", as messages write it (e.g. "IdSpace::U64").
inline const char* id_space_name(IdSpace space) {
  return space == IdSpace::kU64 ? "U64" : "U32";
}

}  // namespace tavrin

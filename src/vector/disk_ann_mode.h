// How an index is built and opened: which parts of its file a query touches
// on every call, and therefore which the kernel is asked to read early.
#pragma once

#include <cstdint>

namespace tavrin::vector {

// On disk in one byte: never renumber.
enum class DiskAnnMode : uint8_t {
  kAuto = 0,      // no mode given (opening only): chosen from the file
  kInMemory = 1,  // no PQ; full vectors resident
  kHybrid = 2,    // PQ codes resident, vectors read on demand
  kOnDisk = 3,    // codebook resident, codes and vectors on demand
};

}  // namespace tavrin::vector

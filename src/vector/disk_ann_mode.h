// The access mode of an index: which parts of its file a query touches on
// every call, and therefore which to ask the kernel to read early.
#pragma once

#include <cstdint>

namespace tavrin::vector {

// 'in-memory': the full vectors are read on every query (no PQ, or PQ with
// the vectors hot); 'hybrid': PQ codes hot, vectors on demand; 'on-disk':
// everything on demand.
enum class DiskAnnMode : uint8_t { kInMemory, kHybrid, kOnDisk };

}  // namespace tavrin::vector

// MmapAdjacency: neighbour rows in one memory-mapped file, so that a graph
// larger than memory can be built. The file (docs/formats/neighbor_rows.md)
// has no header: row r is max_degree little-endian u32 slots at byte
// r * max_degree * 4, its ids first and 0xFFFFFFFF in the empty slots after
// them. The file only serves one build; it is synced once, when the finished
// rows are flattened, and stays on disk afterwards with the last graph in it.
//
// Thread safety: replace_row and try_add_neighbor take one of 256 stripe
// locks (the top 8 bits of a multiplicative hash of the row), so they are
// atomic against each other for a row. read_row takes no lock and may see
// a row being replaced half old, half new; every slot is read and written
// whole (a relaxed 32-bit atomic), so an id is never torn.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "durable/file_system.h"
#include "vector/errors.h"
#include "vector/neighbor_rows.h"

namespace tavrin::vector {

class MmapAdjacency final : public NeighborRows {
 public:
  ~MmapAdjacency() override;

  uint64_t node_count() const override { return n_; }
  uint64_t max_degree() const override { return max_degree_; }
  const std::string& path() const { return path_; }

  // REQUIRES (all three): r < n.
  void read_row(uint32_t r, std::vector<uint32_t>& out) const override;
  void prefetch_row(uint32_t r) const override;
  void replace_row(uint32_t r, std::span<const uint32_t> ids) override;
  TryAddOutcome try_add_neighbor(uint32_t r, uint32_t id) override;

  // Writes the whole map to the file (msync) and waits for the disk. Only
  // the final flattening asks for it; the rows are never synced otherwise.
  Status sync();

  // The stripe lock of row r: (r * 0x9E3779B97F4A7C15 mod 2^64) >> 56.
  static size_t stripe_of(uint32_t r) {
    return static_cast<size_t>((uint64_t{r} * 0x9E3779B97F4A7C15ull) >> 56);
  }

 private:
  friend Result<std::unique_ptr<MmapAdjacency>, MmapAdjacencyError>
  create_neighbor_rows_file(durable::FileSystem& fs, const std::string& path,
                            uint64_t n, uint64_t max_degree);
  MmapAdjacency() = default;

  uint32_t* row(uint32_t r) const { return slots_ + uint64_t{r} * max_degree_; }

  std::string path_;
  std::unique_ptr<durable::File> file_;
  std::unique_ptr<durable::MappedRegion> map_;
  uint32_t* slots_ = nullptr;
  uint64_t n_ = 0;
  uint64_t max_degree_ = 0;
  std::array<std::mutex, 256> stripes_;
};

// Creates the rows file at `path` with every slot empty, creating missing
// parent directories, and maps it. Whatever is at `path` (an earlier rows
// file, a symbolic link) is removed first and the file created exclusively
// (0644), so nothing is ever written through a link. The file's blocks
// are reserved before the map is written, so a full disk fails here rather
// than faulting later. Refusals, in this order: max_degree 0, n 0,
// n * max_degree overflowing or reaching 2^62 (nothing is created), then
// I/O errors (the file is closed and left on disk).
Result<std::unique_ptr<MmapAdjacency>, MmapAdjacencyError>
create_neighbor_rows_file(durable::FileSystem& fs, const std::string& path,
                          uint64_t n, uint64_t max_degree);

}  // namespace tavrin::vector

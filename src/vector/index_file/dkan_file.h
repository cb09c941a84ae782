// DkanFile: an opened index file, mapped read-only. Only what a query needs
// is touched; the sections are read where they lie, at whatever byte
// alignment the layout gives them (the neighbour rows and vectors start
// unaligned when n * m is not a multiple of 4).
//
// Opening refuses anything a damaged or hostile file could use to read out
// of bounds: a short file, a wrong magic or version, a layout whose products
// do not fit 64 bits or that the file does not hold, an entry point or a
// neighbour id at or beyond n, a PQ code at or beyond ksub. Once open,
// every read below is in bounds.
//
// Immutable after open: any number of threads may read it at once. It owns
// its map (released when it dies); the descriptor is closed at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "vector/disk_ann_mode.h"
#include "vector/errors.h"
#include "vector/index_file/dkan_format.h"
#include "vector/pq.h"

namespace tavrin::vector {

enum class DkanSection : uint8_t { kCodebook, kCodes, kAdjacency, kVectors };

struct SectionAdvice {
  DkanSection section;
  durable::MapAdvice advice;
  bool operator==(const SectionAdvice&) const = default;
};

// The access hints of a mode, for the non-empty sections of `layout`.
// kAuto (no mode given) means 'in-memory' without PQ (m = 0) and 'hybrid'
// with it.
std::vector<SectionAdvice> dkan_access_hints(const DiskAnnHeader& header,
                                             const SectionLayout& layout,
                                             DiskAnnMode mode);

// The PQ shape `header` declares, as a searcher needs it: nullopt without PQ
// (m = 0); otherwise the shape, or the text refusing it: PqConfig's shape
// check ("dim, m, ksub must all be > 0", "dim ({}) must be divisible by m
// ({})", "ksub ({}) must be <= 256 so codes fit in u8"), then "centroid
// buffer length {} doesn't match m*ksub*dsub = {}" (floats of the codebook
// section against m * ksub * dim / m).
Result<std::optional<PqShape>> dkan_pq_shape(const DiskAnnHeader& header,
                                             const SectionLayout& layout);

class DkanFile {
 public:
  // Opens and maps the regular file at `path`, checks it (in this order:
  // TooSmall before any map, BadMagic, BadVersion, Truncated, then the
  // contents: AdjacencyMismatch for an entry point or neighbour id >= n,
  // CodebookMismatch for a code >= ksub) and gives the kernel the mode's
  // access hints. Failures to open, size or map are Io. A file whose PQ
  // shape dkan_pq_shape refuses has its rows and codes at places the header
  // cannot give, so they are not checked: such a file opens for its
  // vectors alone (read in place, within the layout), and Searcher::load
  // refuses it with that shape's text.
  static Result<DkanFile, DiskAnnFormatError> open(
      durable::FileSystem& fs, const std::string& path,
      DiskAnnMode mode);

  // The same checks and hints over a map made elsewhere (or bytes wrapped
  // as one); the file takes it over.
  static Result<DkanFile, DiskAnnFormatError> from_region(
      std::unique_ptr<durable::MappedRegion> region,
      DiskAnnMode mode);

  DkanFile(DkanFile&&) noexcept = default;
  DkanFile& operator=(DkanFile&&) noexcept = default;

  const DiskAnnHeader& header() const { return header_; }
  const SectionLayout& layout() const { return layout_; }
  // The mode it was opened with, kAuto resolved as for the hints.
  DiskAnnMode mode() const { return mode_; }
  // Gives the process's hold on the whole pages of `section` back (a later
  // read maps them in again), for a section kept in memory elsewhere.
  void release(DkanSection section);
  // The whole map (at least layout().total bytes).
  std::span<const std::byte> bytes() const { return {base_, region_->size()}; }

  std::span<const std::byte> codebook_bytes() const {
    return {base_ + layout_.codebook_offset, layout_.codebook_length};
  }
  // The m code bytes of `slot`. REQUIRES: slot < n.
  const uint8_t* codes(uint32_t slot) const {
    return reinterpret_cast<const uint8_t*>(base_ + layout_.codes_offset) +
           uint64_t{slot} * header_.m;
  }
  // Element j of row `slot` (a neighbour id, or kEmptySlot).
  // REQUIRES: slot < n, j < max_degree.
  uint32_t neighbor(uint32_t slot, uint64_t j) const {
    return load_u32(base_ + layout_.adjacency_offset +
                    (uint64_t{slot} * header_.max_degree + j) * 4);
  }
  // The 4 * dim bytes of the vector of `slot`, or null when slot >= n.
  const std::byte* vector_bytes(uint64_t slot) const {
    if (slot >= header_.n) return nullptr;
    return base_ + layout_.vectors_offset + slot * header_.dim * 4;
  }
  // Copies the vector of `slot` into `out` (dim floats); false when
  // slot >= n.
  bool copy_vector(uint64_t slot, float* out) const;
  // The whole vector section, n * dim floats slot after slot.
  std::span<const std::byte> vectors_bytes() const {
    return {base_ + layout_.vectors_offset, layout_.vectors_length};
  }

 private:
  DkanFile(std::unique_ptr<durable::MappedRegion> region,
           const DiskAnnHeader& header, const SectionLayout& layout,
           DiskAnnMode mode)
      : region_(std::move(region)),
        base_(region_->data()),
        header_(header),
        layout_(layout),
        mode_(mode) {}

  std::unique_ptr<durable::MappedRegion> region_;
  const std::byte* base_;
  DiskAnnHeader header_;
  SectionLayout layout_;
  DiskAnnMode mode_;
};

}  // namespace tavrin::vector

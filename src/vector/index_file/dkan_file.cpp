/*
 * Turns a mapped index file into a DkanFile once its contents have passed the checks. open obtains
 * the map and hands it to from_region, which decodes the header, derives the section layout from
 * it and then scans rows and codes, so each step relies on bounds the step before has proved.
 * dkan_pq_shape decides whether those scans run at all, and dkan_access_hints picks the advice
 * passed on to the region. The region is owned throughout, so an early return with an error
 * destroys it.
 */
#include "vector/index_file/dkan_file.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "common/thread_pool.h"
#include "vector/neighbor_rows.h"

namespace tavrin::vector {
namespace {

using durable::MapAdvice;

using enum VectorErrorTraits::Kind;

DiskAnnFormatError dkan_file_io_error(const Status& status) {
  return DiskAnnFormatError::io(kIoError, status);
}

// Whether every neighbour id before the first empty slot of every row, and
// the entry point, are below n. Rows are scanned on the shared pool.
bool rows_in_range(const std::byte* rows, const DiskAnnHeader& h) {
  // An empty index passes whatever entry_point holds. Without this line the next test would refuse
  // it, since 0 >= 0.
  if (h.n == 0) return true;
  if (h.entry_point >= h.n) return false;
  const uint64_t width = h.max_degree;
  if (width == 0) return true;
  const uint32_t n = h.n;
  std::atomic<bool> ok{true};
  // The lambda captures ok by reference from this stack frame, so the scan has to be finished when
  // parallel_for returns. The flag only goes from true to false and guards no other data, so
  // relaxed access is enough. The other ranges read it once per row to stop early after a bad id.
  parallel_for(0, n, size_t{1} << 14, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end && ok.load(std::memory_order_relaxed); ++r) {
      const std::byte* row = rows + r * width * 4;
      for (uint64_t j = 0; j < width; ++j) {
        const uint32_t id = load_u32(row + j * 4);
        if (id == kEmptySlot) break;
        if (id >= n) {
          ok.store(false, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return ok.load();
}

// Whether every code byte is below ksub (always so from 256 on).
bool codes_in_range(const uint8_t* codes, uint64_t length, uint32_t ksub) {
  if (ksub >= 256 || length == 0) return true;
  std::atomic<bool> ok{true};
  parallel_for(0, length, size_t{1} << 20, [&](size_t begin, size_t end) {
    uint8_t top = 0;
    // Finds the largest byte of the range first and compares it once, instead of testing byte by
    // byte. With ksub = 16, a range holding 3, 15 and 9 gives top = 15 and passes; a single 16 in
    // it fails the file.
    for (size_t i = begin; i < end; ++i) top = std::max(top, codes[i]);
    if (top >= ksub) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

// kAuto (no mode given) means 'in-memory' without PQ and 'hybrid' with it.
DiskAnnMode resolved_mode(const DiskAnnHeader& header, DiskAnnMode mode) {
  if (mode != DiskAnnMode::kAuto) return mode;
  return header.m == 0 ? DiskAnnMode::kInMemory : DiskAnnMode::kHybrid;
}

}  // namespace

std::vector<SectionAdvice> dkan_access_hints(const DiskAnnHeader& header,
                                             const SectionLayout& layout,
                                             DiskAnnMode mode) {
  const DiskAnnMode m = resolved_mode(header, mode);
  std::vector<SectionAdvice> out;
  // With m = 0 both PQ lengths are 0, so even an explicitly requested hybrid mode yields no hint
  // for codebook or codes.
  auto add = [&](DkanSection section, uint64_t length, MapAdvice advice) {
    if (length != 0) out.push_back({section, advice});
  };
  add(DkanSection::kAdjacency, layout.adjacency_length, MapAdvice::kRandom);
  if (m != DiskAnnMode::kInMemory) {
    add(DkanSection::kCodebook, layout.codebook_length, MapAdvice::kWillNeed);
    add(DkanSection::kCodes, layout.codes_length,
        m == DiskAnnMode::kHybrid ? MapAdvice::kWillNeed : MapAdvice::kRandom);
  }
  add(DkanSection::kVectors, layout.vectors_length,
      m == DiskAnnMode::kInMemory ? MapAdvice::kWillNeed : MapAdvice::kRandom);
  return out;
}

Result<std::optional<PqShape>> dkan_pq_shape(const DiskAnnHeader& header,
                                             const SectionLayout& layout) {
  if (header.m == 0) return std::optional<PqShape>();
  auto shape = PqConfig::validate_shape(header.dim, header.m, header.ksub);
  if (!shape) return std::move(shape).error();
  // The stored length comes from the header's own dsub, while the validated shape has dsub = dim /
  // m, so this catches a header whose dsub disagrees with its dim. For dim = 128, m = 8, ksub =
  // 256 the shape wants 8 * 256 * 16 = 32768 floats; a header saying dsub = 8 has 16384 and is
  // refused.
  const uint64_t have = layout.codebook_length / 4;
  const uint64_t want = shape->m * shape->ksub * shape->dsub;
  if (have != want)
    return Status::corruption(
        "centroid buffer length " + std::to_string(have) +
        " doesn't match m*ksub*dsub = " + std::to_string(want));
  return std::optional<PqShape>(*shape);
}

Result<DkanFile, DiskAnnFormatError> DkanFile::open(
    durable::FileSystem& fs, const std::string& path,
    DiskAnnMode mode) {
  auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
  if (!file) return dkan_file_io_error(file.error());
  auto size = (*file)->size();
  if (!size) return dkan_file_io_error(size.error());
  // Refused before mapping: an empty file cannot be mapped, and a short one
  // holds no header.
  if (*size < kDkanHeaderSize)
    return DiskAnnFormatError(kTooSmallForHeader, *size, kDkanHeaderSize);
  // Where size_t has 32 bits, the cast below would cut a larger size short and map the wrong
  // length.
  if (*size > std::numeric_limits<size_t>::max())
    return dkan_file_io_error(Status::from_errno(ENOMEM));
  auto region = (*file)->map(0, static_cast<size_t>(*size), /*writable=*/false);
  if (!region) return dkan_file_io_error(region.error());
  return from_region(std::move(region).value(), mode);
}

Result<DkanFile, DiskAnnFormatError> DkanFile::from_region(
    std::unique_ptr<durable::MappedRegion> region,
    DiskAnnMode mode) {
  const uint64_t size = region->size();
  const std::byte* base = region->data();
  // Tested here as well because a region can arrive without going through open, and the magic and
  // field reads below need these bytes.
  if (size < kDkanHeaderSize)
    return DiskAnnFormatError(kTooSmallForHeader, size, kDkanHeaderSize);
  if (load_u32(base) != kDkanMagic) {
    Magic got;
    // Copies the raw bytes rather than the decoded number, so the error shows them in file order.
    std::memcpy(got.data(), base, 4);
    return DiskAnnFormatError(kIndexBadMagic, magic_text(got));
  }
  const DiskAnnHeader header = decode_dkan_header(base);
  if (header.version != kDkanVersion)
    return DiskAnnFormatError(kIndexBadVersion, header.version, kDkanVersion);
  const auto layout = SectionLayout::of(header);
  // A layout past 64 bits needs more bytes than any file holds.
  const uint64_t required =
      layout ? layout->total : std::numeric_limits<uint64_t>::max();
  // total counts the header page too, so this one comparison puts all four sections inside the
  // map. A file longer than total is accepted. The test for a missing layout must come first, as
  // there is no total to read without one.
  if (!layout || size < layout->total)
    return DiskAnnFormatError(kIndexTruncated, size, required);

  // The shape first: with an impossible one the sections after the
  // codebook lie elsewhere than the layout says, and their scans would
  // report the damage under the wrong name.
  if (dkan_pq_shape(header, *layout)) {
    if (!rows_in_range(base + layout->adjacency_offset, header))
      return DiskAnnFormatError(kAdjacencyMismatch, header.max_degree,
                                header.n);
    if (header.m != 0 &&
        !codes_in_range(
            reinterpret_cast<const uint8_t*>(base + layout->codes_offset),
            layout->codes_length, header.ksub))
      return DiskAnnFormatError(kCodebookMismatch);
  }

  for (const SectionAdvice& hint : dkan_access_hints(header, *layout, mode)) {
    uint64_t offset = 0, length = 0;
    switch (hint.section) {
      case DkanSection::kCodebook:
        offset = layout->codebook_offset, length = layout->codebook_length;
        break;
      case DkanSection::kCodes:
        offset = layout->codes_offset, length = layout->codes_length;
        break;
      case DkanSection::kAdjacency:
        offset = layout->adjacency_offset, length = layout->adjacency_length;
        break;
      case DkanSection::kVectors:
        offset = layout->vectors_offset, length = layout->vectors_length;
        break;
    }
    region->advise_range(offset, length, hint.advice);
  }
  // The header and layout are kept as copies, so later accessors need not decode the map again.
  // The mode is stored resolved, which means mode() does not return kAuto.
  return DkanFile(std::move(region), header, *layout,
                  resolved_mode(header, mode));
}

void DkanFile::release(DkanSection section) {
  switch (section) {
    case DkanSection::kCodebook:
      return region_->release_pages(layout_.codebook_offset,
                                    layout_.codebook_length);
    case DkanSection::kCodes:
      return region_->release_pages(layout_.codes_offset, layout_.codes_length);
    case DkanSection::kAdjacency:
      return region_->release_pages(layout_.adjacency_offset,
                                    layout_.adjacency_length);
    case DkanSection::kVectors:
      return region_->release_pages(layout_.vectors_offset,
                                    layout_.vectors_length);
  }
}

// Goes through memcpy because a vector may start at an address not aligned for float. When slot is
// out of range, out is left untouched. With dim = 0 nothing is copied, yet a slot below n still
// gives true.
bool DkanFile::copy_vector(uint64_t slot, float* out) const {
  const std::byte* bytes = vector_bytes(slot);
  if (bytes == nullptr) return false;
  if (header_.dim != 0) std::memcpy(out, bytes, uint64_t{header_.dim} * 4);
  return true;
}

}  // namespace tavrin::vector

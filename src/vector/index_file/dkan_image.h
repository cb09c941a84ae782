// The writer of an index file: the whole file is assembled in memory as one
// image (header page, codebook, codes, neighbour rows, vectors) and then put
// on disk by write_index_file, beside its final name and renamed over it.
// Nothing ever edits an index file in place.
//
// A DkanImage is owned by the one thread that finishes a build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/checked_buffer.h"
#include "vector/errors.h"
#include "vector/index_file/dkan_format.h"
#include "vector/index_file/flat_graph.h"
#include "vector/pq.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

class DkanImage {
 public:
  // A zeroed image of the header's total length with the magic and header
  // written. The I/O error of ENOMEM ("i/o error: ...") when the layout
  // does not fit 64 bits or the memory is refused.
  static Result<DkanImage, DiskAnnFormatError> create(
      const DiskAnnHeader& header);

  // Copies the codebook. CodebookMismatch when its m, ksub or dsub differs
  // from the header's; SectionLength ("codebook", bytes) when its float
  // count does not fill the section.
  std::optional<DiskAnnFormatError> put_codebook(
      const DiskAnnCodebook& codebook);
  // Copies the n * m code bytes; SectionLength ("codes", bytes) otherwise.
  std::optional<DiskAnnFormatError> put_codes(std::span<const uint8_t> codes);
  // Copies the rows. AdjacencyMismatch (the graph's max_degree and n) when
  // either differs from the header; SectionLength ("graph", elements) when
  // the element count is not n * max_degree.
  std::optional<DiskAnnFormatError> put_graph(const FlatGraph& graph);
  // Copies the vector of every slot in slot order.
  // REQUIRES: source.count() == n and source.dim() == dim.
  void put_vectors(const VectorSource& source);

  const DiskAnnHeader& header() const { return header_; }
  const SectionLayout& layout() const { return layout_; }
  std::span<const std::byte> bytes() const { return bytes_.span(); }

 private:
  DkanImage(const DiskAnnHeader& header, const SectionLayout& layout,
            CheckedBuffer<std::byte> bytes)
      : header_(header), layout_(layout), bytes_(std::move(bytes)) {}

  DiskAnnHeader header_;
  SectionLayout layout_;
  CheckedBuffer<std::byte> bytes_;
};

// Puts `bytes` on disk at `path`: written to path + ".tmp", synced, renamed
// over `path`, and the directory synced; durable once it returns. Any
// failure is Io ("i/o error: <system text>"). Before the rename the target
// keeps its previous content and the temporary file is removed; when only
// the directory sync fails the target already reads the new content but a
// power cut may still take the rename back, so that is a failure too.
std::optional<DiskAnnFormatError> write_index_file(
    durable::FileSystem& fs, const std::string& path,
    std::span<const std::byte> bytes);

}  // namespace tavrin::vector

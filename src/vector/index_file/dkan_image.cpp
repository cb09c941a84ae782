/*
 * Assembles a complete index file in one buffer and puts it on disk. create sizes the buffer from
 * the header's layout, and each put method then checks its input against that header and copies it
 * to its own section, so the puts may run in any order. A section that is not put stays zero, and
 * nothing here records which ones were filled. write_index_file takes plain bytes and is
 * independent of the image.
 */
#include "vector/index_file/dkan_image.h"

#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/thread_pool.h"

namespace tavrin::vector {
namespace {

using enum VectorErrorTraits::Kind;

DiskAnnFormatError dkan_image_io_error(const Status& status) {
  return DiskAnnFormatError::io(kIoError, status);
}

}  // namespace

Result<DkanImage, DiskAnnFormatError> DkanImage::create(
    const DiskAnnHeader& header) {
  auto layout = SectionLayout::of(header);
  if (!layout) return dkan_image_io_error(Status::from_errno(ENOMEM));
  auto bytes = CheckedBuffer<std::byte>::zeroed(layout->total);
  if (!bytes) return dkan_image_io_error(bytes.error());
  encode_dkan_header(header, bytes->data());
  return DkanImage(header, *layout, std::move(bytes).value());
}

std::optional<DiskAnnFormatError> DkanImage::put_codebook(
    const DiskAnnCodebook& codebook) {
  const PqShape& shape = codebook.shape;
  // The three numbers are compared one by one because the length test below sees just their
  // product: m = 8, dsub = 16 and m = 16, dsub = 8 both give 32768 floats at ksub = 256.
  if (shape.m != header_.m || shape.ksub != header_.ksub ||
      shape.dsub != header_.dsub)
    return DiskAnnFormatError(kCodebookMismatch);
  const uint64_t got = uint64_t{4} * codebook.centroids.size();
  if (got != layout_.codebook_length)
    return DiskAnnFormatError(kSectionLength, "codebook", got,
                              layout_.codebook_length);
  if (got != 0)
    std::memcpy(bytes_.data() + layout_.codebook_offset,
                codebook.centroids.data(), got);
  return std::nullopt;
}

std::optional<DiskAnnFormatError> DkanImage::put_codes(
    std::span<const uint8_t> codes) {
  if (codes.size() != layout_.codes_length)
    return DiskAnnFormatError(kSectionLength, "codes", codes.size(),
                              layout_.codes_length);
  if (!codes.empty())
    std::memcpy(bytes_.data() + layout_.codes_offset, codes.data(),
                codes.size());
  return std::nullopt;
}

std::optional<DiskAnnFormatError> DkanImage::put_graph(const FlatGraph& graph) {
  // Both sides are compared separately, as 4 rows of 8 and 8 rows of 4 have the same element
  // count. The graph's counts are not stored; the empty slots in each row carry that information.
  if (graph.max_degree != header_.max_degree || graph.n != header_.n)
    return DiskAnnFormatError(kAdjacencyMismatch, graph.max_degree, graph.n);
  const uint64_t expected = uint64_t{header_.max_degree} * header_.n;
  if (graph.adjacency.size() != expected)
    return DiskAnnFormatError(kSectionLength, "graph", graph.adjacency.size(),
                              expected);
  if (expected != 0)
    std::memcpy(bytes_.data() + layout_.adjacency_offset,
                graph.adjacency.data(), expected * 4);
  return std::nullopt;
}

void DkanImage::put_vectors(const VectorSource& source) {
  TAVRIN_CHECK(source.count() == header_.n && source.dim() == header_.dim,
               "index image: vector source does not match the header");
  const size_t row = size_t{header_.dim} * 4;
  if (row == 0) return;
  std::byte* base = bytes_.data() + layout_.vectors_offset;
  // A by-value capture of the reference itself would copy the source object, so the lambda
  // captures a pointer.
  const VectorSource* src = &source;
  // Each slot is written to its own range of row bytes, so the workers need no lock.
  parallel_for(0, header_.n, 16384, [=](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s)
      std::memcpy(base + s * row, src->vector(s), row);
  });
}

std::optional<DiskAnnFormatError> write_index_file(
    durable::FileSystem& fs, const std::string& path,
    std::span<const std::byte> bytes) {
  Status s = durable::replace_file_atomically(fs, path, bytes, ".tmp");
  if (s.is_ok()) return std::nullopt;
  return dkan_image_io_error(s);
}

}  // namespace tavrin::vector

// Vectors that lie in files: a file of little-endian f32 vectors behind a
// header of header_skip bytes, mapped read-only and read in place as a
// vector source, and the conversion of a file of byte vectors (records of a
// 4-byte declared dimension and dim bytes) into such an f32 file.
//
// A MappedVectorFile is immutable once made; any number of threads may read
// it. It owns its map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "vector/errors.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

class MappedVectorFile final : public VectorSource {
 public:
  uint64_t count() const override { return n_; }
  uint64_t dim() const override { return dim_; }
  const float* vector(uint64_t i) const override { return data_ + i * dim_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<MappedVectorFile>, VectorFileError>
  map_vector_file(durable::FileSystem& fs, const std::string& path,
                  uint64_t header_skip, uint64_t dim);
  MappedVectorFile() = default;

  std::string path_;
  std::unique_ptr<durable::MappedRegion> map_;
  const float* data_ = nullptr;
  uint64_t n_ = 0;
  uint64_t dim_ = 0;
};

// Maps the regular file at `path` (a symbolic link as its last component,
// a FIFO or device is refused as Open). Refusals in this order: dim 0,
// header_skip not a multiple of 4 (neither touches the file), Open, fewer
// than header_skip bytes (TooSmall, need header_skip), no whole vector
// behind the header (TooSmall, need header_skip + dim * 4), a partial
// vector at the end (RegionNotMultiple).
Result<std::unique_ptr<MappedVectorFile>, VectorFileError> map_vector_file(
    durable::FileSystem& fs, const std::string& path, uint64_t header_skip,
    uint64_t dim);

// The read and write buffers of the conversion.
inline constexpr size_t kBvecsBufferBytes = 4u << 20;

// Writes the first `count` records of the byte-vector file at `bvecs_path`
// to `side_path` as count * dim f32 values, streaming through 4 MiB
// buffers. A file already at `side_path` (or a symbolic link there) is
// removed first and the side file created exclusively, 0644, so a link is
// never written through. Refusals: dim 0 (nothing touched), a record whose
// declared dimension is not dim, an input ending before `count` records,
// any other I/O failure. The side file is not synced; after a failure it
// stays as far as it was written.
std::optional<BvecsError> convert_bvecs_to_f32(durable::FileSystem& fs,
                                               const std::string& bvecs_path,
                                               uint64_t dim, uint64_t count,
                                               const std::string& side_path);

}  // namespace tavrin::vector

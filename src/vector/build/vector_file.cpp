/*
 * Turns files of vectors into float rows. map_vector_file checks the file's length against the
 * header and dim, maps it and points a MappedVectorFile at the floats behind the header.
 * convert_bvecs_to_f32 widens byte records to floats one record at a time, pulling them through a
 * BufferedReader and pushing them through a BufferedWriter, each of which keeps its own file
 * offset. The writer needs a last flush, because its tail stays in memory until then.
 */
#include "vector/build/vector_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vector/checked_buffer.h"

namespace tavrin::vector {

namespace {

using enum VectorErrorTraits::Kind;

// Failures of size() and map() pass through here too, so a caller sees them as kFileOpen as well.
VectorFileError open_error(const Status& s) {
  return VectorFileError::io(kFileOpen, s);
}

BvecsError bvecs_io(const Status& s) { return BvecsError::io(kBvecsIo, s); }

// Sequential reads of a file through one buffer.
class BufferedReader {
 public:
  explicit BufferedReader(durable::File& file)
      : file_(file), buffer_(kBvecsBufferBytes) {}

  // Fills `out` whole: true; the file ended first: false. Errors as Status.
  Result<bool> read_exact(std::byte* out, size_t length) {
    // One request may span a refill. With dim 100 a record takes 104 bytes, so 40,329 records
    // leave 88 bytes of a full 4 MiB buffer: the next record's dimension and 84 of its values come
    // from there, the other 16 from the next read.
    while (length > 0) {
      if (begin_ == end_) {
        auto got = file_.read_at(offset_, buffer_);
        if (!got) return got.error();
        // The file has ended, perhaps after part of the request was copied, so on false the
        // contents of out are incomplete.
        if (*got == 0) return false;
        offset_ += *got;
        begin_ = 0;
        end_ = *got;
      }
      const size_t take = std::min(length, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      length -= take;
    }
    return true;
  }

 private:
  durable::File& file_;
  std::vector<std::byte> buffer_;
  uint64_t offset_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Appends to a file through one buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(durable::File& file) : file_(file) {
    buffer_.reserve(kBvecsBufferBytes);
  }

  Status append(const std::byte* bytes, size_t length) {
    while (length > 0) {
      const size_t take = std::min(length, kBvecsBufferBytes - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      length -= take;
      // Flushing as soon as the buffer is full keeps `take` above zero on the next turn; with a
      // full buffer the loop would make no progress.
      if (buffer_.size() == kBvecsBufferBytes) {
        Status s = flush();
        if (!s.is_ok()) return s;
      }
    }
    return Status::ok();
  }

  Status flush() {
    if (buffer_.empty()) return Status::ok();
    Status s = file_.write_at(offset_, buffer_);
    // A failed write leaves offset_ and the buffered bytes as they were.
    if (!s.is_ok()) return s;
    offset_ += buffer_.size();
    buffer_.clear();
    return Status::ok();
  }

 private:
  durable::File& file_;
  std::vector<std::byte> buffer_;
  uint64_t offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<MappedVectorFile>, VectorFileError> map_vector_file(
    durable::FileSystem& fs, const std::string& path, uint64_t header_skip,
    uint64_t dim) {
  if (dim == 0) return VectorFileError(kZeroDim);
  // A map starts on a page boundary, so a header that is a multiple of 4 keeps the float pointer
  // made below aligned.
  if (header_skip % 4 != 0)
    return VectorFileError(kUnalignedHeaderSkip, header_skip);

  auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
  if (!file) return open_error(file.error());
  auto length = (*file)->size();
  if (!length) return open_error(length.error());
  // Checked before mapping: a file this short never needs a map.
  if (*length < header_skip)
    return VectorFileError(kFileTooSmall, *length, header_skip);
  // Cannot wrap, since the check above leaves the length at or above header_skip.
  const uint64_t region = *length - header_skip;
  uint64_t row_bytes;
  if (__builtin_mul_overflow(dim, uint64_t{4}, &row_bytes) ||
      region < row_bytes) {
    uint64_t need;
    if (__builtin_add_overflow(header_skip, row_bytes, &need))
      need = UINT64_MAX;
    return VectorFileError(kFileTooSmall, *length, need);
  }
  // With dim 3 and an 8-byte header, a 32-byte file has a region of 24 and gives n = 2; one of 33
  // bytes is refused here.
  if (region % row_bytes != 0)
    return VectorFileError(kRegionNotMultiple, region, row_bytes);
  if (*length > SIZE_MAX) return open_error(Status::from_errno(EFBIG));
  // Mapped from offset 0 because a map offset must be a multiple of the page size, which
  // header_skip need not be. The header is stepped over in data_ instead.
  auto map = (*file)->map(0, static_cast<size_t>(*length), /*writable=*/false);
  if (!map) return open_error(map.error());

  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<MappedVectorFile> out(new MappedVectorFile());
  out->path_ = path;
  out->map_ = std::move(map).value();
  out->data_ = reinterpret_cast<const float*>(out->map_->data() + header_skip);
  out->n_ = region / row_bytes;
  out->dim_ = dim;
  out->map_->advise_random();
  return out;
}

std::optional<BvecsError> convert_bvecs_to_f32(durable::FileSystem& fs,
                                               const std::string& bvecs_path,
                                               uint64_t dim, uint64_t count,
                                               const std::string& side_path) {
  if (dim == 0) return BvecsError(kZeroDim);
  auto in = fs.open(bvecs_path, durable::OpenMode::kReadOnlyRegular);
  if (!in) return bvecs_io(in.error());
  // The input is already open here, so a missing input leaves an old side file in place. ENOENT
  // only means there was nothing to remove.
  Status removed = fs.remove(side_path);
  if (!removed.is_ok() && removed.os_error() != ENOENT)
    return bvecs_io(removed);
  auto out = fs.open(side_path, durable::OpenMode::kCreateExclusive);
  if (!out) return bvecs_io(out.error());

  BufferedReader reader(**in);
  BufferedWriter writer(**out);
  // dim comes from the caller: memory it asks for may be refused.
  auto bytes = CheckedBuffer<std::byte>::zeroed(dim);
  if (!bytes) return bvecs_io(bytes.error());
  // zeroed() refuses a dim whose size in floats overflows, so dim * sizeof(float) below cannot
  // wrap.
  auto floats = CheckedBuffer<float>::zeroed(dim);
  if (!floats) return bvecs_io(floats.error());
  for (uint64_t r = 0; r < count; ++r) {
    std::byte declared_bytes[4];
    auto got = reader.read_exact(declared_bytes, 4);
    if (!got) return bvecs_io(got.error());
    if (!*got) return BvecsError(kUnexpectedEof, r, count);
    uint32_t raw;
    std::memcpy(&raw, declared_bytes, 4);
    const int32_t declared = static_cast<int32_t>(raw);
    // The sign is tested before widening, as -1 would turn into 2^64 - 1.
    if (declared < 0 || static_cast<uint64_t>(declared) != dim)
      return BvecsError(kBvecsDimMismatch, r, declared, dim);
    got = reader.read_exact(bytes->data(), dim);
    if (!got) return bvecs_io(got.error());
    if (!*got) return BvecsError(kUnexpectedEof, r, count);
    for (uint64_t d = 0; d < dim; ++d)
      floats->data()[d] =
          static_cast<float>(static_cast<uint8_t>(bytes->data()[d]));
    Status s = writer.append(reinterpret_cast<const std::byte*>(floats->data()),
                             dim * sizeof(float));
    if (!s.is_ok()) return bvecs_io(s);
  }
  // A small output reaches the file only here: 1000 records of dim 128 make 512,000 bytes, below
  // the 4 MiB at which append() writes.
  Status s = writer.flush();
  if (!s.is_ok()) return bvecs_io(s);
  return std::nullopt;
}

}  // namespace tavrin::vector

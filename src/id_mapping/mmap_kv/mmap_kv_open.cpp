// Creating and opening MKV1 files, and the classification of torn files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/coding.h"
#include "durable/mapped_words.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "durable/shadow_store/torn_class.h"

namespace tavrin::id_mapping {
namespace {

using durable::OpenMode;

// Renders exactly four bytes in decimal, so p must have four readable bytes. Four zero bytes give
// "[0, 0, 0, 0]", the form the torn-create message spells out.
std::string byte_list(const std::byte* p) {
  std::string out = "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(p[i]));
  }
  return out + "]";
}

std::string expected_magic() {
  return byte_list(reinterpret_cast<const std::byte*>(mkv1::kMagic));
}

}  // namespace

// Takes over the file and its mapping. base_ and layout_ are worked out from the members and
// geometry given here, so region_ must be initialised before base_. The geometry must already have
// passed validate_geometry and the min_file_size check, as create and open see to.
MmapKv::MmapKv(std::string path, std::unique_ptr<durable::File> file,
               std::unique_ptr<durable::MappedRegion> region,
               const MmapKvGeometry& geometry)
    : path_(std::move(path)),
      file_(std::move(file)),
      region_(std::move(region)),
      base_(region_->data()),
      geometry_(geometry),
      layout_(mkv1::Layout::of(geometry)) {
  // Whole buckets that fit behind the directory, rounded down: 1000 bytes left with 300-byte
  // buckets give 3. The subtraction is unsigned and would wrap for a file that ends before the
  // bucket region. check_header_bounds holds bucket_count against this number.
  const uint64_t room =
      (geometry.sparse_file_size - layout_.bucket_region_offset) /
      layout_.bucket_size;
  bucket_room_ = room;
}

MmapKv::~MmapKv() = default;

Result<std::unique_ptr<MmapKv>, MmapKvError> MmapKv::create(
    durable::FileSystem& fs, const std::string& path,
    const MmapKvGeometry& geometry) {
  // validate_geometry looks at the four header fields but not at the file size, which is why the
  // size has its own check below. It runs first because min_file_size computes from those fields.
  if (auto valid = validate_geometry(geometry); !valid) return valid.error();
  const uint64_t min_size = mkv1::min_file_size(geometry);
  if (geometry.sparse_file_size < min_size)
    return MmapKvError::invalid_file(
        "sparse_file_size " + std::to_string(geometry.sparse_file_size) +
        " too small (need at least " + std::to_string(min_size) + ")");

  const std::string parent = durable::parent_dir(path);
  if (parent != ".") {
    Status s = fs.create_dir(parent, /*parents=*/true);
    if (!s.is_ok()) return MmapKvError::io(s);
  }
  // Whatever lies at the path is replaced; the new file is created
  // exclusively so that a symbolic link planted there is never followed.
  Status removed = fs.remove(path);
  // ENOENT only means that there was nothing to replace. Any other failure ends the create before
  // a new file is made.
  if (!removed.is_ok() && removed.os_error() != ENOENT)
    return MmapKvError::io(removed);
  auto file = fs.open(path, OpenMode::kCreateExclusive);
  if (!file) return MmapKvError::io(file.error());
  // The file gets its full length before it is mapped, because touching a mapped page past the end
  // of a file raises a signal instead of returning an error. The extended range reads as zeros,
  // the magic included.
  Status s = (*file)->set_length(geometry.sparse_file_size);
  if (!s.is_ok()) return MmapKvError::io(s);
  auto region = (*file)->map(0, geometry.sparse_file_size, /*writable=*/true);
  if (!region) return MmapKvError::io(region.error());

  std::unique_ptr<MmapKv> kv(
      new MmapKv(path, std::move(*file), std::move(*region), geometry));
  // Reserves disk space for the header, the directory and bucket 0 before the first store through
  // the mapping. A full disk is thus reported here as a status, where a store into an unbacked
  // page could only fault.
  s = kv->reserve_through(kv->layout_.bucket_region_offset +
                          kv->layout_.bucket_size);
  if (!s.is_ok()) return MmapKvError::io(s);
  // The magic goes in last: a process killed anywhere before it leaves a
  // file whose magic reads zero, which an open classes as a torn create
  // rather than a store with a header and no bucket behind it.
  probe_at(MmapKvProbePoint::kCreating);
  // At global depth 0 the directory uses one entry (2^0), and it names bucket 0, which therefore
  // takes every key until the first split. The bucket is filled in before the entry and the header
  // that lead to it.
  kv->init_bucket(0, mkv1::BucketState::kStable, 0);
  probe_at(MmapKvProbePoint::kCreating);
  durable::mapped::store32(kv->directory_entry(0), 0);
  probe_at(MmapKvProbePoint::kCreating);
  kv->init_header();
  probe_at(MmapKvProbePoint::kCreating);
  kv->publish_magic();
  return kv;
}

// Writes every header field but the magic, which publish_magic adds afterwards. Plain stores are
// enough because create has not handed the store to anyone yet.
void MmapKv::init_header() {
  std::byte* h = base_;
  // Reserved bytes, the restructure journal among them, start zero.
  std::memset(h + mkv1::kOffJournalOp, 0,
              mkv1::kHeaderSize - mkv1::kOffJournalOp);
  store_u32(h + mkv1::kOffVersion, mkv1::kVersion);
  store_u32(h + mkv1::kOffKeySize, geometry_.key_size);
  store_u32(h + mkv1::kOffValSize, geometry_.val_size);
  store_u32(h + mkv1::kOffBucketCapacity, geometry_.bucket_capacity);
  store_u32(h + mkv1::kOffMaxGlobalDepth, geometry_.max_global_depth);
  // Depth 0 and a count of 1 must agree with the single bucket and directory entry that create has
  // just written.
  store_u32(h + mkv1::kOffGlobalDepth, 0);
  store_u32(h + mkv1::kOffBucketCount, 1);
  // The sizes from here to the slot size are derived values. open does not read them back: it
  // rebuilds the layout from the four geometry fields above.
  store_u64(h + mkv1::kOffDirectoryBytes, layout_.directory_bytes);
  store_u64(h + mkv1::kOffBucketRegion, layout_.bucket_region_offset);
  store_u32(h + mkv1::kOffBucketSize,
            static_cast<uint32_t>(layout_.bucket_size));
  store_u32(h + mkv1::kOffSlotSize, static_cast<uint32_t>(layout_.slot_size));
  // The empty free list is kNoBucket and not 0, since 0 is a valid bucket number.
  store_u32(h + mkv1::kOffFreeHead, mkv1::kNoBucket);
  store_u32(h + mkv1::kOffFreeCount, 0);
  store_u64(h + mkv1::kOffDirectorySeq, mkv1::kInitialSequence);
}

// The four bytes go in as one 32-bit store, so that a later open finds either no magic or the
// whole of it.
void MmapKv::publish_magic() {
  uint32_t magic = 0;
  std::memcpy(&magic, mkv1::kMagic, 4);
  // A release store: every write of the create is ordered before it.
  durable::mapped::store32(base_ + mkv1::kOffMagic, magic);
}

// Makes sure that disk space is reserved up to offset `end`, with reserved_end_ as the high-water
// mark. `end` must lie within the file, which allocate_bucket checks before it calls.
Status MmapKv::reserve_through(uint64_t end) {
  // One reservation per step keeps the calls rare while the file fills.
  constexpr uint64_t kReserveStep = uint64_t{1} << 20;
  if (end <= reserved_end_) return Status::ok();
  // Rounds up to the next whole step: an end of 1,500,000 becomes 2,097,152. The outer remainder
  // keeps an end that is already a multiple, such as 1,048,576, from gaining another step.
  uint64_t target = end + (kReserveStep - end % kReserveStep) % kReserveStep;
  // Rounding may pass the end of the file, so the target is cut back to its size.
  target = std::min(target, geometry_.sparse_file_size);
  TAVRIN_RETURN_IF_ERROR(file_->allocate(target));
  // Moved only after the allocation succeeded, so that a failed call is tried again next time.
  reserved_end_ = target;
  return Status::ok();
}

void MmapKv::init_bucket(uint32_t b, mkv1::BucketState state,
                         uint32_t local_depth) {
  // The bucket is unreachable from the directory while this runs, so plain
  // stores are safe; the release store that later publishes it orders them.
  std::byte* p = bucket(b);
  // A bucket taken from the free list still holds its old slots and counts, so the whole bucket is
  // cleared.
  std::memset(p, 0, layout_.bucket_size);
  store_u64(p + mkv1::kBucketSeq, mkv1::kInitialSequence);
  store_u32(p + mkv1::kBucketLocalDepth, local_depth);
  store_u32(p + mkv1::kBucketNextFree, mkv1::kNoBucket);
  durable::mapped::store32(p + mkv1::kBucketState,
                           static_cast<uint32_t>(state));
}

// Tells three kinds of torn file (shorter than a header, magic still zero, body cut short) from
// files that are not usable MKV1 at all, then lets recover_at_open repair what a stopped process
// left. The checks run in the order in which each makes the next read possible.
Result<std::unique_ptr<MmapKv>, MmapKvError> MmapKv::open(
    durable::FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, OpenMode::kReadWrite);
  if (!file) return MmapKvError::io(file.error());
  auto length = (*file)->size();
  if (!length) return MmapKvError::io(length.error());
  if (*length < mkv1::kHeaderSize)
    return MmapKvError::torn_at_open(
        durable::shadow_store::torn_class::kTruncatedBelowHeader,
        "file is " + std::to_string(*length) + " bytes (< " +
            std::to_string(mkv1::kHeaderSize) +
            "-byte header) — the create's set_len/header write never reached "
            "disk");

  // The length is read again for the mapping, and the mapped size is checked once more below, so
  // the header reads stay inside the region even if the file shrank after the first check.
  auto map_length = (*file)->size();
  if (!map_length) return MmapKvError::io(map_length.error());
  auto region = (*file)->map(0, *map_length, /*writable=*/true);
  if (!region) return MmapKvError::io(region.error());
  const uint64_t mapped = (*region)->size();
  const std::byte* h = (*region)->data();
  if (mapped < mkv1::kHeaderSize)
    return MmapKvError::invalid_file(
        "file too small for header: " + std::to_string(mapped) + " bytes");

  // Tested ahead of the general mismatch, which would otherwise report an unfinished create as a
  // foreign file.
  if (load_u32(h + mkv1::kOffMagic) == 0)
    return MmapKvError::torn_at_open(
        durable::shadow_store::torn_class::kZeroedMagic,
        "magic reads [0, 0, 0, 0] (expected " + expected_magic() +
            ") — the create's header page never reached disk");
  if (std::memcmp(h + mkv1::kOffMagic, mkv1::kMagic, 4) != 0)
    return MmapKvError::invalid_file("bad magic: " + byte_list(h) +
                                     " (expected " + expected_magic() + ")");
  // The version comes before the geometry, because the field offsets used below hold only for this
  // version.
  const uint32_t version = load_u32(h + mkv1::kOffVersion);
  if (version != mkv1::kVersion)
    return MmapKvError::invalid_file(
        "unsupported version " + std::to_string(version) +
        " (this build supports " + std::to_string(mkv1::kVersion) + ")");

  MmapKvGeometry geometry;
  // The header does not store the file size, so the mapped length stands in for it and decides how
  // many buckets fit.
  geometry.sparse_file_size = mapped;
  geometry.key_size = load_u32(h + mkv1::kOffKeySize);
  geometry.val_size = load_u32(h + mkv1::kOffValSize);
  geometry.bucket_capacity = load_u32(h + mkv1::kOffBucketCapacity);
  geometry.max_global_depth = load_u32(h + mkv1::kOffMaxGlobalDepth);
  // These values come from disk and are checked before any size is computed from them; a
  // bucket_capacity of 0 or 5000 is refused here.
  if (auto valid = validate_geometry(geometry); !valid) return valid.error();
  const uint64_t min_size = mkv1::min_file_size(geometry);
  if (mapped < min_size)
    return MmapKvError::torn_at_open(
        durable::shadow_store::torn_class::kTruncatedBody,
        "valid magic but the file is " + std::to_string(mapped) +
            " bytes — shorter than the " + std::to_string(min_size) +
            "-byte minimum its own header geometry declares (the size-extend "
            "transaction outran the data pages at power cut)");

  std::unique_ptr<MmapKv> kv(
      new MmapKv(path, std::move(*file), std::move(*region), geometry));
  // Must succeed before bucket_count is used below, since only recovery checks that the count fits
  // the file.
  if (auto recovered = kv->recover_at_open(); !recovered)
    return recovered.error();
  // The buckets in use were reserved when they were written; later ones are
  // reserved as they are allocated.
  kv->reserved_end_ = kv->layout_.bucket_region_offset +
                      uint64_t{kv->bucket_count()} * kv->layout_.bucket_size;
  return kv;
}

// Includes free and unpublished buckets: it marks the end of the bucket numbers handed out so far,
// and allocate_bucket gives a fresh bucket this number.
uint32_t MmapKv::bucket_count() const {
  return durable::mapped::load32(header(mkv1::kOffBucketCount));
}

// double_directory stores the new depth after all entries are in place; the acquire load lets a
// reader that sees the new depth see those entries too.
uint32_t MmapKv::global_depth() const {
  return durable::mapped::load32(header(mkv1::kOffGlobalDepth),
                                 std::memory_order_acquire);
}

// Flushes the whole mapping, whatever has changed. create and open do not call it, so a caller
// that needs the file to outlast a power cut must.
Status MmapKv::sync() { return region_->sync(0, region_->size()); }

}  // namespace tavrin::id_mapping

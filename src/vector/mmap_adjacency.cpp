/*
 * Keeps a fixed-width table of node ids in a mapped file and edits it in place. Creation checks
 * the sizes, reserves and maps the file, then marks every slot empty before the object is handed
 * out. Both writers hold the row's stripe lock for their whole scan, while readers take no lock
 * and stop at the first empty slot. Readers therefore depend on the writers keeping a row packed,
 * with ids before empty slots.
 */
#include "vector/mmap_adjacency.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/thread_pool.h"

namespace tavrin::vector {
namespace {

using enum VectorErrorTraits::Kind;
using row_words::load;
using row_words::store;

MmapAdjacencyError adjacency_io_error(const Status& status) {
  return MmapAdjacencyError::io(kIo, status);
}

}  // namespace

MmapAdjacency::~MmapAdjacency() = default;

Result<std::unique_ptr<MmapAdjacency>, MmapAdjacencyError>
create_neighbor_rows_file(durable::FileSystem& fs, const std::string& path,
                          uint64_t n, uint64_t max_degree) {
  if (max_degree == 0) return MmapAdjacencyError(kZeroMaxDegree);
  if (n == 0) return MmapAdjacencyError(kZeroNodes);
  uint64_t slots;
  // Staying below 2^62 slots keeps slots * 4 below 2^64, so the byte count cannot wrap.
  if (__builtin_mul_overflow(n, max_degree, &slots) || slots >= (1ull << 62))
    return MmapAdjacencyError(kSizeOverflow, n, max_degree);
  const uint64_t bytes = slots * 4;

  const std::string parent = durable::parent_dir(path);
  if (parent != ".") {
    Status st = fs.create_dir(parent, /*parents=*/true);
    if (!st.is_ok()) return adjacency_io_error(st);
  }
  // A file left by an earlier build (or a link someone put there) is
  // replaced, never written through: the new file is created exclusively.
  Status removed = fs.remove(path);
  // ENOENT only means there was nothing to replace.
  if (!removed.is_ok() && removed.os_error() != ENOENT)
    return adjacency_io_error(removed);
  auto file = fs.open(path, durable::OpenMode::kCreateExclusive);
  if (!file) return adjacency_io_error(file.error());
  // The reservation covers every block of the new length.
  Status st = (*file)->allocate(bytes);
  if (!st.is_ok()) return adjacency_io_error(st);
  auto length = (*file)->size();
  if (!length) return adjacency_io_error(length.error());
  auto map = (*file)->map(0, static_cast<size_t>(*length), /*writable=*/true);
  if (!map) return adjacency_io_error(map.error());

  std::unique_ptr<MmapAdjacency> rows(new MmapAdjacency());
  rows->path_ = path;
  rows->file_ = std::move(file).value();
  rows->map_ = std::move(map).value();
  // Borrowed from map_, which the object owns, so row pointers are valid only as long as the
  // mapping.
  rows->slots_ = reinterpret_cast<uint32_t*>(rows->map_->data());
  rows->n_ = n;
  rows->max_degree_ = max_degree;
  std::byte* base = rows->map_->data();
  // Four 0xFF bytes make one kEmptySlot, so the chunks can be filled bytewise and in any order.
  // Plain writes suffice because no other thread has the object yet.
  parallel_for(0, bytes, size_t{1} << 24, [base](size_t begin, size_t end) {
    std::memset(base + begin, 0xFF, end - begin);
  });
  return rows;
}

Status MmapAdjacency::sync() { return map_->sync(0, map_->size()); }

void MmapAdjacency::prefetch_row(uint32_t r) const {
  if (r >= n_) return;
  const char* bytes = reinterpret_cast<const char*>(row(r));
  const uint64_t length = max_degree_ * sizeof(uint32_t);
  // One hint per 64 bytes: a row of 64 slots is 256 bytes and gets four, at 0, 64, 128 and 192.
  for (uint64_t at = 0; at < length; at += 64) __builtin_prefetch(bytes + at);
}

void MmapAdjacency::read_row(uint32_t r, std::vector<uint32_t>& out) const {
  out.clear();
  const uint32_t* slots = row(r);
  for (uint64_t j = 0; j < max_degree_; ++j) {
    const uint32_t id = load(slots + j);
    if (id == kEmptySlot) break;
    out.push_back(id);
  }
}

void MmapAdjacency::replace_row(uint32_t r, std::span<const uint32_t> ids) {
  MutexLock lock(&stripes_[stripe_of(r)]);
  uint32_t* slots = row(r);
  uint64_t j = 0;
  for (; j < ids.size() && j < max_degree_; ++j) store(slots + j, ids[j]);
  // Clears what the old row left behind: with four slots, 7 8 9 replaced by 5 becomes 5 and three
  // empty slots.
  for (; j < max_degree_; ++j) store(slots + j, kEmptySlot);
}

TryAddOutcome MmapAdjacency::try_add_neighbor(uint32_t r, uint32_t id) {
  MutexLock lock(&stripes_[stripe_of(r)]);
  uint32_t* slots = row(r);
  uint32_t* first_empty = nullptr;
  for (uint64_t j = 0; j < max_degree_; ++j) {
    const uint32_t slot = load(slots + j);
    // An equal id behind an empty slot still counts as present.
    if (slot == id) return {TryAddOutcome::Kind::kAlreadyPresent, {}};
    if (slot == kEmptySlot && first_empty == nullptr) first_empty = slots + j;
  }
  if (first_empty != nullptr) {
    store(first_empty, id);
    return {TryAddOutcome::Kind::kAdded, {}};
  }
  // Full: no slot is empty, so the row is all max_degree slots.
  TryAddOutcome full{TryAddOutcome::Kind::kFull, {}};
  full.row.reserve(max_degree_);
  // Copied while the lock is still held, so no other writer can change the row midway through the
  // copy.
  for (uint64_t j = 0; j < max_degree_; ++j) full.row.push_back(load(slots + j));
  return full;
}

}  // namespace tavrin::vector

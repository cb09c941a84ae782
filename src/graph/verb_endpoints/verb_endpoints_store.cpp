/*
 * Creates or opens a slot file, maps it whole and serves slots and header counters straight from
 * the mapping. Both factories construct the object only after every file step has succeeded, so an
 * instance always has a live mapping. Slot writes change the mapped bytes, and sync() has to be
 * called before they can be relied on as durable. The entry count is accessed atomically, while
 * the high water is a plain load and store.
 */
#include "graph/verb_endpoints/verb_endpoints_store.h"

#include <atomic>
#include <cstring>

#include "common/coding.h"

namespace tavrin::graph {
namespace {

// std::atomic_ref requires an address aligned for uint64_t, so kEntryCountAt must keep that
// alignment within the mapping.
std::atomic_ref<uint64_t> entry_count_word(std::byte* header) {
  return std::atomic_ref<uint64_t>(
      *reinterpret_cast<uint64_t*>(header + vept::kEntryCountAt));
}

}  // namespace

// Relies on the declaration order of the members: slots_ and map_len_ read the member map_, which
// must be initialized before them. Destruction runs in reverse, unmapping before the file handle
// goes.
VerbEndpointsStore::VerbEndpointsStore(
    std::string path, std::unique_ptr<durable::File> file,
    std::unique_ptr<durable::MappedRegion> map, uint64_t capacity)
    : path_(std::move(path)),
      file_(std::move(file)),
      map_(std::move(map)),
      slots_(map_->data() + vept::kHeaderSize),
      map_len_(map_->size()),
      capacity_(capacity) {}

VerbEndpointsStore::~VerbEndpointsStore() = default;

auto VerbEndpointsStore::create(durable::FileSystem& fs,
                                const std::string& path, uint64_t length,
                                bool reserve_blocks) -> StoreResult {
  if (length < vept::kMinFileSize)
    return VerbEndpointsError::invalid_file(
        "requested size " + std::to_string(length) +
        " is smaller than header + 1 slot (" +
        std::to_string(vept::kMinFileSize) + ")");
  const std::string parent = durable::parent_dir(path);
  if (!parent.empty() && parent != ".") {
    if (Status s = fs.create_dir(parent, /*parents=*/true); !s.is_ok())
      return VerbEndpointsError::io(s);
  }
  auto file = fs.open(path, durable::OpenMode::kCreateOrOpenNoFollow);
  if (!file) return VerbEndpointsError::io(file.error());
  // Cut first: the old contents must not survive under the new header.
  if (Status s = (*file)->set_length(0); !s.is_ok())
    return VerbEndpointsError::io(s);
  // Growing from length zero yields zero bytes, which read as empty slots, so only the header has
  // to be written.
  if (Status s = (*file)->set_length(length); !s.is_ok())
    return VerbEndpointsError::io(s);
  if (reserve_blocks) {
    if (Status s = (*file)->allocate(length); !s.is_ok())
      return VerbEndpointsError::io(s);
  }
  std::array<std::byte, vept::kHeaderSize> header;
  // Leftover bytes too few for a slot stay unused: 8 MiB gives (8388608 - 256) / 18 = 466019 slots
  // with 10 bytes over.
  vept::encode_header(header, vept::capacity_for_length(length));
  if (Status s = (*file)->write_at(0, header); !s.is_ok())
    return VerbEndpointsError::io(s);
  auto size = (*file)->size();
  if (!size) return VerbEndpointsError::io(size.error());
  auto map = (*file)->map(0, *size, /*writable=*/true);
  if (!map) return VerbEndpointsError::io(map.error());
  const uint64_t capacity = vept::capacity_for_length(length);
  return std::shared_ptr<VerbEndpointsStore>(new VerbEndpointsStore(
      path, std::move(*file), std::move(*map), capacity));
}

auto VerbEndpointsStore::open(durable::FileSystem& fs, const std::string& path)
    -> StoreResult {
  auto file = fs.open(path, durable::OpenMode::kReadWriteNoFollow);
  if (!file) return VerbEndpointsError::io(file.error());
  auto size = (*file)->size();
  if (!size) return VerbEndpointsError::io(size.error());
  // Too short to map a header: decided before mapping.
  if (*size < vept::kHeaderSize) return vept::below_header_error(*size);
  auto map = (*file)->map(0, *size, /*writable=*/true);
  if (!map) return VerbEndpointsError::io(map.error());
  // The capacity comes from the checked file contents. On a failed check the local mapping and
  // handle are released on return.
  auto capacity = vept::check_file(
      std::span<const std::byte>((*map)->data(), (*map)->size()));
  if (!capacity) return std::move(capacity).error();
  return std::shared_ptr<VerbEndpointsStore>(new VerbEndpointsStore(
      path, std::move(*file), std::move(*map), *capacity));
}

uint64_t VerbEndpointsStore::entry_count() const {
  return entry_count_word(map_->data()).load(std::memory_order_acquire);
}

uint64_t VerbEndpointsStore::high_water() const {
  return load_u64(map_->data() + vept::kHighWaterAt);
}

void VerbEndpointsStore::write_slot(uint64_t i,
                                    const VerbEndpoints& endpoints) {
  std::byte* slot = slots_ + i * vept::kSlotSize;
  // Occupancy must be read before encode_slot overwrites the slot, or a rewrite would be
  // miscounted. Writing slot 4 twice in an empty base leaves an entry count of 1 and a high water
  // of 5.
  const bool was_occupied =
      static_cast<uint8_t>(slot[vept::kOccupiedAt]) == vept::kOccupied;
  vept::encode_slot(slot, endpoints);
  if (!was_occupied)
    entry_count_word(map_->data()).fetch_add(1, std::memory_order_acq_rel);
  // One builder writes a base, so the unaligned high water needs no atomic.
  if (i + 1 > high_water()) store_u64(map_->data() + vept::kHighWaterAt, i + 1);
}

Status VerbEndpointsStore::sync() { return map_->sync(0, map_->size()); }

}  // namespace tavrin::graph

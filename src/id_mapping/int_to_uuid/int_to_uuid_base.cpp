/*
 * Builds, opens and edits the mapped slot file. A create or an open leaves a valid header in the
 * mapping before the constructor runs, because the constructor takes the field layout, the
 * capacity and the slot address from those bytes. The header accessors then pick their offset and
 * word width from that layout. A builder fills slots, sets the live count and raises the watermark
 * through the writable mapping, and must call sync() afterwards, since create() syncs only the
 * header page.
 */
#include "id_mapping/int_to_uuid/int_to_uuid_base.h"

#include <algorithm>

#include "common/fatal.h"
#include "durable/mapped_words.h"

namespace tavrin::id_mapping {
namespace {

constexpr size_t kVersionAt = 4;

}  // namespace

IuidBase::IuidBase(std::string path, std::unique_ptr<durable::File> file,
                   std::unique_ptr<durable::MappedRegion> region,
                   uint64_t length, bool writable)
    : path_(std::move(path)),
      file_(std::move(file)),
      region_(std::move(region)),
      length_(length),
      writable_(writable) {
  // Reads the header, so the mapping must already hold a valid one. The capacity comes from the
  // header field, not from the length.
  const auto page =
      std::span<const std::byte>(region_->data(), iuid::kHeaderFieldsEnd);
  layout_ = &iuid::layout_of(page);
  capacity_ = iuid::read_header(page).capacity_slots;
  slots_ = region_->data() + iuid::kHeaderSize;
}

// Members are destroyed in reverse order of declaration, so region_ is unmapped before file_ is
// closed.
IuidBase::~IuidBase() = default;

Result<std::shared_ptr<IuidBase>, IdError> IuidBase::create(
    durable::FileSystem& fs, const std::string& path, uint64_t size,
    IdSpace id_space, uint64_t reserved_slots) {
  size = std::max(size, iuid::kHeaderSize);
  const std::string dir = durable::parent_dir(path);
  Status s = fs.create_dir(dir, /*parents=*/true);
  if (!s.is_ok()) return IdError::io(s);

  const std::string tmp = path + ".tmp";
  (void)fs.remove(tmp);  // a leftover of an interrupted create
  auto file = fs.open(tmp, durable::OpenMode::kCreateExclusive);
  if (!file) return IdError::io(file.error());

  // For failures up to and including the rename, while the temporary file still bears its own
  // name.
  auto fail = [&](const Status& why) {
    (void)fs.remove(tmp);
    return IdError::io(why);
  };
  // The header is written through the map, so its blocks are reserved
  // even when the slots stay sparse.
  reserved_slots = std::min(reserved_slots, iuid::capacity_for_size(size));
  // The clamp above keeps the reservation inside the file: a size of 4336 has (4336 - 4096) / 24 =
  // 10 slots, so a request for 25 reserves 10, which is 4096 + 240 bytes. With 0 only the header
  // is reserved.
  s = (*file)->allocate(iuid::kHeaderSize + reserved_slots * iuid::kSlotSize);
  if (s.is_ok()) s = (*file)->set_length(size);
  if (!s.is_ok()) return fail(s);
  auto region = (*file)->map(0, size, /*writable=*/true);
  if (!region) return fail(region.error());
  iuid::write_fresh_header(
      std::span<std::byte>((*region)->data(), iuid::kHeaderSize), id_space,
      iuid::capacity_for_size(size));
  // Header and length must be on disk before the rename, or a crash could leave `path` naming a
  // file with neither.
  s = (*region)->sync(0, iuid::kHeaderSize);
  if (s.is_ok()) s = (*file)->sync();  // the length
  if (s.is_ok()) s = fs.rename(tmp, path);
  if (!s.is_ok()) return fail(s);
  // Makes the rename itself durable. The temporary name no longer exists here, so an error skips
  // fail().
  s = fs.sync_dir(dir);
  if (!s.is_ok()) return IdError::io(s);
  std::shared_ptr<IuidBase> base(new IuidBase(
      path, std::move(*file), std::move(*region), size, /*writable=*/true));
  // A base from open() keeps 0 here, so write_slot() has no slot it would accept there.
  base->reserved_slots_ = reserved_slots;
  return base;
}

Result<std::shared_ptr<IuidBase>, IdError> IuidBase::open(
    durable::FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, durable::OpenMode::kReadWrite);
  if (!file) return IdError::io(file.error());
  auto size = (*file)->size();
  if (!size) return IdError::io(size.error());
  const uint64_t length = *size;
  // Checked before mapping, because a shorter file has no whole header to validate.
  if (length < iuid::kHeaderSize) return iuid::truncated_below_header(length);
  auto region = (*file)->map(0, length, /*writable=*/false);
  if (!region) return IdError::io(region.error());
  auto header = iuid::validate_file(
      std::span<const std::byte>((*region)->data(), length));
  if (!header) return std::move(header).error();
  return std::shared_ptr<IuidBase>(new IuidBase(
      path, std::move(*file), std::move(*region), length, /*writable=*/false));
}

uint32_t IuidBase::version() const {
  return durable::mapped::load32(header_ptr(kVersionAt));
}

// The acquire load pairs with the release exchange in raise_next_int(). The width must match the
// layout: a 64-bit load in a narrow header would take in the four bytes after the field.
uint64_t IuidBase::header_next_int() const {
  const std::byte* p = header_ptr(layout_->next_int_at);
  return layout_->wide ? durable::mapped::load64(p, std::memory_order_acquire)
                       : durable::mapped::load32(p, std::memory_order_acquire);
}

uint64_t IuidBase::header_live_count() const {
  const std::byte* p = header_ptr(layout_->live_count_at);
  return layout_->wide ? durable::mapped::load64(p)
                       : durable::mapped::load32(p);
}

void IuidBase::write_slot(uint64_t i, const UuidBytes& uuid) {
  TAVRIN_CHECK(writable_ && i < reserved_slots_ && i < capacity_,
               "IuidBase::write_slot: read-only base or slot beyond the "
               "reserved slots");
  // Slot 2, for example, starts at 4096 + 2 x 24 = 4144. The address is taken from region_ because
  // slots_ is a pointer to const.
  std::byte* s = region_->data() + iuid::kHeaderSize + i * iuid::kSlotSize;
  s[iuid::kSlotLiveAt] = std::byte{iuid::kSlotLive};
  std::memcpy(s + iuid::kSlotUuidAt, uuid.data(), uuid.size());
  std::memset(s + iuid::kSlotUuidAt + uuid.size(), 0,
              iuid::kSlotSize - iuid::kSlotUuidAt - uuid.size());
}

void IuidBase::set_live_count(uint64_t count) {
  // The check makes the narrowing cast below lossless; without it a count of 2^32 would be stored
  // as 0.
  TAVRIN_CHECK(writable_ && (layout_->wide || count <= UINT32_MAX),
               "IuidBase::set_live_count: read-only base or count too wide");
  std::byte* p = header_ptr(layout_->live_count_at);
  if (layout_->wide) {
    durable::mapped::store64(p, count);
  } else {
    durable::mapped::store32(p, static_cast<uint32_t>(count));
  }
}

void IuidBase::raise_next_int(uint64_t value) {
  TAVRIN_CHECK(writable_ && (layout_->wide || value <= UINT32_MAX),
               "IuidBase::raise_next_int: read-only base or value too wide");
  std::byte* p = header_ptr(layout_->next_int_at);
  if (layout_->wide) {
    auto word = durable::mapped::word<uint64_t>(p);
    uint64_t cur = word.load(std::memory_order_relaxed);
    // A failed exchange reloads `cur`, so the loop ends as soon as another thread has stored at
    // least `value`. Raising 5 to 9 while another thread stores 12 reloads 12 and leaves it there.
    while (cur < value &&
           !word.compare_exchange_weak(cur, value, std::memory_order_release))
      ;
  } else {
    auto word = durable::mapped::word<uint32_t>(p);
    uint32_t cur = word.load(std::memory_order_relaxed);
    const auto v = static_cast<uint32_t>(value);
    while (cur < v &&
           !word.compare_exchange_weak(cur, v, std::memory_order_release))
      ;
  }
}

Status IuidBase::sync() { return region_->sync(0, region_->size()); }

}  // namespace tavrin::id_mapping

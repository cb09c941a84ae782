// IuidBase: one open "IUID" slot file (int_to_uuid_format.h), mapped whole. The
// int_to_uuid store reads its current base through it; a compaction creates
// the next base with create() and fills it with write_slot() before it is
// published.
//
// Ownership: the object owns the file handle and the mapping; destruction
// unmaps and closes without a sync. Stores and passes share it through
// std::shared_ptr, so a base being replaced stays mapped until its last
// reader lets go.
//
// Thread safety: the read accessors may run on any number of threads. A base
// is written (write_slot, set_live_count) by one builder only before it is
// shared; raise_next_int() is an atomic maximum and may race with readers of
// header_next_int().
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/id_space.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/uuid_text.h"
#include "id_mapping/id_error.h"
#include "id_mapping/int_to_uuid/int_to_uuid_format.h"

namespace tavrin::id_mapping {

using UuidBytes = durable::UuidBytes;

class IuidBase {
 public:
  ~IuidBase();
  IuidBase(const IuidBase&) = delete;
  IuidBase& operator=(const IuidBase&) = delete;

  // Creates the base file at `path` for `id_space` with room for
  // (size - 4096) / 24 slots, every slot empty, next_int and live count 0.
  // A size below 4096 is raised to 4096 (no slots), so that the file always
  // holds its header. The file is built under "<path>.tmp" (created
  // exclusively after a stale one is removed), its header page synced, then
  // renamed over `path` and the directory synced: a crash leaves either no
  // file at `path` or a whole header. The slots are sparse but for the
  // first `reserved_slots` (at most the capacity), whose blocks are reserved
  // on disk: a compaction writes those through the map, where a full disk
  // would fault instead of failing, and write_slot() writes no other. The
  // parent directory is created when missing. The mapping is writable.
  // Errors: kIo (the temporary file is removed again).
  static Result<std::shared_ptr<IuidBase>, IdError> create(
      durable::FileSystem& fs, const std::string& path, uint64_t size,
      IdSpace id_space, uint64_t reserved_slots = 0);

  // Opens an existing base read-write (never creating it), maps it
  // read-only and runs iuid::validate_file(): kTornAtOpen (with its class)
  // and kInvalidFile as listed there, kIo for the file system.
  static Result<std::shared_ptr<IuidBase>, IdError> open(
      durable::FileSystem& fs, const std::string& path);

  const std::string& path() const { return path_; }
  // The file's length when it was opened or created.
  uint64_t file_length() const { return length_; }
  uint64_t capacity_slots() const { return capacity_; }
  // The wide (version 2, id space U64) layout.
  bool wide() const { return layout_->wide; }
  IdSpace id_space() const { return wide() ? IdSpace::kU64 : IdSpace::kU32; }
  uint32_t version() const;
  bool writable() const { return writable_; }

  // The header's allocation watermark and live count, read from the mapping.
  uint64_t header_next_int() const;
  uint64_t header_live_count() const;

  // Whether slot `i` is live; false beyond the capacity.
  bool slot_live(uint64_t i) const {
    return i < capacity_ &&
           static_cast<uint8_t>(
               slots_[i * iuid::kSlotSize + iuid::kSlotLiveAt]) ==
               iuid::kSlotLive;
  }
  // Copies the UUID of slot `i` into `out` and answers true when the slot is
  // live; false (out untouched) when it is empty or beyond the capacity.
  // Hints that slot `i` is read soon. Changes nothing.
  void prefetch_slot(uint64_t i) const {
    if (i < capacity_) __builtin_prefetch(slots_ + i * iuid::kSlotSize);
  }
  bool read_slot(uint64_t i, UuidBytes& out) const {
    if (i >= capacity_) return false;
    const std::byte* s = slots_ + i * iuid::kSlotSize;
    if (static_cast<uint8_t>(s[iuid::kSlotLiveAt]) != iuid::kSlotLive)
      return false;
    std::memcpy(out.data(), s + iuid::kSlotUuidAt, out.size());
    return true;
  }

  // Builder side. REQUIRES: writable(); `i` below the slots reserved at
  // create. Makes slot `i` live with `uuid` (bytes 17..23 zero).
  void write_slot(uint64_t i, const UuidBytes& uuid);
  // REQUIRES: writable(); a narrow base takes counts below 2^32.
  void set_live_count(uint64_t count);
  // Raises the header's next_int to `value` when it is lower (atomic
  // maximum). REQUIRES: writable(); a narrow base takes values below 2^32.
  void raise_next_int(uint64_t value);

  // Lowers the capacity that reads honour to at most `slots`, for a base
  // whose file may have been cut shorter than its mapping (a failed trim).
  // REQUIRES: no other thread reads this base meanwhile.
  void limit_capacity(uint64_t slots) {
    if (slots < capacity_) capacity_ = slots;
  }

  // msync of the whole mapping; durable once it returns OK.
  Status sync();

 private:
  IuidBase(std::string path, std::unique_ptr<durable::File> file,
           std::unique_ptr<durable::MappedRegion> region, uint64_t length,
           bool writable);

  std::byte* header_ptr(size_t offset) const {
    return region_->data() + offset;
  }

  std::string path_;
  std::unique_ptr<durable::File> file_;
  std::unique_ptr<durable::MappedRegion> region_;
  const iuid::Layout* layout_;
  const std::byte* slots_;
  uint64_t length_;
  uint64_t capacity_;
  uint64_t reserved_slots_ = 0;  // slots whose blocks create() reserved
  bool writable_;
};

}  // namespace tavrin::id_mapping

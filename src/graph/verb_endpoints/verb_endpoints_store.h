// VerbEndpointsStore: one open "VEPT" base file (vept_format.h), mapped whole,
// read-write and shared. The shadow-page backing reads its current base
// through it; a maintenance pass creates the next base with create() and
// fills it with write_slot() before anyone else sees it.
//
// Ownership: the object owns the file handle and the mapping; destruction
// unmaps and closes without a sync. Shared through std::shared_ptr, so that
// a base being replaced stays mapped until its last reader lets go.
//
// Thread safety: reads may run on any number of threads. Slots are written
// by one builder only, before the base is shared; entry_count is updated
// atomically (readers that count verbs load it without a lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "graph/verb_endpoints/verb_endpoints_error.h"
#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::graph {

class VerbEndpointsStore {
 public:
  using StoreResult =
      Result<std::shared_ptr<VerbEndpointsStore>, VerbEndpointsError>;

  // Creates (or truncates) the file at `path` with exactly `length` bytes,
  // (length - 256) / 18 slots, every slot empty, and a fresh header. The
  // parent directory is created when missing. The header is written with a
  // write call, so a full disk fails here instead of in the mapping; with
  // `reserve_blocks` the whole length is reserved on disk too (a builder
  // that writes slots through the mapping then cannot fault on a full disk).
  // A final symbolic link is refused. Nothing is synced.
  // Errors: kInvalidFile "requested size <L> is smaller than header + 1 slot
  // (274)"; kIo for the file system (the file stays as far as it got).
  static StoreResult create(durable::FileSystem& fs, const std::string& path,
                            uint64_t length, bool reserve_blocks = false);

  // Opens an existing file read-write (never creating it, never following a
  // final symbolic link), maps it whole and checks it (vept::check_file):
  // kTornAtOpen with its class, kInvalidFile, or kIo for the file system.
  static StoreResult open(durable::FileSystem& fs, const std::string& path);

  ~VerbEndpointsStore();
  VerbEndpointsStore(const VerbEndpointsStore&) = delete;
  VerbEndpointsStore& operator=(const VerbEndpointsStore&) = delete;

  const std::string& path() const { return path_; }
  uint64_t capacity_slots() const { return capacity_; }
  // The file's length when it was mapped.
  uint64_t map_len() const { return map_len_; }

  // The endpoints of slot `i`; nothing at or beyond the capacity or when the
  // slot is not occupied.
  std::optional<VerbEndpoints> read_slot(uint64_t i) const {
    return vept::decode_slot(slots_, capacity_, i);
  }
  // Occupied slots, as the header counts them (atomic load).
  uint64_t entry_count() const;
  // 1 + the highest slot index ever written, 0 when none.
  uint64_t high_water() const;

  // Builder side: writes slot `i` and keeps the header's counters (the
  // entry count raised when the slot was empty, the high water raised to
  // i + 1). REQUIRES: i < capacity_slots(); one writer.
  void write_slot(uint64_t i, const VerbEndpoints& endpoints);

  // msync of the whole mapping; durable once it returns OK.
  Status sync();

 private:
  VerbEndpointsStore(std::string path, std::unique_ptr<durable::File> file,
                     std::unique_ptr<durable::MappedRegion> map,
                     uint64_t capacity);

  std::string path_;
  std::unique_ptr<durable::File> file_;
  std::unique_ptr<durable::MappedRegion> map_;
  std::byte* slots_;
  uint64_t map_len_;
  uint64_t capacity_;
};

}  // namespace tavrin::graph

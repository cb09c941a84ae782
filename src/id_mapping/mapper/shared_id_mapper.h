// SharedIdMapper: a metadata index's handle on the durable id mapper that
// JavaScript hands it. Empty until install(); every operation copies the
// installed reference under a reader/writer lock and works on the copy
// without it, so a replacement never waits for a store read and an
// operation that copied the old mapper finishes on it.
//
// UUID texts are parsed by parse_uuid_hex (hyphens optional anywhere, 32
// hexadecimal digits of either case) and written by format_uuid (36
// lowercase characters, 8-4-4-4-12).
//
// While empty the lookups answer as if nothing were mapped, and only
// get_or_assign fails ("id mapper not injected").
//
// Ownership: holds one shared reference to the installed mapper; the mapper
// lives as long as any holder keeps one. Thread safety: every method may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_space.h"
#include "common/status.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "durable/shadow_store/read_mostly_mutex.h"

namespace tavrin::id_mapping {

class SharedIdMapper {
 public:
  SharedIdMapper() = default;
  SharedIdMapper(const SharedIdMapper&) = delete;
  SharedIdMapper& operator=(const SharedIdMapper&) = delete;

  // Installs `mapper` for an index of id space `index_space`, releasing the
  // one installed before. Refused, with the handle unchanged, when the two
  // id spaces differ: "setIdMapper: IdSpace mismatch — metadata index is
  // <U32|U64>, mapper is <U32|U64>" (failed_precondition).
  // REQUIRES: mapper is not null.
  Status install(std::shared_ptr<BinaryIdMapper> mapper, IdSpace index_space);

  // A copy of the installed reference, or null.
  std::shared_ptr<BinaryIdMapper> mapper() const;
  bool installed() const { return mapper() != nullptr; }

  // How many of `ints` map to a UUID (an int given twice counts twice).
  uint64_t count_live_ints(std::span<const uint64_t> ints) const;

  // The int of the UUID `text`, minted when new. Errors (the message is the
  // whole text): "id mapper not injected" while empty, whatever the text;
  // the UUID text rule's error; the mapper's error text.
  Result<uint64_t> get_or_assign(std::string_view text) const;

  // What get_or_assign_page answered.
  struct AssignedRows {
    std::vector<uint64_t> ints;  // rows [0, done): the int of each
    std::vector<uint8_t> known;  // rows [0, done): 1 when it had one before
    size_t done = 0;             // rows answered
    Status error;  // row `done`'s failure when done < the rows given
  };
  // get_or_assign of each text in order, as the calls one by one would
  // answer (the same ints and failure texts; a UUID seen again gets the int
  // of its first row and counts as known), stopping at the first row that
  // fails; rows after it are not minted. The new pairs are written together
  // (BinaryIdMapper::get_or_assign_page).
  AssignedRows get_or_assign_page(std::span<const std::string_view> texts) const;

  // The UUID texts of the ints that map to one, in the order given; ints
  // without one are left out.
  std::vector<std::string> ints_to_uuids(std::span<const uint64_t> ints) const;

  // Every int below the watermark (read once) that maps to a UUID,
  // ascending. One store lookup per int ever minted.
  std::vector<uint64_t> live_ints() const;

  // The live mapping count (the int_to_uuid store's).
  uint64_t size() const;

  // The int of the UUID `text`; none for a malformed text or an unmapped
  // UUID. Error: "shadow-page kv: <store error>" when the uuid_to_int store
  // cannot be read.
  Result<std::optional<uint64_t>> get_int(std::string_view text) const;

  // The UUID text of `entity_int`, or none.
  std::optional<std::string> get_uuid(uint64_t entity_int) const;

 private:
  mutable ReadMostlyMutex mu_;
  std::shared_ptr<BinaryIdMapper> mapper_ TAVRIN_GUARDED_BY(mu_);
};

}  // namespace tavrin::id_mapping

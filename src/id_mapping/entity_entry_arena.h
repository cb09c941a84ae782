// The entries of the in-memory id mapper: one (text, int) pair per entry,
// stored once and referenced by number from both lookup tables. Entries live
// in fixed chunks, so they never move and a number stays valid while the
// entry is live.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "id_mapping/compact_text.h"

namespace tavrin::id_mapping {

// Which tables reference an entry.
inline constexpr uint8_t kInUuidToInt = 1;
inline constexpr uint8_t kInIntToUuid = 2;

// One cache line: the text (inline when short, as a UUID is), the int, and
// the tables that reference it (0 when free).
struct alignas(64) EntityEntry {
  CompactText text;
  uint64_t id = 0;
  uint8_t tables = 0;
};

// Not thread-safe. An entry is freed when the last table lets go of it.
class EntityEntryArena {
 public:
  static constexpr int kChunkShift = 12;  // 4096 entries (256 KiB) per chunk
  static constexpr uint32_t kChunkSize = uint32_t{1} << kChunkShift;

  EntityEntryArena() = default;
  EntityEntryArena(EntityEntryArena&&) noexcept = default;
  EntityEntryArena& operator=(EntityEntryArena&&) noexcept = default;
  EntityEntryArena(const EntityEntryArena&) = delete;
  EntityEntryArena& operator=(const EntityEntryArena&) = delete;

  // A new entry referenced by `tables`; returns its number.
  uint32_t add(std::string_view text, uint64_t id, uint8_t tables) {
    uint32_t e;
    if (!free_.empty()) {
      e = free_.back();
      free_.pop_back();
    } else {
      TAVRIN_CHECK(used_ < UINT32_MAX - 1,
                   "EntityEntryArena: too many entries");
      e = used_++;
      if ((e >> kChunkShift) == chunks_.size())
        chunks_.emplace_back(new EntityEntry[kChunkSize]);
    }
    EntityEntry& entry = at(e);
    entry.text = CompactText(text);
    entry.id = id;
    entry.tables = tables;
    return e;
  }

  EntityEntry& at(uint32_t e) {
    return chunks_[e >> kChunkShift][e & (kChunkSize - 1)];
  }
  const EntityEntry& at(uint32_t e) const {
    return chunks_[e >> kChunkShift][e & (kChunkSize - 1)];
  }

  // Drops `table` from the entry's references; frees it when none is left.
  void leave(uint32_t e, uint8_t table) {
    EntityEntry& entry = at(e);
    entry.tables &= static_cast<uint8_t>(~table);
    if (entry.tables == 0) {
      entry.text = CompactText();
      free_.push_back(e);
    }
  }

  // Frees every entry and keeps the chunks for reuse.
  void clear() {
    for (uint32_t e = 0; e < used_; ++e) {
      EntityEntry& entry = at(e);
      if (entry.tables != 0) {
        entry.text = CompactText();
        entry.tables = 0;
      }
    }
    used_ = 0;
    free_.clear();
  }

 private:
  std::vector<std::unique_ptr<EntityEntry[]>> chunks_;
  uint32_t used_ = 0;           // entry numbers handed out so far
  std::vector<uint32_t> free_;  // freed numbers below used_
};

}  // namespace tavrin::id_mapping

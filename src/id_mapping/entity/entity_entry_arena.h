// The entries of the in-memory id mapper: one (text, int) pair per entry,
// stored once and referenced by number from both lookup tables. Entries live
// in chunks that are never reallocated, so they never move and a number stays
// valid while the entry is live. Chunks double from 16 entries to 4096 (256
// KiB) and stay at that size, so a small mapper stays small.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "id_mapping/entity/compact_text.h"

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
  static constexpr int kFirstShift = 4;   // the first chunk: 16 entries
  static constexpr int kChunkShift = 12;  // the largest: 4096 entries
  static constexpr uint32_t kChunkSize = uint32_t{1} << kChunkShift;
  // Entries held by the doubling chunks 0..8 together: 16 * (2^9 - 1).
  static constexpr uint32_t kGrowthEnd =
      ((uint32_t{1} << (kChunkShift - kFirstShift + 1)) - 1) << kFirstShift;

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
      const Place p = place(e);
      if (p.chunk == chunks_.size())
        chunks_.emplace_back(new EntityEntry[chunk_size(p.chunk)]);
    }
    EntityEntry& entry = at(e);
    entry.text = CompactText(text);
    entry.id = id;
    entry.tables = tables;
    return e;
  }

  EntityEntry& at(uint32_t e) {
    const Place p = place(e);
    return chunks_[p.chunk][p.offset];
  }
  const EntityEntry& at(uint32_t e) const {
    const Place p = place(e);
    return chunks_[p.chunk][p.offset];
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
  struct Place {
    size_t chunk;
    uint32_t offset;
  };
  static Place place(uint32_t e) {
    if (e >= kGrowthEnd) {
      const uint32_t past = e - kGrowthEnd;
      return {(kChunkShift - kFirstShift + 1) + (past >> kChunkShift),
              past & (kChunkSize - 1)};
    }
    // Chunk k (k <= 8) starts at 16 * (2^k - 1) and holds 16 * 2^k.
    const int k = std::bit_width((e >> kFirstShift) + 1) - 1;
    return {static_cast<size_t>(k),
            e - (((uint32_t{1} << k) - 1) << kFirstShift)};
  }
  static uint32_t chunk_size(size_t chunk) {
    const int shift = kFirstShift + static_cast<int>(chunk);
    return uint32_t{1} << (shift < kChunkShift ? shift : kChunkShift);
  }

  std::vector<std::unique_ptr<EntityEntry[]>> chunks_;
  uint32_t used_ = 0;           // entry numbers handed out so far
  std::vector<uint32_t> free_;  // freed numbers below used_
};

}  // namespace tavrin::id_mapping

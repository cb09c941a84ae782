// The verified opening: the value-width check, the consistency scan, and
// the completion of pairs that a power cut left half-written, narrated on
// standard error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/clock.h"
#include "common/log.h"
#include "common/saturating.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "durable/shadow_store/store_files.h"

namespace tavrin::id_mapping {
namespace {

// Stores above this many ints or entries get START and COMPLETE lines.
constexpr uint64_t kLargeStore = 99999;

// Taken from the monotonic clock, so a change of the wall time cannot distort a duration. Only the
// difference of two readings means anything.
uint64_t now_ns() {
  return static_cast<uint64_t>(Clock::system()->monotonic().count());
}

// "850.2ms", "3.41s".
std::string elapsed_text(uint64_t nanoseconds) {
  char text[48];
  // The branch is chosen before rounding: 999999999 still takes the first one and prints
  // "1000.0ms", while 1000000000 prints "1.00s".
  if (nanoseconds < 1000000000ull) {
    std::snprintf(text, sizeof text, "%.1fms", nanoseconds / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2fs", nanoseconds / 1e9);
  }
  return text;
}

// Hashes the first eight bytes only, copied with memcpy because the byte array need not be aligned
// for a uint64_t. The multiplier is odd, so different prefixes give different 64-bit products.
// UUIDs with the same prefix collide, which costs time but not correctness, since the set still
// compares whole keys.
struct UuidHash {
  size_t operator()(const UuidBytes& u) const {
    uint64_t h;
    std::memcpy(&h, u.data(), 8);
    return h * 0x9E3779B97F4A7C15ull;
  }
};

// The texts speak of a completed repair, so this may be called only after complete_torn_pair has
// succeeded for the pair. A kind without a case would yield the bare prefix.
std::string narration(const TornPair& p) {
  const std::string u = durable::format_uuid(p.uuid);
  const std::string i = std::to_string(p.entity_int);
  std::string line = "id-mapper torn-pair repair: ";
  switch (p.kind) {
    case TornKind::kMintLostIntToUuid:
      return line + "uuid_to_int holds " + u + " → int " + i +
             " but int_to_uuid[" + i +
             "] has no record — the mint's int_to_uuid append was lost at a "
             "power cut; completed the pair from the surviving half and "
             "advanced the watermark past " +
             i;
    case TornKind::kMintLostUuidToInt:
      return line + "int_to_uuid[" + i + "] holds " + u +
             " but uuid_to_int has no record of it — the mint's uuid_to_int "
             "append was lost at a power cut; completed the pair from the "
             "surviving half";
    case TornKind::kRemoveLostUuidToInt:
      return line + "int_to_uuid[" + i +
             "] carries a durable tombstone but uuid_to_int still holds " + u +
             " → " + i +
             " — the remove's uuid_to_int append was lost at a power cut; "
             "completed the remove (int " +
             i + " stays retired — ints are never reused)";
    case TornKind::kRemoveLostIntToUuid:
      return line + "uuid_to_int carries a durable tombstone for " + u +
             " but int_to_uuid[" + i +
             "] is still live — the remove's int_to_uuid tombstone was lost "
             "at a power cut; completed the remove (int " +
             i + " stays retired — ints are never reused)";
  }
  return line;
}

}  // namespace

MapperResult<std::shared_ptr<BinaryIdMapper>>
BinaryIdMapper::open_existing_unshared(durable::FileSystem& fs,
                                       BinaryIdMapperParams params) {
  // open_shared calls this with the registry mutex and both directory locks held. Each error
  // return below drops `opened`, so the caller never receives a mapper that failed verification.
  auto opened = open_unshared(fs, std::move(params));
  if (!opened) return opened;
  BinaryIdMapper& mapper = **opened;

  // Must come before the scan, which decodes each stored value by the mapper's id space: with a
  // different width the ints it read would be meaningless.
  const uint32_t value_size = mapper.uuid_to_int_->value_size();
  const uint32_t expected = int_value_size(mapper.id_space());
  if (value_size != expected)
    return BinaryIdMapperError::inconsistency_at_open(
        "uuid_to_int.mkv val_size=" + std::to_string(value_size) +
        " but int_to_uuid.bin id_space=" + id_space_name(mapper.id_space()) +
        " (expected " + std::to_string(expected) + "-byte ints)");

  const uint64_t started = now_ns();
  const uint64_t approx = mapper.uuid_to_int_->approx_len();
  // Either measure is enough: a next_int of 100000 counts as large even if few entries are left,
  // and 99999 does not. The entry count is approximate, which is acceptable because it affects
  // logging only.
  const bool large = mapper.next_int() > kLargeStore || approx > kLargeStore;
  if (large)
    log_line(
        "id-mapper consistency check START — "
        "uuid_to_int " +
        mapper.uuid_to_int_path() + " (~" + std::to_string(approx) +
        " entries), int_to_uuid " + mapper.int_to_uuid_path() + " (next_int " +
        std::to_string(mapper.next_int()) + ")");

  // Real contradictions come back as the scan's error and refuse the open. Only torn pairs reach
  // the repair, which logs its own COMPLETE line, hence the else branch for the large store below.
  auto scan = mapper.consistency_scan();
  if (!scan) return std::move(scan).error();
  if (!scan->torn.empty()) {
    if (auto s = mapper.repair_torn_pairs(*scan, started, large); !s)
      return std::move(s).error();
  } else if (large) {
    log_line("id-mapper consistency check COMPLETE — " +
             std::to_string(scan->forward) + " forward + " +
             std::to_string(scan->reverse) + " reverse entries verified in " +
             elapsed_text(now_ns() - started) + " (uuid_to_int " +
             mapper.uuid_to_int_path() + ")");
  }
  return opened;
}

// Writes nothing. The whole list is judged before the first completion, so a refusal leaves both
// stores as the scan found them.
MapperStatus BinaryIdMapper::check_torn_pairs(
    const std::vector<TornPair>& torn) const {
  const uint64_t watermark = next_int();
  // Saturates so that a watermark near the 64-bit maximum gives the maximum as ceiling instead of
  // wrapping to a small number that would refuse ordinary ints.
  const uint64_t ceiling = saturating_add(watermark, kTornRepairHeadroom);
  std::unordered_set<uint64_t> ints;
  std::unordered_set<UuidBytes, UuidHash> uuids;
  for (const TornPair& p : torn) {
    // Remove completions only delete the surviving half, so they claim neither an int nor a UUID
    // and have nothing to conflict over.
    if (p.kind != TornKind::kMintLostIntToUuid &&
        p.kind != TornKind::kMintLostUuidToInt)
      continue;
    // Only this kind can carry an int at or past the watermark, because the reverse pass visits
    // just the slots below it. The ceiling itself is refused: with a watermark of 500, an int of
    // 500 plus the headroom fails and the one before it passes.
    if (p.kind == TornKind::kMintLostIntToUuid &&
        (p.entity_int > int_limit() || p.entity_int >= ceiling))
      return BinaryIdMapperError::inconsistency_at_open(
          "torn-pair repair refused: uuid_to_int claims int=" +
          std::to_string(p.entity_int) + " for " +
          durable::format_uuid(p.uuid) + " but the derived watermark is " +
          std::to_string(watermark) + " (repair headroom " +
          std::to_string(kTornRepairHeadroom) +
          ") — a torn mint's int comes from the allocator and cannot sit this "
          "far past every durable record; this is corruption, not a power "
          "cut");
    // Two uuid_to_int entries can name the same empty slot, and completing both would let the
    // second put replace the first UUID.
    if (!ints.insert(p.entity_int).second)
      return BinaryIdMapperError::inconsistency_at_open(
          "torn-pair repair refused: two mint completions claim int=" +
          std::to_string(p.entity_int) +
          " — a legal mint never shares an int; this is corruption, not a "
          "power cut");
    // The mirror case: if slots 7 and 9 both hold a UUID that uuid_to_int lacks, the scan lists
    // both, and completing them would leave one slot contradicting the entry.
    if (!uuids.insert(p.uuid).second)
      return BinaryIdMapperError::inconsistency_at_open(
          "torn-pair repair refused: two mint completions claim UUID " +
          durable::format_uuid(p.uuid) +
          " — a legal history cannot leave one UUID torn twice; this is "
          "corruption, not a power cut");
  }
  return std::monostate{};
}

// Writes only the half that is missing or stale and leaves the surviving record alone. Expects a
// pair that check_torn_pairs has already accepted.
MapperStatus BinaryIdMapper::complete_torn_pair(const TornPair& p) {
  switch (p.kind) {
    case TornKind::kMintLostIntToUuid:
      // The watermark moves before the record is written, so the allocator cannot give this int to
      // another UUID: for int 41 it is raised to 42. Saturation keeps the largest int from
      // wrapping to 0.
      int_to_uuid_->raise_next_int(saturating_add(p.entity_int, 1));
      if (auto s = int_to_uuid_->put(p.entity_int, p.uuid); !s)
        return BinaryIdMapperError(std::move(s).error());
      return std::monostate{};
    case TornKind::kMintLostUuidToInt:
      // No raise is needed, since the reverse pass found this int below the watermark.
      return put_uuid_to_int(p.uuid, p.entity_int);
    case TornKind::kRemoveLostUuidToInt:
      if (auto s = uuid_to_int_->remove(p.uuid); !s)
        return BinaryIdMapperError::shadow_page_kv(std::move(s).error());
      return std::monostate{};
    // As in the other remove case, the watermark is left alone, so deleting the slot does not make
    // its int available again.
    case TornKind::kRemoveLostIntToUuid:
      if (auto s = int_to_uuid_->remove(p.entity_int); !s)
        return BinaryIdMapperError(std::move(s).error());
      return std::monostate{};
  }
  return std::monostate{};
}

MapperStatus BinaryIdMapper::repair_torn_pairs(const ConsistencyScan& scan,
                                               uint64_t started_ns,
                                               bool large) {
  if (auto s = check_torn_pairs(scan.torn); !s) return s;

  // Indexed by the numeric value of TornKind, and the summary below reads the slots by position.
  // Reordering the enumerators would mislabel the counts, and a fifth kind would write past the
  // array.
  uint64_t by_kind[4] = {0, 0, 0, 0};
  for (size_t n = 0; n < scan.torn.size(); ++n) {
    const TornPair& p = scan.torn[n];
    // A failure stops here with the earlier pairs already completed and nothing rolled back. The
    // open fails, and the next verified open scans afresh for what is left.
    if (auto s = complete_torn_pair(p); !s) return s;
    ++by_kind[static_cast<size_t>(p.kind)];
    if (n < kTornNarrationCap) log_line(narration(p));
  }
  const uint64_t total = scan.torn.size();
  if (total > kTornNarrationCap)
    log_line("id-mapper torn-pair repair: … and " +
             std::to_string(total - kTornNarrationCap) +
             " more (per-orphan narration capped at " +
             std::to_string(kTornNarrationCap) +
             "; the summary line carries the full count)");

  // The second scan checks the repaired stores as a whole, and its counts are the ones reported,
  // because the first scan's counts leave out the torn pairs. There is no second round of repair:
  // a single remaining torn pair refuses the open.
  auto again = consistency_scan();
  if (!again) return std::move(again).error();
  if (!again->torn.empty())
    return BinaryIdMapperError::inconsistency_at_open(
        "torn-pair repair did not converge: " +
        std::to_string(again->torn.size()) +
        " orphan(s) remain after completing " + std::to_string(total) +
        " — refusing to open (heal route: quarantine the store directory "
        "aside and reopen; the empty mapper engages the coordinated rebuild "
        "from canonical)");

  log_line(
      "id-mapper consistency check REPAIRED " + std::to_string(total) +
      " torn pair(s) at open — " + std::to_string(by_kind[0]) +
      " mint completion(s) into int_to_uuid, " + std::to_string(by_kind[1]) +
      " mint completion(s) into uuid_to_int, " + std::to_string(by_kind[2]) +
      " remove completion(s) into uuid_to_int, " + std::to_string(by_kind[3]) +
      " remove completion(s) into int_to_uuid; re-verify PASSED (" +
      std::to_string(again->forward) + " forward + " +
      std::to_string(again->reverse) + " reverse), next_int " +
      std::to_string(next_int()) + " (store " + uuid_to_int_path() + ")");
  // The time runs from before the first scan, so it covers both scans and the repair between them.
  if (large)
    log_line("id-mapper consistency check COMPLETE — " +
             std::to_string(again->forward) + " forward + " +
             std::to_string(again->reverse) + " reverse entries verified in " +
             elapsed_text(now_ns() - started_ns) + " (uuid_to_int " +
             uuid_to_int_path() + ")");
  return std::monostate{};
}

}  // namespace tavrin::id_mapping

// Reverse-record reservations: a removed entity's int and record, held for
// the add leg of an update in the same commit generation.
#include <bit>
#include <string>

#include "common/log.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

namespace {
// An absent record weighs zero, so a reservation whose record was dropped neither uses the pair
// budget nor gives anything back when it goes.
uint64_t pairs_of(const std::optional<ReverseRecord>& record) {
  return record ? reverse_record_pairs(*record) : 0;
}
}  // namespace

// Reservations hold for one commit generation: the first one made under a different number empties
// the map and zeroes the carried pairs, while further ones under the same number add to it. An
// unset generation differs from every number, so it also leads to a clear.
void MetadataIndex::roll_reservation_generation(uint64_t generation) {
  if (reservation_generation_ == generation) return;
  reservations_.clear();
  reservation_counters_.carried_pairs = 0;
  reservation_generation_ = generation;
}

// Moves the reservation out and erases it, so a uuid's reservation can be taken once; its pairs
// then stop counting against the budget.
std::optional<Reservation> MetadataIndex::take_reservation(
    std::string_view uuid) {
  auto it = reservations_.find(uuid);
  if (it == reservations_.end()) return std::nullopt;
  Reservation taken = std::move(it->second);
  reservations_.erase(it);
  const uint64_t p = pairs_of(taken.record);
  uint64_t& carried = reservation_counters_.carried_pairs;
  // The count is unsigned, so the subtraction stops at zero instead of wrapping to a huge value
  // that would make later records exceed the budget.
  carried = carried > p ? carried - p : 0;
  return taken;
}

void MetadataIndex::reserve_reverse_record(
    std::string_view uuid, uint64_t entity_int,
    std::optional<ReverseRecord> record, std::optional<uint64_t> generation) {
  ReservationCounters& counters = reservation_counters_;
  if (!generation) {
    // The whole map goes, not one entry. With a ceiling of 3, a fourth generation-less call finds
    // three entries, drops them and then stores its own.
    if (reservations_.size() >= reservation_limits_.ceiling) {
      const size_t dropped = reservations_.size();
      reservations_.clear();
      counters.carried_pairs = 0;
      // With no generation set, the next call that carries one clears whatever generation-less
      // calls have added since.
      reservation_generation_.reset();
      const uint64_t d = ++counters.ceiling_drops;
      log_line_with_prefix(
          "", "NativeMetadataIndex: dropped " + std::to_string(dropped) +
                  " entity-int reservation(s) at the generation-less ceiling "
                  "(" +
                  std::to_string(reservation_limits_.ceiling) +
                  ") \u2014 drop #" + std::to_string(d) +
                  ". Removal legs that arrive WITHOUT a commit generation "
                  "cannot be drained per commit, so the reservation map is "
                  "bounded instead. An update whose add leg lands after this "
                  "point re-mints its entity int and orphans that entity's "
                  "graph adjacency; tavrin 10.x always passes a generation, "
                  "so this indicates a caller on the older provider "
                  "signature.");
    }
  } else {
    roll_reservation_generation(*generation);
  }
  // With a budget of 10 and 8 pairs carried, a 2-pair record fits exactly; a 3-pair one is
  // dropped, but its entity int is still reserved below.
  const uint64_t p = pairs_of(record);
  const uint64_t t = counters.carried_pairs + p;
  if (t <= reservation_limits_.pair_budget) {
    counters.carried_pairs = t;
  } else {
    record.reset();
    const uint64_t r = ++counters.record_drops;
    // True for 1, 2, 4, 8 and so on, so a bulk removal logs a handful of lines rather than one per
    // dropped record.
    if (std::has_single_bit(r))
      log_line_with_prefix(
          "", "NativeMetadataIndex: reverse-record reservations reached the "
              "pair budget (" +
                  std::to_string(reservation_limits_.pair_budget) +
                  ") \u2014 this commit is retiring entities in bulk, so "
                  "further reservations keep their entity int (identity "
                  "stays stable, graph adjacency is never orphaned) and drop "
                  "their reverse record. Drop #" +
                  std::to_string(r) +
                  ". A dropped record costs ONE heal walk, and only for an "
                  "entity whose removal turns out to be an update; a bulk "
                  "deletion pays nothing. Narrated at each doubling.");
  }
  // A replaced reservation gives its pairs back.
  if (auto it = reservations_.find(uuid); it != reservations_.end()) {
    const uint64_t old = pairs_of(it->second.record);
    counters.carried_pairs =
        counters.carried_pairs > old ? counters.carried_pairs - old : 0;
    // Emplace leaves an existing key as it is, so without this erase the old int and record would
    // stay and the new ones be lost.
    reservations_.erase(it);
  }
  reservations_.emplace(std::string(uuid),
                        Reservation{std::move(record), entity_int});
}

}  // namespace tavrin::metadata_index

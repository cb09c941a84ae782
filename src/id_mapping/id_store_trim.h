// What the arena trims of the two id stores share (ShadowPageMmapKv::
// trim_arenas, ShadowPageI2uStore::trim_arenas): the refusal texts of a base
// file, the target of each kind of base, and the rows of a delta log and
// its archives. The rows are ArenaTrimReport values; a refused row carries
// the file's current size as both sizes.
//
// Thread safety: the pure functions are safe anywhere; trim_delta_log_rows
// runs under the store's lock (the log has none of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result_objects.h"
#include "durable/file_system.h"
#include "durable/rotating_log.h"

namespace tavrin::id_mapping {

// A pin on the store: the base stays as it is.
std::string pinned_base_refusal(uint64_t min_pinned_generation);
// A maintenance build holds the base besides the store.
inline constexpr std::string_view kBuildHoldsBaseRefusal =
    "a maintenance build still holds this base off-lock \u2014 the trim "
    "refuses rather than shortening a file another walk has mapped";
// The target would cut slots already assigned.
std::string watermark_trim_refusal(uint64_t target_slots, uint64_t assigned);

// "<store label> delta": the label of a store's live delta log (its
// archives are "<store label> delta archive @<n>").
std::string delta_trim_label(std::string_view store_label);

// The slots an int_to_uuid base whose own watermark is `next_int` keeps:
// the smallest power of two not below 2 x next_int (1 when it is 0), so
// that the base still has room to grow into; saturates at 2^64 - 1.
uint64_t int_to_uuid_trim_slots(uint64_t next_int);

// The length a uuid_to_int base is cut to: the end of its last allocated
// bucket, but at least `min_file_size` (header, full directory and two
// buckets), and never more than `current_length`.
uint64_t uuid_to_int_trim_target(uint64_t allocated_end, uint64_t min_file_size,
                                 uint64_t current_length);

// Trims the store's live delta log to its used length
// (RotatingLog::trim_to_used, never below the 4096-byte header page) and
// appends its row labelled delta_trim_label(store_label); when that worked,
// trims each archive of the log in list order and appends one row each
// (durable::trim_archive_rows). A failed log trim appends a refused row
// ("the delta log could not be trimmed (<log error>) — it is unchanged")
// with the file's size on disk, and no archive rows.
// REQUIRES: the caller holds the lock that guards `log`.
void trim_delta_log_rows(durable::FileSystem& fs, durable::RotatingLog& log,
                         std::string_view store_label,
                         std::vector<ArenaTrimReport>* rows);

}  // namespace tavrin::id_mapping

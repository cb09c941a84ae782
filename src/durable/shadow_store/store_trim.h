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

namespace tavrin::durable::shadow_store {

// A pin on the store: the base stays as it is.
std::string pinned_base_refusal(uint64_t min_pinned_generation);
// A maintenance build holds the base besides the store.
inline constexpr std::string_view kBuildHoldsBaseRefusal =
    "a maintenance build still holds this base off-lock \u2014 the trim "
    "refuses rather than shortening a file another walk has mapped";
// "<store label> delta": the label of a store's live delta log (its
// archives are "<store label> delta archive @<n>").
std::string delta_trim_label(std::string_view store_label);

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

}  // namespace tavrin::durable::shadow_store

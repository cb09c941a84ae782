/*
 * Words the trim refusals and labels, and reports the trimming of a delta log as rows appended to
 * the caller's list. The live log is trimmed first, and its archives follow only if that
 * succeeded. Rows already in the list are kept, so one list can collect several trims.
 */
#include "durable/shadow_store/store_trim.h"

#include <algorithm>
#include <bit>

#include "durable/log_trim.h"

namespace tavrin::durable::shadow_store {

std::string pinned_base_refusal(uint64_t min_pinned_generation) {
  return "a time-travel view still pins generation " +
         std::to_string(min_pinned_generation) +
         " and holds its own mapping of this base \u2014 truncating under it "
         "would fault its next read. The reservation stands; the next clean "
         "close after the pin drops trims it.";
}

std::string delta_trim_label(std::string_view store_label) {
  std::string label(store_label);
  label += " delta";
  return label;
}

void trim_delta_log_rows(durable::FileSystem& fs, durable::RotatingLog& log,
                         std::string_view store_label,
                         std::vector<ArenaTrimReport>* rows) {
  const std::string label = delta_trim_label(store_label);
  const std::string path = durable::trim_row_path(log.path());
  auto sizes = log.trim_to_used();
  if (!sizes) {
    // The size is read from disk here because a failed trim returns no before and after sizes.
    rows->push_back(ArenaTrimReport::refused(
        label, path,
        durable::trim_refusal_reason("delta log", sizes.error().message()),
        durable::current_file_size(fs, log.path())));
    return;
  }
  rows->push_back(
      ArenaTrimReport::trimmed(label, path, sizes->before, sizes->after));
  // The archives get the delta label, not the bare store label, so their rows extend the live
  // log's name.
  durable::trim_archive_rows(fs, log.archives(), label, rows);
}

}  // namespace tavrin::durable::shadow_store

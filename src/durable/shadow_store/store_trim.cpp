#include "durable/shadow_store/store_trim.h"

#include <algorithm>
#include <bit>

#include "durable/log_trim.h"

namespace tavrin::id_mapping {

std::string pinned_base_refusal(uint64_t min_pinned_generation) {
  return "a time-travel view still pins generation " +
         std::to_string(min_pinned_generation) +
         " and holds its own mapping of this base \u2014 truncating under it "
         "would fault its next read. The reservation stands; the next clean "
         "close after the pin drops trims it.";
}

std::string watermark_trim_refusal(uint64_t target_slots, uint64_t assigned) {
  return "the trim target holds " + std::to_string(target_slots) +
         " slot(s) but the store has already assigned " +
         std::to_string(assigned) +
         " \u2014 refusing to shorten an arena below its own allocation "
         "watermark";
}

std::string delta_trim_label(std::string_view store_label) {
  std::string label(store_label);
  label += " delta";
  return label;
}

uint64_t int_to_uuid_trim_slots(uint64_t next_int) {
  if (next_int == 0) return 1;
  constexpr uint64_t kTopPower = uint64_t{1} << 63;
  // 2 x next_int, and its power of two, must both fit.
  if (next_int > kTopPower / 2) return UINT64_MAX;
  return std::bit_ceil(2 * next_int);
}

uint64_t uuid_to_int_trim_target(uint64_t allocated_end, uint64_t min_file_size,
                                 uint64_t current_length) {
  return std::min(std::max(allocated_end, min_file_size), current_length);
}

void trim_delta_log_rows(durable::FileSystem& fs, durable::RotatingLog& log,
                         std::string_view store_label,
                         std::vector<ArenaTrimReport>* rows) {
  const std::string label = delta_trim_label(store_label);
  const std::string path = durable::trim_row_path(log.path());
  auto sizes = log.trim_to_used();
  if (!sizes) {
    rows->push_back(ArenaTrimReport::refused(
        label, path,
        durable::trim_refusal_reason("delta log", sizes.error().message()),
        durable::current_file_size(fs, log.path())));
    return;
  }
  rows->push_back(
      ArenaTrimReport::trimmed(label, path, sizes->before, sizes->after));
  durable::trim_archive_rows(fs, log.archives(), label, rows);
}

}  // namespace tavrin::id_mapping

/*
 * Lifts the soft limit on open descriptors to the hard limit and collects the figures for a
 * report. Each 64-bit figure passes through clamp_limit() on its way in, and a failed step leaves
 * its fields at their earlier values instead of ending the call. The memory-map limit is read
 * last, whatever became of the descriptor limits.
 */
#include "durable/open_file_limit.h"

#include <sys/resource.h>

#include <cstddef>
#include <limits>

#include "common/text.h"

namespace tavrin::durable {
namespace {

constexpr uint32_t kRlimitU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

uint32_t clamp_limit(uint64_t value) {
  return value >= kRlimitU32Max ? kRlimitU32Max : static_cast<uint32_t>(value);
}

uint32_t parse_max_map_count(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return 0;
  std::string_view text = trim_white_space(bytes);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication so that the next line cannot wrap: after
    // 1844674407370955161 a digit 5 gives exactly 2^64 - 1 and passes, while a 6 returns 0.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return clamp_limit(value);
}

uint32_t read_max_map_count(FileSystem& fs, const std::string& path) {
  auto text = durable::read_file(fs, path);
  if (!text || text->size() > (1u << 20)) return 0;  // not a number file
  return parse_max_map_count(*text);
}

OpenFileLimitReport raise_open_file_limit() {
  OpenFileLimitReport report;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    report.soft_before = clamp_limit(limit.rlim_cur);
    report.soft_after = report.soft_before;
    report.hard = clamp_limit(limit.rlim_max);
    if (limit.rlim_cur < limit.rlim_max) {
      // setrlimit sets both limits at once, so the hard one is passed back as read.
      const rlimit raised{limit.rlim_max, limit.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        report.soft_after = report.hard;
        report.raised = true;
      }
    }
  }
  report.vm_max_map_count =
      read_max_map_count(durable::posix_file_system(), kMaxMapCountPath);
  return report;
}

}  // namespace tavrin::durable

#include "durable/open_file_limit.h"

#include <sys/resource.h>

#include <cstddef>
#include <limits>

#include "common/text.h"

namespace tavrin::durable {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Unicode White_Space.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed sequence at `p` of `len` bytes.
uint32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  uint32_t cp = p[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// `text` without white space at either end. REQUIRES: well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t len = sequence_length(p[begin]);
    if (!is_white_space(decode(p + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = end - 1;
    while ((p[start] & 0xC0) == 0x80) --start;  // back to the lead byte
    if (!is_white_space(decode(p + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

uint32_t clamp_limit(uint64_t value) {
  return value >= kU32Max ? kU32Max : static_cast<uint32_t>(value);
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

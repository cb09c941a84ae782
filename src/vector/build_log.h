// The lines a vector index build writes to standard error, each prefixed
// "[tavrin:diskann] ": progress of the insertion passes and of the
// reachability sweep on large builds, and the connectivity repair's account.
#pragma once

#include <string_view>

#include "common/log.h"

namespace tavrin::vector {

inline constexpr std::string_view kBuildLogPrefix = "[tavrin:diskann] ";

// One whole line, thread-safe (see log_line_with_prefix).
inline void build_log_line(std::string_view message) {
  log_line_with_prefix(kBuildLogPrefix, message);
}

}  // namespace tavrin::vector

// Core of `raiseOpenFileLimit`: lifts the process's soft limit on open file
// descriptors to its hard limit and reports the kernel's limit on memory maps
// per process. Never fails: what cannot be read or changed shows in the
// report (zeros, raised == false). The hard limit is never changed.
//
// The limit is process-wide, so a raise affects every thread; the engine
// never calls this itself. The binding reads no arguments (it does not fetch
// the call frame's) and sets the report's five properties in field order:
// softBefore, softAfter, hard, raised, vmMaxMapCount.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "durable/file_system.h"

namespace tavrin::durable {

// The result object `OpenFileLimitReport`, fields in its property order.
struct OpenFileLimitReport {
  uint32_t soft_before = 0;  // soft limit at entry
  uint32_t soft_after = 0;   // soft limit in force at return
  uint32_t hard = 0;
  bool raised = false;            // true only when the soft limit was changed
  uint32_t vm_max_map_count = 0;  // 0 when unreadable or not a number
};

inline constexpr char kMaxMapCountPath[] = "/proc/sys/vm/max_map_count";

// A 64-bit limit as reported: 4294967295 or more (no limit included) gives
// 4294967295.
uint32_t clamp_limit(uint64_t value);

// The report value of the max_map_count file's bytes: UTF-8 text, Unicode
// white space stripped from both ends, then an optional "+" and one or more
// ASCII digits of u64 range, clamped; anything else (invalid UTF-8, empty,
// a sign alone, "-", other characters, above 2^64 - 1) gives 0.
uint32_t parse_max_map_count(std::string_view bytes);

// Reads the whole file at `path` (to end of file: /proc files state no size)
// and parses it; 0 when it cannot be read.
uint32_t read_max_map_count(FileSystem& fs, const std::string& path);

// getrlimit(RLIMIT_NOFILE) (on failure the three limits are 0); when soft is
// below hard, setrlimit with soft = hard (on failure nothing changes); then
// read_max_map_count of kMaxMapCountPath.
OpenFileLimitReport raise_open_file_limit();

}  // namespace tavrin::durable

// The running process and others, by process id.
#pragma once

#include <cstdint>

namespace tavrin {

// This process's id.
int64_t this_process_id();

// True when no process with id `pid` exists any more (an id above 0 that
// the system does not know). A process that exists but that this one may
// not signal counts as existing. Ids are reused: a false answer may be
// about a newer process that got the same id.
bool process_has_ended(int64_t pid);

}  // namespace tavrin

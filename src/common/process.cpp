/*
 * Answers questions about process ids, with signal 0 as an existence probe that delivers nothing.
 */
#include "common/process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

namespace tavrin {

int64_t this_process_id() { return static_cast<int64_t>(::getpid()); }

bool process_has_ended(int64_t pid) {
  // An id too wide for pid_t would narrow to some other process's id.
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tavrin

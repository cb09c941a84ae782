/*
 * Logs the message, then aborts; the new-handler never returns, so operator new neither retries
 * nor throws.
 */
#include "common/fatal.h"

#include <cstdlib>
#include <new>

#include "common/log.h"

namespace tavrin {

void fatal(std::string_view message) {
  log_line(message);
  std::abort();
}

void install_fatal_new_handler() {
  std::set_new_handler([] { fatal("out of memory: allocation failed"); });
}

}  // namespace tavrin

#include "common/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

namespace tavrin {

void fatal(std::string_view message) {
  std::string line = "[tavrin] ";
  line.append(message);
  line.push_back('\n');
  // One write so that concurrent lines do not interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

void install_fatal_new_handler() {
  std::set_new_handler([] { fatal("out of memory: allocation failed"); });
}

}  // namespace tavrin

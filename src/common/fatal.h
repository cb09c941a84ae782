// Ending the process on a broken invariant of the engine itself (never on bad
// input or a damaged file, which are ordinary errors).
#pragma once

#include <string_view>

namespace tavrin {

// Writes "[tavrin] <message>" and a newline to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

// Installs a handler so that a failed allocation (std::bad_alloc anywhere in
// the engine) ends the process through fatal(). Idempotent.
void install_fatal_new_handler();

}  // namespace tavrin

#define TAVRIN_CHECK(cond, message)        \
  do {                                     \
    if (!(cond)) ::tavrin::fatal(message); \
  } while (0)

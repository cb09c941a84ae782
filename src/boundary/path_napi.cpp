/*
 * Reads a JavaScript string as a path, passing on a read failure unchanged and refusing text that
 * contains a NUL byte.
 */
#include "boundary/path_napi.h"

#include "boundary/convert_napi.h"
#include "common/text.h"

namespace tavrin::boundary {

Expected<std::string> read_path(napi_env env, napi_value value) {
  auto text = read_well_formed_string(env, value);
  if (!text) return text;
  if (text->find('\0') != std::string::npos)
    return BoundaryError::from(
        napi_invalid_arg,
        "path must not contain a NUL byte, got " + debug_quote(*text));
  return text;
}

}  // namespace tavrin::boundary

// File-system paths from JavaScript.
#pragma once

#include <node_api.h>

#include <string>

#include "boundary/error_napi.h"

namespace tavrin::boundary {

// A string that names a file: read as read_well_formed_string does (a lone
// surrogate would name the file of U+FFFD), then refused with InvalidArg
// "path must not contain a NUL byte, got <debug-quoted text>" when it holds
// a NUL, which the system would take as the path's end.
Expected<std::string> read_path(napi_env env, napi_value value);

}  // namespace tavrin::boundary

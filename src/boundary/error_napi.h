// BoundaryError: the error of every JavaScript-facing call, and its way into
// JavaScript as a thrown Error (message = text, code = Node-API status name).
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::boundary {

struct BoundaryError {
  // Node-API status; a status of 23 or above is recorded as 1024 ("Unknown").
  napi_status status = napi_generic_failure;
  std::string message;
  // A JavaScript exception this error carries (valid within the callback).
  napi_value value = nullptr;
  std::shared_ptr<BoundaryError> cause;

  // The engine's own failures: status GenericFailure.
  static BoundaryError generic(std::string message) {
    return {napi_generic_failure, std::move(message), nullptr, nullptr};
  }
  static BoundaryError from(napi_status status, std::string message);
  static BoundaryError from_status(const Status& status) {
    return generic(status.message());
  }

  // Appends text to the message (the " on Type.field" suffixes).
  BoundaryError& append(std::string_view text) {
    message.append(text);
    return *this;
  }
};

// A value or a BoundaryError.
template <class T>
using Expected = Result<T, BoundaryError>;

// The name of a Node-API status ("InvalidArg", "GenericFailure", ...),
// "Unknown" for anything outside the table.
const char* status_name(napi_status status);

// The JavaScript value representing `error`: the carried exception when it is
// an Error, else a new Error with `code` and `message` (and `cause`).
napi_value to_js_error(napi_env env, const BoundaryError& error);

// Raises `error` in JavaScript, unless an exception is already pending (the
// first failure of a call is the one JavaScript sees). The callback must then
// return nullptr.
void throw_boundary_error(napi_env env, const BoundaryError& error);

// Throws an Error with `message` and no `code` property.
void throw_plain_error(napi_env env, const char* message);

}  // namespace tavrin::boundary

/*
 * Turns a BoundaryError into a JavaScript exception. BoundaryError::from limits the status to what
 * the name table covers, to_js_error builds the Error object with that name as its code, and
 * throw_boundary_error raises it unless another exception is already pending. A Node-API failure
 * while building the object ends in fatal.
 */
#include "boundary/error_napi.h"

#include "common/fatal.h"

namespace tavrin::boundary {
namespace {

// Sizes kNames and bounds every lookup in it, so it must grow together with the table; a larger
// count alone would leave null names at the end.
constexpr int kKnownStatuses = 23;
constexpr napi_status kUnknownStatus = static_cast<napi_status>(1024);

napi_value make_string(napi_env env, std::string_view text) {
  napi_value v;
  if (napi_create_string_utf8(env, text.data(), text.size(), &v) != napi_ok)
    fatal("could not create an error string in JavaScript");
  return v;
}

}  // namespace

BoundaryError BoundaryError::from(napi_status status, std::string message) {
  // Negative values are folded as well: 22 is kept, while 23 and -1 both become 1024.
  if (static_cast<int>(status) >= kKnownStatuses ||
      static_cast<int>(status) < 0)
    status = kUnknownStatus;
  return {status, std::move(message), nullptr, nullptr};
}

const char* status_name(napi_status status) {
  // Indexed by the numeric status, so the order must follow the napi_status enum: napi_invalid_arg
  // is 1 and gives "InvalidArg".
  static const char* const kNames[kKnownStatuses] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  int index = static_cast<int>(status);
  if (index < 0 || index >= kKnownStatuses) return "Unknown";
  return kNames[index];
}

napi_value to_js_error(napi_env env, const BoundaryError& error) {
  // JavaScript can throw any value; a carried string, for example, fails this test and a new Error
  // is built from the status and message instead.
  if (error.value != nullptr) {
    bool is_error = false;
    if (napi_is_error(env, error.value, &is_error) == napi_ok && is_error)
      return error.value;
  }
  napi_value result;
  if (napi_create_error(env, make_string(env, status_name(error.status)),
                        make_string(env, error.message), &result) != napi_ok)
    fatal("could not create a JavaScript Error");
  // Recurses once per link, so the chain of causes must not contain a cycle.
  if (error.cause) {
    napi_value cause = to_js_error(env, *error.cause);
    if (napi_set_named_property(env, result, "cause", cause) != napi_ok)
      fatal("could not set the cause of a JavaScript Error");
  }
  return result;
}

void throw_boundary_error(napi_env env, const BoundaryError& error) {
  // With this status the exception is still pending in the environment. Code that clears it and
  // carries it in `value` must set another status, as wrap_in_new_instance does, or nothing would
  // be thrown here.
  if (error.status == napi_pending_exception) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok)
    fatal(
        "napi_is_exception_pending failed; the environment cannot be trusted");
  // The pending exception is taken out and thrown again unchanged; `error` is dropped.
  if (pending) {
    napi_value exception;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok)
      fatal("napi_get_and_clear_last_exception failed");
    napi_throw(env, exception);
    return;
  }
  // A carried exception is thrown again as it is.
  napi_throw(env,
             error.value != nullptr ? error.value : to_js_error(env, error));
}

void throw_plain_error(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
}

}  // namespace tavrin::boundary

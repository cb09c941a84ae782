// Conversion between JavaScript values and JsonValue.
//
// To JSON: integral numbers in [0, 2^32 - 1] become unsigned integers and
// those in [-2^31, 0) negative integers; every other finite number is a
// float; NaN and the infinities are refused (InvalidArg). BigInts become
// integers when they fit 64 bits, else their decimal text. Objects take
// their enumerable string keys, drop undefined values and sort their keys.
// Undefined (top level or in an array), symbols, functions and externals are
// refused (InvalidArg), as are arrays and objects nested more than
// kMaxJsonDepth levels deep, the outermost being level 1 (a cyclic value
// would otherwise recurse without end).
//
// To JavaScript: integers within ±(2^53 - 1) become numbers, other integers
// BigInts; objects get their keys in sorted order.
#pragma once

#include <node_api.h>

#include "boundary/binder_napi.h"
#include "boundary/convert_napi.h"
#include "common/json_value.h"

namespace tavrin::boundary {

constexpr int kMaxJsonDepth = 1023;

Expected<JsonValue> json_from_js(napi_env env, napi_value value);
Expected<napi_value> json_to_js(napi_env env, const JsonValue& value);

// JSON values as arguments and results of bound callables.
template <>
struct FromJs<JsonValue> : FromJsBy<json_from_js> {};
template <>
struct ToJs<JsonValue> : ToJsBy<json_to_js> {};

}  // namespace tavrin::boundary

/*
 * Converts JavaScript values to JsonValue and back by recursion. Inbound, from_js picks a path by
 * the value's kind and hands numbers, BigInts and objects to helpers; the object helper calls
 * from_js again for elements and properties with a depth one greater. Outbound, to_js switches on
 * the stored JSON type and calls itself for nested items. Failures travel back as a BoundaryError
 * inside the returned Expected.
 */
#include "boundary/json_napi.h"

#include <cmath>
#include <limits>

namespace tavrin::boundary {
namespace {

BoundaryError unrepresentable(napi_valuetype kind) {
  return BoundaryError::from(napi_invalid_arg,
                             std::string("Failed to convert napi value ") +
                                 kind_name(kind) + " into a JSON value");
}

Expected<JsonValue> from_js(napi_env env, napi_value value, int depth);

Expected<JsonValue> number_from_js(napi_env env, napi_value value) {
  auto d = read_f64(env, value);
  if (!d) return std::move(d).error();
  double x = *d;
  // Tested before the truncation check, because an infinity equals its own truncation and would
  // end up stored as a float.
  if (!std::isfinite(x))
    return BoundaryError::from(
        napi_invalid_arg,
        "Failed to convert napi value Number into a JSON number: not finite");
  if (x == std::trunc(x)) {
    // Negative zero passes x >= 0 and becomes unsigned 0, losing its sign. 4294967296.0 is
    // integral but outside both ranges, so it stays a float.
    if (x >= 0 && x <= 4294967295.0) return JsonValue(static_cast<uint64_t>(x));
    if (x < 0 && x >= -2147483648.0) return JsonValue(static_cast<int64_t>(x));
  }
  return JsonValue(x);
}

Expected<JsonValue> bigint_from_js(napi_env env, napi_value value) {
  auto big = read_bigint(env, value);
  if (!big) return std::move(big).error();
  bool fits = true;
  // Words run from least significant up, so the magnitude fits 64 bits when those above the first
  // are all zero.
  for (size_t i = 1; i < big->words.size(); ++i) fits &= big->words[i] == 0;
  uint64_t low = big->words[0];
  if (fits && !big->negative) return JsonValue(low);
  // The magnitude may reach 2^63, one more than int64_t's maximum, because -2^63 is representable.
  // The subtraction wraps as unsigned: low = 5 gives 2^64 - 5, which casts to -5.
  if (fits && big->negative && low <= (uint64_t{1} << 63))
    return JsonValue(static_cast<int64_t>(0 - low));
  napi_value text;
  // Reached when neither integer type can hold the value, such as 2^64 or -(2^63 + 1).
  napi_status st = napi_coerce_to_string(env, value, &text);
  if (st != napi_ok)
    return BoundaryError::from(st,
                               "Failed to convert BigInt into a JSON string");
  auto s = read_string(env, text);
  if (!s) return std::move(s).error();
  return JsonValue(std::move(*s));
}

Expected<JsonValue> object_from_js(napi_env env, napi_value value, int depth) {
  bool is_array = false;
  // Arrays also arrive as napi_object, so they are split off before the property names are read;
  // otherwise they would become objects keyed by index.
  napi_status st = napi_is_array(env, value, &is_array);
  if (st != napi_ok)
    return BoundaryError::from(st,
                               "Failed to detect whether given js is an array");
  if (is_array) {
    auto elements = read_array(env, value, [depth](napi_env e, napi_value v) {
      return from_js(e, v, depth + 1);
    });
    if (!elements) return std::move(elements).error();
    return JsonValue(std::move(*elements));
  }
  napi_value names;
  st = napi_get_property_names(env, value, &names);
  if (st != napi_ok)
    return BoundaryError::from(st,
                               "Failed to get property names of given object");
  uint32_t count = 0;
  st = napi_get_array_length(env, names, &count);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to get Array length");
  // Starts as an empty object, not null, so that an input without keys gives {}.
  JsonValue out = JsonValue::object();
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key;
    st = napi_get_element(env, names, i, &key);
    if (st != napi_ok)
      return BoundaryError::from(
          st, "Failed to get element with index `" + std::to_string(i) + "`");
    auto key_text = read_string(env, key);
    if (!key_text) return std::move(key_text).error();
    napi_value property;
    // This can run a getter; if it throws, the status is not napi_ok and the conversion ends here.
    st = napi_get_property(env, value, key, &property);
    if (st != napi_ok)
      return BoundaryError::from(
          st, "Failed to get property with field `" + *key_text + "`");
    // Skipped before from_js, which would refuse undefined: {a: undefined} gives {}.
    if (kind_of(env, property) == napi_undefined) continue;
    auto converted = from_js(env, property, depth + 1);
    if (!converted) return std::move(converted).error();
    // The key text is moved only now, since the failure message above still needs it.
    out[std::move(*key_text)] = std::move(*converted);
  }
  return out;
}

Expected<JsonValue> from_js(napi_env env, napi_value value, int depth) {
  // The outermost container has depth 0, so containers at depths 0 to 1022 pass and one at 1023 is
  // refused, while a scalar at 1023 still converts.
  napi_valuetype kind = kind_of(env, value);
  // `depth` counts the containers around `value`.
  if (kind == napi_object && depth >= kMaxJsonDepth)
    return BoundaryError::from(
        napi_invalid_arg,
        "Failed to convert napi value into a JSON value: "
        "nested deeper than " +
            std::to_string(kMaxJsonDepth) + " levels");
  switch (kind) {
    case napi_null:
      return JsonValue(nullptr);
    case napi_boolean: {
      auto b = read_bool(env, value);
      if (!b) return std::move(b).error();
      return JsonValue(*b);
    }
    case napi_string: {
      auto s = read_string(env, value);
      if (!s) return std::move(s).error();
      return JsonValue(std::move(*s));
    }
    case napi_number:
      return number_from_js(env, value);
    case napi_bigint:
      return bigint_from_js(env, value);
    case napi_object:
      return object_from_js(env, value, depth);
    default:
      return unrepresentable(kind);
  }
}

// Beyond this bound a double can no longer tell neighbouring integers apart: 2^53 and 2^53 + 1
// become the same number.
constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

Expected<napi_value> to_js(napi_env env, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return js_null(env);
    case JsonValue::value_t::boolean:
      return js_bool(env, value.get<bool>());
    case JsonValue::value_t::string:
      return js_string(env, value.get_ref<const std::string&>());
    case JsonValue::value_t::number_float:
      return js_f64(env, value.get<double>());
    case JsonValue::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(kMaxSafeInteger))
        return js_i64(env, static_cast<int64_t>(u));
      return js_bigint_u64(env, u);
    }
    case JsonValue::value_t::number_integer: {
      int64_t i = value.get<int64_t>();
      if (i >= -kMaxSafeInteger && i <= kMaxSafeInteger) return js_i64(env, i);
      // Negated after the cast to unsigned, since negating -2^63 as int64_t would overflow; here
      // it gives 2^63. The sign is passed separately.
      uint64_t magnitude =
          i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return js_bigint(env, i < 0, std::span<const uint64_t>(&magnitude, 1));
    }
    case JsonValue::value_t::array: {
      const auto& array = value.get_ref<const JsonValue::array_t&>();
      return js_array(env, array.size(),
                      [&](size_t i) { return to_js(env, array[i]); });
    }
    case JsonValue::value_t::object: {
      // Each item's Expected goes to the writer unexamined, so the loop itself does not stop at a
      // failed item.
      ObjectWriter writer(env);
      for (const auto& [key, item] : value.items())
        writer.set(key, to_js(env, item));
      return writer.finish();
    }
    case JsonValue::value_t::binary:
      break;
  }
  return BoundaryError::generic("Failed to convert a binary JSON value");
}

}  // namespace

Expected<JsonValue> json_from_js(napi_env env, napi_value value) {
  return from_js(env, value, 0);
}

Expected<napi_value> json_to_js(napi_env env, const JsonValue& value) {
  return to_js(env, value);
}

}  // namespace tavrin::boundary

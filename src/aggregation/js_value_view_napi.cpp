/*
 * Reads JavaScript values through Node-API one step at a time, as JsView objects that share one
 * JsReadContext. JsView::of classifies a value and copies out a scalar, while objects and arrays
 * keep only their handle until member, members or element reads further, each child one level
 * deeper. The context owns the texts the views point to, remembers member reads and holds the
 * first error. Once it has failed, further reads give null views, nothing or an empty list, so
 * callers must check failed() before they use a result.
 */
#include "aggregation/js_value_view_napi.h"

#include <algorithm>
#include <cmath>

#include "boundary/convert_napi.h"
#include "boundary/json_napi.h"

namespace tavrin::aggregation {

using boundary::BoundaryError;

namespace {

// The conversion's own refusal of a value without a JSON form.
BoundaryError refusal_of(napi_env env, napi_value value) {
  // The conversion is run only for its error, so that a value refused here reports the same
  // message as there; the fixed text below covers a value the conversion accepts.
  auto converted = boundary::json_from_js(env, value);
  if (!converted.is_ok()) return converted.error();
  return BoundaryError::from(napi_invalid_arg,
                             "Failed to convert napi value into a JSON value");
}

NumberValue number_of(double x) {
  NumberValue n;
  n.value = x;
  // Whole numbers in the 32-bit unsigned or signed range get an integer kind: 5 gives magnitude 5,
  // -3 the negative kind with magnitude 3. Others, such as 0.5 or 4294967296, keep the default
  // kind and only the double. Negative zero passes x >= 0 and becomes unsigned 0, though value
  // keeps its sign.
  if (x == std::trunc(x) && x >= 0 && x <= 4294967295.0) {
    n.kind = NumberValue::Kind::kUnsigned;
    n.magnitude = static_cast<uint64_t>(x);
  } else if (x == std::trunc(x) && x < 0 && x >= -2147483648.0) {
    n.kind = NumberValue::Kind::kNegative;
    n.magnitude = static_cast<uint64_t>(-x);
  }
  return n;
}

// The names of the members of Object.prototype.
bool is_object_prototype_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "__proto__",        "__defineGetter__", "__defineSetter__",
      "__lookupGetter__", "__lookupSetter__", "constructor",
      "hasOwnProperty",   "isPrototypeOf",    "propertyIsEnumerable",
      "toLocaleString",   "toString",         "valueOf"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

}  // namespace

const JsReadContext::MemberRead* JsReadContext::find_read(
    napi_value object, std::string_view name) const {
  // Handles are compared, not the objects behind them, so the same object under another handle is
  // a miss and is just read again. The pointer returned stays good because entries are only added
  // to a fixed array, never replaced.
  for (size_t i = 0; i < read_count_; ++i)
    if (reads_[i].object == object && reads_[i].name == name) return &reads_[i];
  return nullptr;
}

void JsReadContext::add_read(napi_value object, std::string_view name,
                             const std::optional<JsView>& result) {
  if (read_count_ < kCachedReads)
    reads_[read_count_++] = MemberRead{object, name, result};
}

JsView JsView::of(JsReadContext* context, napi_value value, int depth) {
  return of(context, value, boundary::kind_of(context->env(), value), depth);
}

JsView JsView::of(JsReadContext* context, napi_value value,
                  napi_valuetype type, int depth) {
  JsView view(context, value, depth);
  if (context->failed()) return view;
  napi_env env = context->env();
  // Children are viewed at depth_ + 1, so this limit also ends a recursive walk of an object that
  // contains itself.
  if (depth > boundary::kMaxJsonDepth) {
    context->fail(BoundaryError::from(
        napi_invalid_arg,
        "Failed to convert napi value into a JSON value: nested deeper than " +
            std::to_string(boundary::kMaxJsonDepth) + " levels"));
    return view;
  }
  switch (type) {
    case napi_null:
      view.kind_ = ValueKind::kNull;
      return view;
    case napi_boolean: {
      auto b = boundary::read_bool(env, value);
      if (!b) {
        context->fail(b.error());
        return view;
      }
      view.kind_ = ValueKind::kBool;
      view.boolean_ = *b;
      return view;
    }
    case napi_number: {
      auto d = boundary::read_f64(env, value);
      if (!d) {
        context->fail(d.error());
        return view;
      }
      if (!std::isfinite(*d)) {
        context->fail(refusal_of(env, value));
        return view;
      }
      view.kind_ = ValueKind::kNumber;
      view.number_ = number_of(*d);
      return view;
    }
    case napi_string: {
      auto s = boundary::read_string(env, value);
      if (!s) {
        context->fail(s.error());
        return view;
      }
      view.kind_ = ValueKind::kString;
      // The view keeps only a string_view, so the text goes to the context, whose deque does not
      // move its strings as it grows; copies of the view stay valid too.
      view.text_ = context->keep(std::move(*s));
      return view;
    }
    case napi_object: {
      bool is_array = false;
      napi_status st = napi_is_array(env, value, &is_array);
      if (st != napi_ok) {
        context->fail(BoundaryError::from(
            st, "Failed to detect whether given js is an array"));
        return view;
      }
      view.kind_ = is_array ? ValueKind::kArray : ValueKind::kObject;
      return view;
    }
    case napi_bigint: {
      // As the conversion takes it: an integer of 64 bits, else its text.
      auto converted = boundary::json_from_js(env, value);
      if (!converted) {
        context->fail(converted.error());
        return view;
      }
      if (converted->is_string()) {
        view.kind_ = ValueKind::kString;
        view.text_ = context->keep(converted->get<std::string>());
        return view;
      }
      view.kind_ = ValueKind::kNumber;
      if (converted->is_number_unsigned()) {
        const auto u = converted->get<uint64_t>();
        view.number_ = {NumberValue::Kind::kUnsigned, u,
                        static_cast<double>(u)};
      } else {
        const auto i = converted->get<int64_t>();
        // Negating in unsigned arithmetic avoids overflow for the lowest int64_t: -5 gives
        // magnitude 5, and -2^63 gives 2^63.
        view.number_ = {NumberValue::Kind::kNegative,
                        0 - static_cast<uint64_t>(i), static_cast<double>(i)};
      }
      return view;
    }
    default:  // undefined, symbol, function, external
      context->fail(refusal_of(env, value));
      return view;
  }
}

std::optional<JsView> JsView::member(std::string_view name) const {
  // An empty result means either an absent member or a failed read; only the context's failed()
  // tells them apart.
  if (kind_ != ValueKind::kObject || context_->failed()) return std::nullopt;
  if (const auto* read = context_->find_read(value_, name)) return read->result;
  napi_env env = context_->env();
  napi_value key = nullptr, v;
  napi_status st;
  // A name with a NUL byte would be cut short as a C string, so it is passed with its length
  // instead.
  if (name.find('\0') == std::string_view::npos) {
    // Looked up by a C string, which the host turns into an internalised key.
    thread_local std::string c_name;
    c_name.assign(name);
    st = napi_get_named_property(env, value_, c_name.c_str(), &v);
  } else {
    st = napi_create_string_utf8(env, name.data(), name.size(), &key);
    if (st == napi_ok) st = napi_get_property(env, value_, key, &v);
  }
  if (st != napi_ok) {
    context_->fail(BoundaryError::from(
        st, "Failed to get property with field `" + std::string(name) + "`"));
    return std::nullopt;
  }
  const napi_valuetype type = boundary::kind_of(env, v);
  bool present = type != napi_undefined;
  // What every object inherits (toString, constructor, __proto__) is not
  // a member unless the object holds it itself.
  if (present && is_object_prototype_name(name)) {
    // The C string path made no key handle, and the own-property check needs one.
    if (key == nullptr)
      st = napi_create_string_utf8(env, name.data(), name.size(), &key);
    if (st == napi_ok) st = napi_has_own_property(env, value_, key, &present);
    if (st != napi_ok) present = false;
  }
  std::optional<JsView> result;
  if (present) result = of(context_, v, type, depth_ + 1);
  // Absent members are remembered as well, so looking again for a missing name costs no host call.
  context_->add_read(value_, name, result);
  return result;
}

bool JsView::array_length(uint32_t* length) const {
  if (kind_ != ValueKind::kArray || context_->failed()) return false;
  napi_status st = napi_get_array_length(context_->env(), value_, length);
  if (st != napi_ok) {
    context_->fail(BoundaryError::from(st, "Failed to get Array length"));
    return false;
  }
  return true;
}

JsView JsView::element(uint32_t index) const {
  napi_value v;
  napi_status st = napi_get_element(context_->env(), value_, index, &v);
  if (st != napi_ok) {
    context_->fail(BoundaryError::from(
        st, "Failed to get element with index `" + std::to_string(index) + "`"));
    return JsView(context_, value_, depth_);
  }
  return of(context_, v, depth_ + 1);
}

// On failure the list may be partial, but for_each_member checks failed() before each call, so its
// callback never sees such a list.
std::vector<std::pair<std::string_view, JsView>> JsView::members() const {
  std::vector<std::pair<std::string_view, JsView>> out;
  if (kind_ != ValueKind::kObject || context_->failed()) return out;
  napi_env env = context_->env();
  napi_value names;
  uint32_t count = 0;
  napi_status st = napi_get_property_names(env, value_, &names);
  if (st == napi_ok) st = napi_get_array_length(env, names, &count);
  if (st != napi_ok) {
    context_->fail(BoundaryError::from(
        st, "Failed to get property names of given object"));
    return out;
  }
  for (uint32_t i = 0; i < count && !context_->failed(); ++i) {
    napi_value key, v;
    st = napi_get_element(env, names, i, &key);
    auto text = st == napi_ok ? boundary::read_string(env, key)
                              : boundary::Expected<std::string>(
                                    BoundaryError::from(st, "Failed to get element"));
    if (!text) {
      context_->fail(text.error());
      return out;
    }
    st = napi_get_property(env, value_, key, &v);
    if (st != napi_ok) {
      context_->fail(BoundaryError::from(
          st, "Failed to get property with field `" + *text + "`"));
      return out;
    }
    const napi_valuetype type = boundary::kind_of(env, v);
    if (type == napi_undefined) continue;
    // The name is moved into the context because the returned string_view outlives the local text.
    out.emplace_back(context_->keep(std::move(*text)),
                     of(context_, v, type, depth_ + 1));
  }
  // Byte order makes the listing independent of the order in which properties were created.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace tavrin::aggregation

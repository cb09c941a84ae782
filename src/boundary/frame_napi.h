// The call frame every JavaScript-callable entry shares, and the object
// model of engine classes: wrapping native state in a JavaScript instance
// (tagged with its class, so that a method called on a foreign object fails
// instead of misreading memory), unwrapping it, and creating instances from
// static factories and from native code.
//
// Standard shapes are bound by the typed binder (binder_napi.h); a
// hand-written callback, for the unusual ones, reads:
//   napi_value get_int(napi_env env, napi_callback_info info) {
//     Call call(env, info, 1);
//     auto* mapper = call.receiver<MapperState>();
//     std::string uuid = call.arg(0, read_string);
//     if (call.failed()) return call.throw_error();
//     return call.finish(js_u32(env, mapper->get(uuid)));
//   }
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "boundary/convert_napi.h"
#include "boundary/error_napi.h"

namespace tavrin::boundary {

// Names of one engine class. Specialise with TAVRIN_DECLARE_CLASS.
template <class T>
struct ClassTraits;

// Declares that native type T is wrapped by the JavaScript class `js_name`;
// `native_name` is the type name failed unwraps report. Global scope only.
#define TAVRIN_DECLARE_CLASS(T, js_name, native_name)       \
  template <>                                               \
  struct tavrin::boundary::ClassTraits<T> {                 \
    static constexpr const char* kJsName = js_name;         \
    static constexpr const char* kNativeName = native_name; \
  }

// The type tag of a class: a fixed 128-bit value derived from its name.
napi_type_tag class_type_tag(const char* js_name);

template <class T>
const napi_type_tag& type_tag_of() {
  static const napi_type_tag tag = class_type_tag(ClassTraits<T>::kJsName);
  return tag;
}

template <class T>
void destroy_native(void* native) {
  delete static_cast<T*>(native);
}

// True while a factory is constructing an instance on this thread; every
// constructor returns at once while it is set.
bool constructing_from_factory();

// Attaches `native` to `object`: the object is tagged with its class
// (napi_type_tag_object) and wraps a small box holding the class's tag
// address beside the native pointer, so that every unwrap checks the class
// with one comparison. The finaliser destroys `native` with `destroy`. On
// failure nothing is attached and the caller keeps ownership of `native`.
napi_status attach_native(napi_env env, napi_value object, void* native,
                          void (*destroy)(void*), const napi_type_tag& tag);

// `this` of a method: exclusive access for the length of the call.
template <class T>
Expected<T*> unwrap_from_js(napi_env env, napi_value value);

// An engine-object argument: shared access for the length of the call.
template <class T>
Expected<T*> recover_from_js(napi_env env, napi_value value);

// Return path of a static factory: constructs an instance of the class the
// factory was called on (`constructor` = the factory call's `this`) and
// attaches `native`.
template <class T>
Expected<napi_value> wrap_in_new_instance(napi_env env, napi_value constructor,
                                          const char* factory_name,
                                          std::unique_ptr<T> native);

// Creates an instance of T's class from native code (no constructor value at
// hand), through the constructor registered for this environment.
template <class T>
Expected<napi_value> create_class_instance(napi_env env,
                                           std::unique_ptr<T> native);

// The callback frame: `this`, the callback's arguments (missing ones read as
// undefined, extra ones are ignored) and the first failure of the call.
// REQUIRES: argument indexes below the argc given at construction.
class Call {
 public:
  static constexpr size_t kMaxArgs = 12;

  Call(napi_env env, napi_callback_info info, size_t argc);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  napi_env env() const { return env_; }
  napi_value self() const { return this_; }
  napi_value arg_value(size_t i) const { return args_[i]; }

  bool failed() const { return error_.has_value(); }
  // Records a failure; the first one wins.
  void fail(BoundaryError error) {
    if (!error_) error_ = std::move(error);
  }
  // An engine failure: GenericFailure with the status's message.
  void fail(const Status& status) { fail(BoundaryError::from_status(status)); }

  // The value of `r`, or a default T after recording its error.
  template <class T>
  T take(Expected<T> r) {
    if (!r) {
      fail(std::move(r).error());
      return T{};
    }
    return std::move(r).value();
  }

  // Converts argument i with `reader` unless the call has already failed.
  template <class F>
  auto arg(size_t i, F reader) {
    using R = decltype(reader(env_, args_[i]));
    using T = typename R::value_type;
    if (failed()) return T{};
    return take<T>(reader(env_, args_[i]));
  }
  // An optional argument: nullopt when it is undefined or null (or the call
  // has already failed), else argument i converted with `reader`.
  template <class F>
  auto optional_arg(size_t i, F reader) {
    using T = typename decltype(reader(env_, args_[i]))::value_type;
    const napi_valuetype kind = kind_of(env_, args_[i]);
    if (failed() || kind == napi_undefined || kind == napi_null)
      return std::optional<T>();
    return std::optional<T>(arg(i, reader));
  }
  // Argument i is present (not undefined).
  bool has_arg(size_t i) const {
    return kind_of(env_, args_[i]) != napi_undefined;
  }

  // The native object `this` wraps, or nullptr after recording the failure.
  template <class T>
  T* receiver() {
    if (failed()) return nullptr;
    auto r = unwrap_from_js<T>(env_, this_);
    return r ? *r : (fail(std::move(r).error()), nullptr);
  }
  // The native object an engine-object argument wraps.
  template <class T>
  T* recover(size_t i) {
    if (failed()) return nullptr;
    auto r = recover_from_js<T>(env_, args_[i]);
    return r ? *r : (fail(std::move(r).error()), nullptr);
  }

  // Building constructors: attaches `native` to `this`.
  template <class T>
  napi_value attach(std::unique_ptr<T> native);

  // The value of a core Result, or nullopt with its error recorded (the
  // one way a binding takes a core call's outcome apart).
  template <class T>
  std::optional<T> value(Result<T> r) {
    if (!r) {
      fail(r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }

  // Throws the recorded failure; returns nullptr for the callback to return.
  napi_value throw_error();
  // The result, or the thrown failure (of the call or of the result).
  napi_value finish(Expected<napi_value> result);
  // A core Result's value as `write(env, value)` converts it, or the thrown
  // failure (of the call, of the Result or of the conversion).
  template <class T, class Write>
  napi_value finish(Result<T> r, Write&& write) {
    std::optional<T> v = value(std::move(r));
    if (!v) return throw_error();
    return finish(write(env_, std::move(*v)));
  }
  // `undefined`, or the thrown failure.
  napi_value finish_undefined() { return finish(js_undefined(env_)); }
  // Same, after an engine call that returns a Status.
  napi_value finish_status(const Status& status) {
    if (!status.is_ok()) fail(status);
    return finish_undefined();
  }

 private:
  napi_env env_;
  napi_value this_ = nullptr;
  std::array<napi_value, kMaxArgs> args_{};
  std::optional<BoundaryError> error_;
};

// ---- Template definitions -----------------------------------------------

namespace detail {
Expected<void*> unwrap_tagged(napi_env env, napi_value value,
                              const napi_type_tag& tag,
                              const std::string& message);
struct FactoryScope {
  FactoryScope();
  ~FactoryScope();
};
Expected<napi_value> lookup_class_constructor(napi_env env,
                                              const char* js_name);
}  // namespace detail

template <class T>
Expected<T*> unwrap_from_js(napi_env env, napi_value value) {
  static const std::string message =
      std::string("Failed to unwrap exclusive reference of `") +
      ClassTraits<T>::kNativeName + "` type from napi value";
  auto r = detail::unwrap_tagged(env, value, type_tag_of<T>(), message);
  if (!r) return std::move(r).error();
  return static_cast<T*>(*r);
}

template <class T>
Expected<T*> recover_from_js(napi_env env, napi_value value) {
  static const std::string message = std::string("Failed to recover `") +
                                     ClassTraits<T>::kJsName +
                                     "` type from napi value";
  auto r = detail::unwrap_tagged(env, value, type_tag_of<T>(), message);
  if (!r) return std::move(r).error();
  return static_cast<T*>(*r);
}

template <class T>
Expected<napi_value> wrap_in_new_instance(napi_env env, napi_value constructor,
                                          const char* factory_name,
                                          std::unique_ptr<T> native) {
  napi_value instance;
  napi_status st;
  {
    detail::FactoryScope scope;
    st = napi_new_instance(env, constructor, 0, nullptr, &instance);
  }
  if (st == napi_pending_exception) {
    napi_value exception;
    napi_get_and_clear_last_exception(env, &exception);
    BoundaryError e = BoundaryError::from(st, "");
    e.status = napi_generic_failure;
    e.value = exception;
    return e;
  }
  if (st != napi_ok)
    return BoundaryError::from(
        st, std::string("Failed to create instance of class `") + factory_name +
                "`");
  st = attach_native(env, instance, native.get(), destroy_native<T>,
                     type_tag_of<T>());
  if (st != napi_ok)
    return BoundaryError::from(
        st, std::string("Failed to initialize class `") + factory_name + "`");
  native.release();
  return instance;
}

template <class T>
Expected<napi_value> create_class_instance(napi_env env,
                                           std::unique_ptr<T> native) {
  const std::string name = ClassTraits<T>::kNativeName;
  auto constructor =
      detail::lookup_class_constructor(env, ClassTraits<T>::kJsName);
  if (!constructor)
    return BoundaryError::from(
        constructor.error().status,
        "Failed to get constructor reference of class `" + name + "`");
  napi_value instance;
  napi_status st;
  {
    detail::FactoryScope scope;
    st = napi_new_instance(env, *constructor, 0, nullptr, &instance);
  }
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to construct class `" + name + "`");
  st = attach_native(env, instance, native.get(), destroy_native<T>,
                     type_tag_of<T>());
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to wrap native object of class `" + name + "`");
  native.release();
  return instance;
}

template <class T>
napi_value Call::attach(std::unique_ptr<T> native) {
  if (failed()) return throw_error();
  napi_status st = attach_native(env_, this_, native.get(), destroy_native<T>,
                                 type_tag_of<T>());
  if (st != napi_ok) {
    fail(BoundaryError::from(st, "Failed to initialize class `constructor`"));
    return throw_error();
  }
  native.release();
  return this_;
}

}  // namespace tavrin::boundary

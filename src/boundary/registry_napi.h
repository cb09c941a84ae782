// Registration of the module's functions and classes. Each binding file
// declares its exports with static registration objects; when Node calls the
// module's registration entry, every recorded function (in the fixed order of
// the module function table) and then every class is set on the exports.
// Members and functions are bound by the typed binder (binder_napi.h, which
// says how to bind each shape), or are hand-written callbacks.
//
//   const auto kToInts =
//       register_function<&opaque_id_set_to_ints>("opaqueIdSetToInts");
//   const ClassRegistration kMapper{
//       ClassSpec::of<Mapper>()
//           .constructor<refused_constructor<kMapperRefusal>>()
//           .method<&Mapper::get_int>("getInt")
//           .getter<&Mapper::size>("size")
//           .static_method<&create>("create")};
//   // In another file, more members of the same class:
//   const ClassMembers kMapperPins{
//       ClassSpec::of<Mapper>().method<&Mapper::pin>("pin")};
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/error_napi.h"
#include "boundary/frame_napi.h"
#include "common/fatal.h"

namespace tavrin::boundary {

// Wraps a callback so that no C++ exception can cross into the host: one
// that escapes is a broken invariant and ends the process.
template <napi_callback F>
napi_value guarded(napi_env env, napi_callback_info info) noexcept {
  try {
    return F(env, info);
  } catch (const std::exception& e) {
    fatal(std::string("exception escaped a native callback: ") + e.what());
  } catch (...) {
    fatal("exception escaped a native callback");
  }
}

// Constructors return at once while a factory is constructing.
template <napi_callback F>
napi_value guarded_constructor(napi_env env, napi_callback_info info) noexcept {
  if (constructing_from_factory()) return nullptr;
  return guarded<F>(env, info);
}

// Throws `message` (GenericFailure) unless a factory is constructing: the
// constructor of a class whose instances come from static factories only.
napi_value refuse_construction(napi_env env, const char* message);
template <const std::string_view& Message>
napi_value refused_constructor(napi_env env, napi_callback_info) {
  return refuse_construction(env, std::string(Message).c_str());
}

struct ClassProperty {
  std::string name;
  napi_callback method = nullptr;
  napi_callback getter = nullptr;
  napi_property_attributes attributes = napi_default;
  void* data = nullptr;  // handed to the callback
};

// One class: names, constructor and members (kept sorted by name in byte
// order whatever order they are declared in).
class ClassSpec {
 public:
  template <class T>
  static ClassSpec of() {
    ClassSpec spec;
    spec.js_name_ = ClassTraits<T>::kJsName;
    return spec;
  }

  // F: a hand-written callback, or a callable the binder binds with
  // `Write` (binder_napi.h).
  template <auto F>
  ClassSpec& constructor() {
    constructor_ = guarded_constructor<
        bound_callback<F, DefaultWrite{}, BoundKind::kConstructor>()>;
    return *this;
  }
  template <auto F, auto Write = DefaultWrite{}>
  ClassSpec& method(const char* name) {
    return add({name, guarded<bound_callback<F, Write, BoundKind::kMethod>()>,
                nullptr, napi_default_jsproperty});
  }
  template <auto F, auto Write = DefaultWrite{}>
  ClassSpec& getter(const char* name) {
    return add({name, nullptr,
                guarded<bound_callback<F, Write, BoundKind::kMethod>()>,
                napi_default_jsproperty});
  }
  // A bound factory gets its JavaScript name (for its error texts).
  template <auto F, auto Write = DefaultWrite{}>
  ClassSpec& static_method(const char* name) {
    return add({name,
                guarded<bound_callback<F, Write, BoundKind::kStaticMethod>()>,
                nullptr, napi_static, const_cast<char*>(name)});
  }

  // Adds the members of `other` (a spec of the same class without a
  // constructor); a member declared twice ends the process.
  ClassSpec& absorb(const ClassSpec& other);

  const std::string& js_name() const { return js_name_; }
  // nullptr: the class has no constructor and `new` throws.
  napi_callback constructor_callback() const { return constructor_; }
  const std::vector<ClassProperty>& properties() const { return properties_; }

 private:
  ClassSpec& add(ClassProperty property);

  std::string js_name_;
  napi_callback constructor_ = nullptr;
  std::vector<ClassProperty> properties_;
};

// Static registration objects. Construct them at namespace scope only.
struct FunctionRegistration {
  FunctionRegistration(const char* js_name, napi_callback callback);
};
// A function of the test module only, set after the module's own.
struct ProbeRegistration {
  ProbeRegistration(const char* js_name, napi_callback callback);
};
struct ClassRegistration {
  explicit ClassRegistration(ClassSpec spec);
};
// More members of a class whose ClassRegistration is in another file, for a
// class bound by area, one file per area. They join it when the module
// loads; members of an unregistered class, a constructor, or a member
// declared twice end the process.
struct ClassMembers {
  explicit ClassMembers(ClassSpec members);
};

template <auto F, auto Write = DefaultWrite{}>
FunctionRegistration register_function(const char* js_name) {
  return FunctionRegistration(
      js_name, guarded<bound_callback<F, Write, BoundKind::kFunction>()>);
}
template <auto F, auto Write = DefaultWrite{}>
ProbeRegistration register_probe(const char* js_name) {
  return ProbeRegistration(
      js_name, guarded<bound_callback<F, Write, BoundKind::kFunction>()>);
}

// The constructor of a class registered in this environment.
Expected<napi_value> lookup_class_constructor(napi_env env,
                                              const char* js_name);

// A function of this environment, (typedArray, start, end) => Array, that
// copies a range of a typed array into a new Array (numbers from a
// Float64Array, BigInts from a BigUint64Array); created once, then cached.
Expected<napi_value> number_array_function(napi_env env);
// A function of this environment, (typedArray) => (n) => an Array of its
// first n elements, by the same copy; created once, then cached.
Expected<napi_value> prefix_array_binder(napi_env env);

// The function the script `source` evaluates to, compiled once per
// environment and cached under `key` (one key per source).
Expected<napi_value> cached_script_function(napi_env env, const char* key,
                                            std::string_view source);

// A reference slot of this environment named `key`, null until set (the
// caller creates and deletes the reference it puts there; whatever is left
// is deleted with the environment). nullptr when the module state is
// missing. JavaScript thread only.
napi_ref* module_slot(napi_env env, const char* key);

// From this many texts a result is held in parts while it is cut: enough
// that young collections during the cut are likely.
inline constexpr size_t kLargeTextCount = 131072;
// Elements per part (a large object to the host's collector).
inline constexpr size_t kTextPartLength = 32768;

// A function of this environment, (chunks, width, count, parts) => Array,
// that cuts each string of the Array `chunks` into texts of `width`
// characters and returns the `count` texts in order; `parts` is undefined
// or what text_parts_function made for at least `count` texts. Created
// once, then cached.
Expected<napi_value> text_slices_function(napi_env env);
// A function of this environment, (count) => parts, that makes the parts a
// large result of `count` texts is held in while it is cut; created once,
// then cached.
Expected<napi_value> text_parts_function(napi_env env);

// A function of this environment, (array, limit) => [joined, lengths] or
// null, that reads an Array of at most `limit` strings once, element by
// element, and returns their texts joined with a NUL between each two and a
// Uint32Array of their lengths in UTF-16 units; null when the value is not
// an Array, is longer than `limit` or holds anything but strings. Created
// once, then cached.
Expected<napi_value> text_join_function(napi_env env);

// The slab small Buffers of this environment are cut from (see
// js_small_buffer_copy): the current ArrayBuffer, how many of its bytes are
// handed out, and the host function (arrayBuffer, offset, length) => Buffer
// that makes a view over it. Null when the module state is missing.
struct SmallBufferSlab {
  napi_ref array_buffer = nullptr;
  size_t used = 0;
  napi_ref make_view = nullptr;
};
SmallBufferSlab* small_buffer_slab(napi_env env);

// A BigUint64Array kept per environment and never handed to JavaScript
// code other than the module's own array builder: a small list of words is
// copied into it and made into an Array by one call (convert_napi.cpp).
struct ScratchWords {
  napi_ref builder = nullptr;  // (n) => an Array of the first n words
  uint64_t* data = nullptr;
};
ScratchWords* scratch_words(napi_env env);

// The native name a function's registration errors use: snake case of the
// JavaScript name ("cosineSimilarity" -> "cosine_similarity"), with "_napi"
// appended for the shard-migration and hydration functions.
std::string native_function_name(const std::string& js_name);

// The 78 module functions in the order they are set on the exports object.
const std::vector<std::string>& module_function_order();

}  // namespace tavrin::boundary

/*
 * Ties native objects to JavaScript instances and runs the frame of a callback. attach_native
 * stores a WrapBox in the object, unwrap_tagged checks that box before handing out the native
 * pointer, and finalize_box frees both. Call collects the arguments and the first failure, which
 * finish or throw_error turns into an exception.
 */
#include "boundary/frame_napi.h"

#include "boundary/registry_napi.h"
#include "common/fnv1a.h"

namespace tavrin::boundary {
namespace {

// A plain flag, not a depth count: the end of any FactoryScope clears it for the thread.
thread_local bool g_factory_flag = false;

// What every engine instance wraps.
struct WrapBox {
  // Compared by address, so it must point to the one static tag of the class, which outlives the
  // box.
  const napi_type_tag* tag;
  void* native;
  void (*destroy)(void*);
};

void finalize_box(napi_env, void* data, void*) {
  auto* box = static_cast<WrapBox*>(data);
  box->destroy(box->native);
  delete box;
}

}  // namespace

napi_type_tag class_type_tag(const char* js_name) {
  // The halves use different hash inputs and masks, and depend on nothing but the name, so
  // renaming a class changes its tag.
  return {fnv1a_64(js_name) ^ 0x74617672696e0001ULL,
          fnv1a_64(js_name, 0x84222325cbf29ce4ULL) ^ 0x74617672696e0002ULL};
}

bool constructing_from_factory() { return g_factory_flag; }

namespace detail {

FactoryScope::FactoryScope() { g_factory_flag = true; }
FactoryScope::~FactoryScope() { g_factory_flag = false; }

Expected<void*> unwrap_tagged(napi_env env, napi_value value,
                              const napi_type_tag& tag,
                              const std::string& message) {
  void* data = nullptr;
  napi_status st = napi_unwrap(env, value, &data);
  if (st != napi_ok) return BoundaryError::from(st, message);
  // Every object this module wraps holds a WrapBox.
  auto* box = static_cast<WrapBox*>(data);
  // An object of another engine class unwraps successfully but holds a different tag address, and
  // is reported as InvalidArg.
  if (box->tag != &tag) return BoundaryError::from(napi_invalid_arg, message);
  return box->native;
}

Expected<napi_value> lookup_class_constructor(napi_env env,
                                              const char* js_name) {
  // The qualification matters: the bare name would find this function itself and recurse forever.
  return boundary::lookup_class_constructor(env, js_name);
}

}  // namespace detail

napi_status attach_native(napi_env env, napi_value object, void* native,
                          void (*destroy)(void*), const napi_type_tag& tag) {
  napi_status st = napi_type_tag_object(env, object, &tag);
  if (st != napi_ok) return st;
  auto* box = new WrapBox{&tag, native, destroy};
  st = napi_wrap(env, object, box, finalize_box, nullptr, nullptr);
  // Frees the box alone; `native` still belongs to the caller.
  if (st != napi_ok) delete box;
  return st;
}

Call::Call(napi_env env, napi_callback_info info, size_t argc) : env_(env) {
  // Node-API fills up to n slots, so the clamp protects args_. With argc 3 and one argument
  // passed, slots 1 and 2 read as undefined.
  size_t n = argc < kMaxArgs ? argc : kMaxArgs;
  napi_status st =
      napi_get_cb_info(env, info, &n, args_.data(), &this_, nullptr);
  if (st != napi_ok)
    fail(BoundaryError::from(st, "Failed to initialize napi function call."));
}

napi_value Call::throw_error() {
  if (error_) throw_boundary_error(env_, *error_);
  return nullptr;
}

napi_value Call::finish(Expected<napi_value> result) {
  // An earlier failure of the call wins even when `result` holds a value.
  if (failed()) return throw_error();
  if (!result) {
    fail(std::move(result).error());
    return throw_error();
  }
  return *result;
}

}  // namespace tavrin::boundary

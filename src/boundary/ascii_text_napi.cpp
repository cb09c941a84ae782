// One-byte strings of ASCII text, large ones lent to the host (see
// convert_napi.h).
#include <node_api.h>

#include <memory>
#include <string>

#include "boundary/convert_napi.h"

// Exported by every host this module supports (Node.js 20.4 on), but
// declared by its headers only for modules built against its newest
// interface version.
extern "C" napi_status node_api_create_external_string_latin1(
    napi_env env, char* str, size_t length,
    node_api_basic_finalize finalize_callback, void* finalize_hint,
    napi_value* result, bool* copied);

namespace tavrin::boundary {
namespace {

// Called with the characters and, as the hint, the string holding them.
void free_text(napi_env, void*, void* hint) {
  delete static_cast<std::string*>(hint);
}

Expected<napi_value> copied_text(napi_env env, std::string_view text) {
  napi_value v;
  napi_status st = napi_create_string_latin1(env, text.data(), text.size(), &v);
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to convert rust type `String` into napi value `string`");
  return v;
}

}  // namespace

Expected<napi_value> js_ascii_text(napi_env env, AsciiText text) {
  if (text.text.size() < kLentAsciiBytes) return copied_text(env, text.text);
  // The host owns the text from here: it frees it through free_text, at
  // once when it chose to copy it.
  auto* owned = new std::string(std::move(text.text));
  napi_value v;
  bool copied = false;
  napi_status st = node_api_create_external_string_latin1(
      env, owned->data(), owned->size(), free_text, owned, &v, &copied);
  if (st != napi_ok) {
    std::unique_ptr<std::string> kept(owned);
    return copied_text(env, *kept);
  }
  return v;
}

}  // namespace tavrin::boundary

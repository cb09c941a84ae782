// Module functions graphNoun* and graphVerb*: the type vocabularies by name
// and by index. Conversion only; the lists are type_vocabulary.
#include <optional>
#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph::binding {
namespace {

using namespace ::tavrin::boundary;

using graph::Vocabulary;

template <Vocabulary V>
napi_value index_of(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string name = call.arg(0, read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(js_optional_u32(env, graph::type_index(V, name)));
}

template <Vocabulary V>
napi_value index_or_fallback(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string name = call.arg(0, read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32(env, graph::type_index_or_fallback(V, name)));
}

template <Vocabulary V>
napi_value from_index(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t index = call.arg(0, read_u32);
  if (call.failed()) return call.throw_error();
  auto name = graph::type_name(V, index);
  return call.finish(name ? js_string(env, *name) : js_null(env));
}

template <Vocabulary V>
napi_value from_index_or_fallback(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t index = call.arg(0, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(js_string(env, graph::type_name_or_fallback(V, index)));
}

template <Vocabulary V>
napi_value type_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.finish(js_u32(env, graph::type_count(V)));
}

// One fallback for both vocabularies.
napi_value fallback_index(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.finish(js_u32(env, graph::kFallbackTypeIndex));
}

constexpr Vocabulary kNoun = Vocabulary::kNoun;
constexpr Vocabulary kVerb = Vocabulary::kVerb;

const FunctionRegistration kFunctions[] = {
    register_function<index_of<kNoun>>("graphNounIndex"),
    register_function<index_of<kVerb>>("graphVerbIndex"),
    register_function<from_index<kNoun>>("graphNounFromIndex"),
    register_function<type_count<kNoun>>("graphNounTypeCount"),
    register_function<from_index<kVerb>>("graphVerbFromIndex"),
    register_function<type_count<kVerb>>("graphVerbTypeCount"),
    register_function<fallback_index>("graphNounFallbackIndex"),
    register_function<fallback_index>("graphVerbFallbackIndex"),
    register_function<index_or_fallback<kNoun>>("graphNounIndexOrFallback"),
    register_function<index_or_fallback<kVerb>>("graphVerbIndexOrFallback"),
    register_function<from_index_or_fallback<kNoun>>(
        "graphNounFromIndexOrFallback"),
    register_function<from_index_or_fallback<kVerb>>(
        "graphVerbFromIndexOrFallback"),
};

}  // namespace
}  // namespace tavrin::graph::binding

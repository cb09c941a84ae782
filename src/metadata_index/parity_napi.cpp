// Module functions that let JavaScript compute exactly the value texts,
// value hashes, words, word hashes and text order of the metadata index:
// parityTokenize, parityHashWord, parityHashValue, parityNormalizeValue,
// paritySortStrings and parityCompareCodePoints. Convert and delegate.
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "metadata_index/normalize.h"
#include "metadata_index/string_order.h"
#include "metadata_index/words.h"

namespace tavrin::metadata_index {
namespace {

using boundary::Call;
using boundary::Expected;

napi_value parity_tokenize(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string_array(env, tokenize_words(text)));
}

napi_value parity_hash_word(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_i64(env, word_hash(text)));
}

napi_value parity_hash_value(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, value_hash(text)));
}

napi_value parity_normalize_value(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string json = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(normalize_value_json(json), boundary::js_string);
}

napi_value parity_sort_strings(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto texts = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  if (call.failed()) return call.throw_error();
  sort_code_points(texts);
  return call.finish(boundary::js_string_array(env, texts));
}

napi_value parity_compare_code_points(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string a = call.arg(0, boundary::read_string);
  std::string b = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_i64(env, compare_code_points(a, b)));
}

const auto kTokenize = boundary::register_function<parity_tokenize>(
    "parityTokenize");
const auto kHashWord = boundary::register_function<parity_hash_word>(
    "parityHashWord");
const auto kHashValue = boundary::register_function<parity_hash_value>(
    "parityHashValue");
const auto kNormalizeValue =
    boundary::register_function<parity_normalize_value>(
        "parityNormalizeValue");
const auto kSortStrings = boundary::register_function<parity_sort_strings>(
    "paritySortStrings");
const auto kCompareCodePoints =
    boundary::register_function<parity_compare_code_points>(
        "parityCompareCodePoints");

}  // namespace
}  // namespace tavrin::metadata_index

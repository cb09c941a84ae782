// Module functions msgpackEncode, msgpackDecode and their batch forms:
// JavaScript values pass through the JSON value model on the JavaScript
// thread; only the MessagePack work of a batch goes to the pool.
#include <span>
#include <string>
#include <vector>

#include "boundary/frame_napi.h"
#include "boundary/json_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/msgpack/msgpack_json.h"

namespace tavrin::boundary {
namespace {

Expected<napi_value> js_message(napi_env env, std::string bytes) {
  return js_result_buffer(env, std::move(bytes));
}

Expected<std::vector<JsonValue>> read_json_list(napi_env env,
                                                napi_value value) {
  return read_array(env, value, json_from_js);
}

Expected<std::vector<BufferView>> read_buffer_list(napi_env env,
                                                   napi_value value) {
  return read_array(env, value, read_buffer);
}

napi_value msgpack_encode(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  JsonValue value = call.arg(0, json_from_js);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::msgpack_encode(value), js_message);
}

napi_value msgpack_decode(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView bytes = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(embedding::msgpack_decode(bytes.span()), json_to_js);
}

napi_value msgpack_encode_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::vector<JsonValue> values = call.arg(0, read_json_list);
  if (call.failed()) return call.throw_error();
  return call.finish(
      embedding::msgpack_encode_batch(values),
      [](napi_env e, std::vector<std::string> encoded) {
        return js_array(e, encoded.size(), [&](size_t i) {
          return js_message(e, std::move(encoded[i]));
        });
      });
}

napi_value msgpack_decode_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::vector<BufferView> buffers = call.arg(0, read_buffer_list);
  if (call.failed()) return call.throw_error();
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(buffers.size());
  for (const BufferView& b : buffers) spans.push_back(b.span());
  return call.finish(
      embedding::msgpack_decode_batch(spans),
      [](napi_env e, const std::vector<JsonValue>& values) {
        return js_array(e, values.size(),
                        [&](size_t i) { return json_to_js(e, values[i]); });
      });
}

const FunctionRegistration kFunctions[] = {
    register_function<msgpack_decode>("msgpackDecode"),
    register_function<msgpack_encode>("msgpackEncode"),
    register_function<msgpack_decode_batch>("msgpackDecodeBatch"),
    register_function<msgpack_encode_batch>("msgpackEncodeBatch"),
};

}  // namespace
}  // namespace tavrin::boundary

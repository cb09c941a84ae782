// Module functions msgpackEncode, msgpackDecode and their batch forms:
// JavaScript values pass through the JSON value model on the JavaScript
// thread; only the MessagePack work of a batch goes to the pool.
#include <span>
#include <string>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/json_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/msgpack/msgpack_json.h"

namespace tavrin::embedding::binding {
namespace {

using namespace ::tavrin::boundary;

// Each message (of a batch too) as a Buffer.
constexpr auto kMessage = [](napi_env env, std::string&& bytes) {
  return js_result_buffer(env, std::move(bytes));
};

Result<std::string> encode(const JsonValue& value) {
  return embedding::msgpack_encode(value);
}

Result<JsonValue> decode(std::span<const uint8_t> bytes) {
  return embedding::msgpack_decode(bytes);
}

Result<std::vector<std::string>> encode_batch(
    const std::vector<JsonValue>& values) {
  return embedding::msgpack_encode_batch(values);
}

Result<std::vector<JsonValue>> decode_batch(
    const std::vector<BufferView>& buffers) {
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(buffers.size());
  for (const BufferView& b : buffers) spans.push_back(b.span());
  return embedding::msgpack_decode_batch(spans);
}

const FunctionRegistration kFunctions[] = {
    register_function<decode>("msgpackDecode"),
    register_function<encode, kMessage>("msgpackEncode"),
    register_function<decode_batch>("msgpackDecodeBatch"),
    register_function<encode_batch, kMessage>("msgpackEncodeBatch"),
};

}  // namespace
}  // namespace tavrin::embedding::binding

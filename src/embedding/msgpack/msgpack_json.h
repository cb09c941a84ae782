// MessagePack to and from the JSON value model (common/json_value.h), over
// the wire grammar of codecs/wire_*: null, booleans, unsigned and negative
// integers, finite floats, texts, arrays and objects with text keys.
//
// Writing: every item in its shortest form, floats always as float 64,
// object keys in ascending byte order (the model keeps them so). Reading:
// one value from the start of the bytes (bytes after it are ignored); every
// integer family becomes an unsigned integer when non-negative and a
// negative integer otherwise; float 32 and 64 become floats when finite and
// null otherwise; map keys must be texts (a repeated key keeps its last
// value); bin and ext values are refused, and so are containers nested
// kMsgpackMaxDepth + 1 levels deep. Lengths are checked against the bytes
// left before anything is reserved. Texts are not checked as UTF-8 (the
// host replaces invalid sequences when it makes its strings).
//
// Errors read "msgpack encode failed: ..." and "msgpack decode failed: ...".
// Pure functions; the batches use the shared pool from
// kMsgpackBatchPoolFrom items on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/status.h"

namespace tavrin::embedding {

// The deepest nesting read or written: the outermost array or map is level
// 1. (JSON values converted from JavaScript are capped the same way.)
inline constexpr size_t kMsgpackMaxDepth = 1023;
inline constexpr size_t kMsgpackBatchPoolFrom = 32;

Result<std::string> msgpack_encode(const JsonValue& value);
Result<JsonValue> msgpack_decode(std::span<const uint8_t> bytes);

// One result per item, in item order; a failing item fails the batch.
Result<std::vector<std::string>> msgpack_encode_batch(
    std::span<const JsonValue> values);
Result<std::vector<JsonValue>> msgpack_decode_batch(
    std::span<const std::span<const uint8_t>> buffers);

}  // namespace tavrin::embedding

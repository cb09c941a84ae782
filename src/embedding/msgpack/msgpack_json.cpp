/*
 * Converts between the JSON value model and MessagePack bytes by recursion. Encoder::write appends
 * to the caller's string as it walks a value, and Decoder::read pulls wire items from one shared
 * reader and rebuilds the value, handing arrays and maps to read_array and read_map, which call
 * back into read. Both report failure by returning false with a text in error_, which the public
 * functions prefix and turn into a Status. The batch functions run the single-item functions once
 * per item, each with its own Encoder or Decoder, so items share no mutable state.
 */
#include "embedding/msgpack/msgpack_json.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "codecs/wire_reader.h"
#include "codecs/wire_writer.h"
#include "common/ordered_parallel.h"

namespace tavrin::embedding {
namespace {

using codecs::WireItem;
using codecs::WireItemKind;

constexpr uint64_t kMaxLength = UINT32_MAX;  // the widest length field

// Writes `value` to out_; false with error_ set on a value MessagePack
// cannot hold.
class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}
  // `depth` counts the containers around `value`, so the outermost value is written at depth 0.
  // After a false return the output may already hold part of the value and must be dropped.
  bool write(const JsonValue& value, size_t depth);
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Runs before a container's header is written. An array at depth 1022 is level 1023 and passes,
  // while one at depth 1023 is refused; a scalar at depth 1023 is still fine because only
  // containers come here.
  bool enter(size_t depth, size_t size) {
    if (depth >= kMsgpackMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMsgpackMaxDepth) +
                  " levels");
    if (size > kMaxLength) return fail("more than 2^32 - 1 elements");
    return true;
  }

  std::string* out_;
  std::string error_;
};

bool Encoder::write(const JsonValue& value, size_t depth) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    // A discarded value is written the same way as null.
    case JsonValue::value_t::discarded:
      codecs::append_wire_nil(out_);
      return true;
    case JsonValue::value_t::boolean:
      codecs::append_wire_bool(out_, value.get<bool>());
      return true;
    case JsonValue::value_t::number_unsigned:
      codecs::append_wire_unsigned(out_, value.get<uint64_t>());
      return true;
    case JsonValue::value_t::number_integer: {
      const int64_t i = value.get<int64_t>();
      // Non-negative signed values take the unsigned path, so 5 gives the same bytes whether the
      // model holds it as signed or unsigned. Only values below zero reach append_wire_negative.
      if (i >= 0)
        codecs::append_wire_unsigned(out_, static_cast<uint64_t>(i));
      else
        codecs::append_wire_negative(out_, i);
      return true;
    }
    case JsonValue::value_t::number_float:
      codecs::append_wire_f64(out_, value.get<double>());
      return true;
    case JsonValue::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() > kMaxLength) return fail("text longer than 4 GiB");
      codecs::append_wire_str(out_, text);
      return true;
    }
    case JsonValue::value_t::array: {
      const auto& items = value.get_ref<const JsonValue::array_t&>();
      if (!enter(depth, items.size())) return false;
      codecs::append_wire_array_header(out_, items.size());
      // The header already announces the element count, so an element that fails ends the whole
      // encode; skipping it would leave the count wrong.
      for (const JsonValue& item : items)
        if (!write(item, depth + 1)) return false;
      return true;
    }
    case JsonValue::value_t::object: {
      const auto& entries = value.get_ref<const JsonValue::object_t&>();
      if (!enter(depth, entries.size())) return false;
      codecs::append_wire_map_header(out_, entries.size());
      for (const auto& [key, item] : entries) {
        if (key.size() > kMaxLength) return fail("key longer than 4 GiB");
        codecs::append_wire_str(out_, key);
        if (!write(item, depth + 1)) return false;
      }
      return true;
    }
    // Leaves the switch for the shared refusal below it.
    case JsonValue::value_t::binary:
      break;
  }
  return fail("binary values have no JSON form");
}

// Reads one value into the JSON model; false with error_ set.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> bytes) : reader_(bytes) {}
  bool read(JsonValue* out, size_t depth);
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Bytes not yet consumed. The subtraction is unsigned, so it holds only while the position stays
  // within the size.
  size_t left() const { return reader_.size - reader_.position; }
  bool read_array(size_t count, size_t depth, JsonValue* out);
  bool read_map(size_t count, size_t depth, JsonValue* out);
  bool unsupported(const WireItem& item);

  codecs::WireReader reader_;
  std::string error_;
};

// `depth` is the number of containers already open. Arrays and maps pass depth + 1, their own
// level, which their readers compare with the limit; level 1023 is read and level 1024 refused,
// matching the Encoder.
bool Decoder::read(JsonValue* out, size_t depth) {
  WireItem item;
  // The wire reader writes its own text into error_, so a failure here needs no call to fail().
  if (!codecs::read_wire_item(reader_, &item, &error_)) return false;
  switch (item.kind) {
    case WireItemKind::kNil:
      *out = nullptr;
      return true;
    case WireItemKind::kBool:
      *out = item.boolean;
      return true;
    case WireItemKind::kUint:
      *out = item.u;
      return true;
    case WireItemKind::kInt:
      // A signed item can still carry a non-negative number; storing it as unsigned gives equal
      // numbers one type in the model, whichever family they arrived in.
      if (item.i >= 0)
        *out = static_cast<uint64_t>(item.i);
      else
        *out = item.i;
      return true;
    case WireItemKind::kF32:
    case WireItemKind::kF64:
      // JSON has no NaN or infinity, so these become null and don't fail the decode.
      if (std::isfinite(item.f))
        *out = item.f;
      else
        *out = nullptr;
      return true;
    case WireItemKind::kStr:
      *out = std::string(reinterpret_cast<const char*>(item.data), item.length);
      return true;
    case WireItemKind::kArray:
      return read_array(item.length, depth + 1, out);
    case WireItemKind::kMap:
      return read_map(item.length, depth + 1, out);
    case WireItemKind::kBin:
    case WireItemKind::kUnsupported:
      break;
  }
  return unsupported(item);
}

// Builds the refusal text with the marker as two hex digits: for 0xc4 the high half picks 'c' and
// the low half '4', giving "0xc4".
bool Decoder::unsupported(const WireItem& item) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string marker = "0x";
  marker.push_back(kHex[item.marker >> 4]);
  marker.push_back(kHex[item.marker & 0x0f]);
  if (item.kind == WireItemKind::kBin)
    return fail("bin value (marker " + marker + ") has no JSON form");
  if (item.marker == 0xc1) return fail("reserved marker 0xc1");
  return fail("ext value (marker " + marker + ") has no JSON form");
}

bool Decoder::read_array(size_t count, size_t depth, JsonValue* out) {
  if (depth > kMsgpackMaxDepth)
    return fail("nesting deeper than " + std::to_string(kMsgpackMaxDepth) +
                " levels");
  JsonValue::array_t items;
  // The count comes from the input, so it can't size the allocation alone: a header that announces
  // 4,000,000,000 elements with 10 bytes behind it reserves room for 10, and the loop then fails
  // when the bytes run out.
  items.reserve(std::min(count, left()));  // every element takes a byte
  for (size_t i = 0; i < count; ++i) {
    // The element is built in place. Its nested read finishes before the next emplace_back, so a
    // later reallocation can't leave `out` dangling.
    if (!read(&items.emplace_back(), depth)) return false;
  }
  *out = JsonValue(std::move(items));
  return true;
}

bool Decoder::read_map(size_t count, size_t depth, JsonValue* out) {
  if (depth > kMsgpackMaxDepth)
    return fail("nesting deeper than " + std::to_string(kMsgpackMaxDepth) +
                " levels");
  JsonValue::object_t entries;
  for (size_t i = 0; i < count; ++i) {
    WireItem key;
    // The key is read as a bare wire item, not through read(), so a container used as a key is
    // refused before its contents are looked at.
    if (!codecs::read_wire_item(reader_, &key, &error_)) return false;
    if (key.kind != WireItemKind::kStr) return fail("map key is not a string");
    JsonValue value;
    if (!read(&value, depth)) return false;
    // key.data is copied only now, so it has to stay valid across the nested read of the value.
    // Assigning over an existing entry makes the last duplicate win: "a": 1 followed by "a": 2
    // leaves 2.
    entries.insert_or_assign(
        std::string(reinterpret_cast<const char*>(key.data), key.length),
        std::move(value));
  }
  *out = JsonValue(std::move(entries));
  return true;
}

}  // namespace

Result<std::string> msgpack_encode(const JsonValue& value) {
  std::string out;
  Encoder encoder(&out);
  // On failure the partly filled `out` is dropped and only the error leaves the function.
  if (!encoder.write(value, 0))
    return Status::invalid_argument("msgpack encode failed: " +
                                    encoder.error());
  return out;
}

Result<JsonValue> msgpack_decode(std::span<const uint8_t> bytes) {
  Decoder decoder(bytes);
  JsonValue value;
  // Only one value is read; the reader's final position is not compared with the input size.
  if (!decoder.read(&value, 0))
    return Status::corruption("msgpack decode failed: " + decoder.error());
  return value;
}

Result<std::vector<std::string>> msgpack_encode_batch(
    std::span<const JsonValue> values) {
  return map_in_order<std::string>(
      values.size(), kMsgpackBatchPoolFrom,
      [&](size_t i) { return msgpack_encode(values[i]); });
}

Result<std::vector<JsonValue>> msgpack_decode_batch(
    std::span<const std::span<const uint8_t>> buffers) {
  return map_in_order<JsonValue>(
      buffers.size(), kMsgpackBatchPoolFrom,
      [&](size_t i) { return msgpack_decode(buffers[i]); });
}

}  // namespace tavrin::embedding

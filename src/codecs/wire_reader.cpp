#include "codecs/wire_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "codecs/js_number_text.h"
#include "common/text.h"

namespace tavrin::codecs {
namespace {

inline uint16_t load_be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// One read of a payload. Failures set `error_` and return false, so the hot
// path moves no error objects around.
class Decoder {
 public:
  explicit Decoder(WireReader& r) : r_(r) {}

  bool read(WireValue* out, size_t depth);
  const std::string& error() const { return error_; }

 private:
  // Checks that `n` bytes remain at the position; the truncation text if not.
  bool need(size_t n) { return n <= r_.size - r_.position || truncated(n); }
  [[gnu::cold, gnu::noinline]] bool truncated(size_t n) {
    const size_t have = r_.size - r_.position;
    error_ = "msgpack payload truncated: need " + std::to_string(n) +
             " bytes at offset " + std::to_string(r_.position) + ", have " +
             std::to_string(have);
    return false;
  }
  const uint8_t* take(size_t n) {
    const uint8_t* p = r_.data + r_.position;
    r_.position += n;
    return p;
  }
  // Reads a big-endian length of `width` bytes (1, 2 or 4).
  bool read_length(size_t width, size_t* out) {
    if (!need(width)) return false;
    const uint8_t* p = take(width);
    *out = width == 1 ? p[0] : width == 2 ? load_be16(p) : load_be32(p);
    return true;
  }
  bool enter(size_t depth) {
    if (depth < kWireMaxDepth) return true;
    error_ = "msgpack nesting deeper than " + std::to_string(kWireMaxDepth) +
             " levels — refusing to descend further";
    return false;
  }
  bool read_str(size_t length, WireValue* out);
  bool read_bin(size_t length, WireValue* out);
  bool read_array(size_t count, size_t depth, WireValue* out);
  bool read_map(size_t count, size_t depth, WireValue* out);

  WireReader& r_;
  std::string error_;
};

bool Decoder::read(WireValue* out, size_t depth) {
  if (!need(1)) return false;
  const uint8_t marker = *take(1);
  if (marker <= 0x7f) {
    out->set_int(marker);
    return true;
  }
  if (marker >= 0xe0) {
    out->set_int(static_cast<int8_t>(marker));
    return true;
  }
  if (marker <= 0x8f) return read_map(marker & 0x0f, depth, out);
  if (marker <= 0x9f) return read_array(marker & 0x0f, depth, out);
  if (marker <= 0xbf) return read_str(marker & 0x1f, out);

  size_t length = 0;
  switch (marker) {
    case 0xc0:
      return true;  // `out` is Nil already
    case 0xc2:
    case 0xc3:
      out->set_bool(marker == 0xc3);
      return true;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      if (!read_length(size_t{1} << (marker - 0xc4), &length)) return false;
      return read_bin(length, out);
    case 0xca: {
      if (!need(4)) return false;
      const uint32_t bits = load_be32(take(4));
      out->set_f64(static_cast<double>(std::bit_cast<float>(bits)));
      return true;
    }
    case 0xcb: {
      if (!need(8)) return false;
      out->set_f64(std::bit_cast<double>(load_be64(take(8))));
      return true;
    }
    case 0xcc:
      if (!need(1)) return false;
      out->set_int(*take(1));
      return true;
    case 0xcd:
      if (!need(2)) return false;
      out->set_int(load_be16(take(2)));
      return true;
    case 0xce:
      if (!need(4)) return false;
      out->set_int(load_be32(take(4)));
      return true;
    case 0xcf:
      if (!need(8)) return false;
      out->set_int64(static_cast<WireInt128>(load_be64(take(8))));
      return true;
    case 0xd0:
      if (!need(1)) return false;
      out->set_int(static_cast<int8_t>(*take(1)));
      return true;
    case 0xd1:
      if (!need(2)) return false;
      out->set_int(static_cast<int16_t>(load_be16(take(2))));
      return true;
    case 0xd2:
      if (!need(4)) return false;
      out->set_int(static_cast<int32_t>(load_be32(take(4))));
      return true;
    case 0xd3:
      if (!need(8)) return false;
      out->set_int64(static_cast<int64_t>(load_be64(take(8))));
      return true;
    case 0xd9:
    case 0xda:
    case 0xdb:
      if (!read_length(size_t{1} << (marker - 0xd9), &length)) return false;
      return read_str(length, out);
    case 0xdc:
    case 0xdd:
      if (!read_length(marker == 0xdc ? 2 : 4, &length)) return false;
      return read_array(length, depth, out);
    case 0xde:
    case 0xdf:
      if (!read_length(marker == 0xde ? 2 : 4, &length)) return false;
      return read_map(length, depth, out);
    default: {
      // 0xc1, ext 8/16/32 and fixext 1..16.
      static constexpr char kHex[] = "0123456789abcdef";
      error_ = "msgpack marker 0x";
      error_.push_back(kHex[marker >> 4]);
      error_.push_back(kHex[marker & 0x0f]);
      error_ +=
          " (ext/reserved) is not part of the fact-log wire discipline — "
          "refusing to guess";
      return false;
    }
  }
}

bool Decoder::read_str(size_t length, WireValue* out) {
  if (!need(length)) return false;
  const auto* p = reinterpret_cast<const char*>(take(length));
  out->set_str(utf8_lossy(std::string_view(p, length)));
  return true;
}

bool Decoder::read_bin(size_t length, WireValue* out) {
  if (!need(length)) return false;
  const uint8_t* p = take(length);
  out->set_bin(WireBytes(p, p + length));
  return true;
}

bool Decoder::read_array(size_t count, size_t depth, WireValue* out) {
  if (!enter(depth)) return false;
  WireArray items;
  // Every element takes at least one byte.
  items.reserve(std::min({count, kWireMaxReserve, r_.size - r_.position}));
  for (size_t i = 0; i < count; ++i) {
    WireValue& item = items.emplace_back();
    // Number vectors dominate fact payloads: floats skip the general
    // dispatch.
    const size_t left = r_.size - r_.position;
    const uint8_t* p = r_.data + r_.position;
    if (left >= 9 && p[0] == 0xcb) {
      item.set_f64(std::bit_cast<double>(load_be64(p + 1)));
      r_.position += 9;
      continue;
    }
    if (left >= 5 && p[0] == 0xca) {
      item.set_f64(std::bit_cast<float>(load_be32(p + 1)));
      r_.position += 5;
      continue;
    }
    if (!read(&item, depth + 1)) return false;
  }
  out->set_array(std::move(items));
  return true;
}

bool Decoder::read_map(size_t count, size_t depth, WireValue* out) {
  if (!enter(depth)) return false;
  WireMap entries;
  // Every entry takes at least two bytes.
  entries.reserve(
      std::min({count, kWireMaxReserve, (r_.size - r_.position) / 2}));
  for (size_t i = 0; i < count; ++i) {
    WireValue key;
    if (!read(&key, depth + 1)) return false;
    std::string text;
    switch (key.kind()) {
      case WireKind::kStr:
        text = std::move(key.as_str());
        break;
      case WireKind::kInt:
        text = std::to_string(key.as_int());
        break;
      case WireKind::kF64:
        text = js_number_to_string(key.as_f64());
        break;
      default:
        error_ = "msgpack map key must be a string or number; got " +
                 wire_debug_text(key);
        return false;
    }
    if (text == "__proto__") {
      error_ = "msgpack map key \"__proto__\" is banned";
      return false;
    }
    entries.emplace_back(std::piecewise_construct,
                         std::forward_as_tuple(std::move(text)),
                         std::forward_as_tuple());
    if (!read(&entries.back().second, depth + 1)) return false;
  }
  out->set_map(std::move(entries));
  return true;
}

}  // namespace

Result<WireValue, WireReadError> read_wire_value(WireReader& reader) {
  Decoder decoder(reader);
  WireValue value;
  if (!decoder.read(&value, 0)) return WireReadError(decoder.error());
  return value;
}

}  // namespace tavrin::codecs

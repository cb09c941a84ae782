/*
 * Turns msgpack bytes into values in two layers that share one WireReader, whose position is the
 * only cursor. The lower layer reads one item: a scalar, a string or binary located in place, or
 * just the header of an array or map. The upper layer recurses over those items to build a
 * WireValue tree, converting map keys to text and limiting depth. Each length is checked against
 * the bytes left before the cursor passes them. A failure leaves a message in a string and stops
 * the read, with the cursor left where it got to.
 */
#include "codecs/wire_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "codecs/js_number_text.h"
#include "common/coding.h"
#include "common/text.h"

namespace tavrin::codecs {
namespace {

// The item grammar: every marker, its width and its bounds.
class ItemReader {
 public:
  ItemReader(WireReader& r, std::string* error) : r_(r), error_(error) {}

  bool read(WireItem* item);

 private:
  // Checks that `n` bytes remain at the position; the truncation text if not.
  bool need(size_t n) { return n <= r_.size - r_.position || truncated(n); }
  // Returns false so that need() stays one expression. The offset reported is where the lacking
  // bytes would start, after any marker and length already taken: a string of stated length 10
  // with 3 bytes left reports need 10, have 3.
  [[gnu::cold, gnu::noinline]] bool truncated(size_t n) {
    const size_t have = r_.size - r_.position;
    *error_ = "msgpack payload truncated: need " + std::to_string(n) +
              " bytes at offset " + std::to_string(r_.position) + ", have " +
              std::to_string(have);
    return false;
  }
  // REQUIRES: need(n) has succeeded at this position; nothing is checked here.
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
  // `width` bytes of payload for a string or binary.
  bool bytes(WireItemKind kind, size_t width, WireItem* item) {
    size_t length;
    // The length bytes are consumed before the payload is checked against what remains after them.
    // item->data then points into the reader's buffer, so it is usable only as long as that
    // buffer.
    if (!read_length(width, &length) || !need(length)) return false;
    item->kind = kind;
    item->length = length;
    item->data = take(length);
    return true;
  }
  // Takes only the element or entry count. The count is not compared with the bytes left, so the
  // caller must treat it as a claim.
  bool container(WireItemKind kind, size_t width, WireItem* item) {
    item->kind = kind;
    return read_length(width, &item->length);
  }
  bool unsigned_of(size_t width, WireItem* item) {
    if (!need(width)) return false;
    const uint8_t* p = take(width);
    item->kind = WireItemKind::kUint;
    // Only the 8-byte forms are wide, which lets Decoder keep them apart from narrower integers of
    // equal value.
    item->wide = width == 8;
    item->u = width == 1   ? p[0]
              : width == 2 ? load_be16(p)
              : width == 4 ? load_be32(p)
                           : load_be64(p);
    return true;
  }
  bool signed_of(size_t width, WireItem* item) {
    if (!need(width)) return false;
    const uint8_t* p = take(width);
    item->kind = WireItemKind::kInt;
    item->wide = width == 8;
    // Each width is cast to its own signed type first so the sign extends: the single byte 0xfe
    // gives -2, not 254.
    item->i = width == 1   ? static_cast<int8_t>(p[0])
              : width == 2 ? static_cast<int16_t>(load_be16(p))
              : width == 4 ? static_cast<int32_t>(load_be32(p))
                           : static_cast<int64_t>(load_be64(p));
    return true;
  }

  // Held by reference, so every advance is seen at once by Decoder, which also moves this position
  // itself.
  WireReader& r_;
  std::string* error_;
};

bool ItemReader::read(WireItem* item) {
  if (!need(1)) return false;
  const uint8_t marker = *take(1);
  item->marker = marker;
  // An item may be reused between calls. Fields that do not belong to the new kind keep their old
  // contents, so read them only after checking kind.
  item->wide = false;
  // The order of these range tests matters: each upper bound relies on the earlier tests having
  // removed the lower markers and those from 0xe0 up. Marker 0x93, for instance, passes three
  // tests and becomes an array of 3.
  if (marker <= 0x7f) {
    item->kind = WireItemKind::kUint;
    item->u = marker;
    return true;
  }
  if (marker >= 0xe0) {
    item->kind = WireItemKind::kInt;
    // The marker byte is itself the value: 0xff gives -1 and 0xe0 gives -32.
    item->i = static_cast<int8_t>(marker);
    return true;
  }
  if (marker <= 0x8f) {
    item->kind = WireItemKind::kMap;
    item->length = marker & 0x0f;
    return true;
  }
  if (marker <= 0x9f) {
    item->kind = WireItemKind::kArray;
    item->length = marker & 0x0f;
    return true;
  }
  if (marker <= 0xbf) {
    const size_t length = marker & 0x1f;
    if (!need(length)) return false;
    item->kind = WireItemKind::kStr;
    item->length = length;
    item->data = take(length);
    return true;
  }
  switch (marker) {
    case 0xc0:
      item->kind = WireItemKind::kNil;
      return true;
    case 0xc2:
    case 0xc3:
      item->kind = WireItemKind::kBool;
      item->boolean = marker == 0xc3;
      return true;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      // The distance from the first marker of the family is the power of two of the width: 0xc6 -
      // 0xc4 = 2, so a 4-byte length. The integer and string families below work alike.
      return bytes(WireItemKind::kBin, size_t{1} << (marker - 0xc4), item);
    case 0xca:
      if (!need(4)) return false;
      item->kind = WireItemKind::kF32;
      item->f = static_cast<double>(std::bit_cast<float>(load_be32(take(4))));
      return true;
    case 0xcb:
      if (!need(8)) return false;
      item->kind = WireItemKind::kF64;
      item->f = std::bit_cast<double>(load_be64(take(8)));
      return true;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return unsigned_of(size_t{1} << (marker - 0xcc), item);
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return signed_of(size_t{1} << (marker - 0xd0), item);
    case 0xd9:
    case 0xda:
    case 0xdb:
      return bytes(WireItemKind::kStr, size_t{1} << (marker - 0xd9), item);
    case 0xdc:
    case 0xdd:
      return container(WireItemKind::kArray, marker == 0xdc ? 2 : 4, item);
    case 0xde:
    case 0xdf:
      return container(WireItemKind::kMap, marker == 0xde ? 2 : 4, item);
    default:
      // This counts as a successful read with only the marker consumed, so a caller must stop
      // here: the position may be in the middle of the item.
      item->kind = WireItemKind::kUnsupported;  // 0xc1, ext, fixext
      return true;
  }
}

// One read of a payload into WireValues. Failures set `error_` and return
// false, so the hot path moves no error objects around.
class Decoder {
 public:
  // items_ keeps a pointer to this object's error_, so a copied Decoder would report into the
  // original.
  explicit Decoder(WireReader& r) : r_(r), items_(r, &error_) {}

  bool read(WireValue* out, size_t depth);
  const std::string& error() const { return error_; }

 private:
  // Bounds the recursion, and so the stack. The outermost value has depth 0, so containers may sit
  // at depths 0 to kWireMaxDepth - 1; scalars are not limited.
  bool enter(size_t depth) {
    if (depth < kWireMaxDepth) return true;
    error_ = "msgpack nesting deeper than " + std::to_string(kWireMaxDepth) +
             " levels — refusing to descend further";
    return false;
  }
  bool read_array(size_t count, size_t depth, WireValue* out);
  bool read_map(size_t count, size_t depth, WireValue* out);

  WireReader& r_;
  std::string error_;
  ItemReader items_;
};

// REQUIRES: `out` is freshly constructed, since a nil item leaves it untouched.
bool Decoder::read(WireValue* out, size_t depth) {
  WireItem item;
  if (!items_.read(&item)) return false;
  switch (item.kind) {
    case WireItemKind::kNil:
      return true;  // `out` is Nil already
    case WireItemKind::kBool:
      out->set_bool(item.boolean);
      return true;
    case WireItemKind::kUint:
      // An unsigned 8-byte value can exceed the int64_t range, hence the wider type; narrower ones
      // reach at most 2^32 - 1 and fit.
      if (item.wide)
        out->set_int64(static_cast<WireInt128>(item.u));
      else
        out->set_int(static_cast<int64_t>(item.u));
      return true;
    case WireItemKind::kInt:
      if (item.wide)
        out->set_int64(item.i);
      else
        out->set_int(item.i);
      return true;
    case WireItemKind::kF32:
    case WireItemKind::kF64:
      out->set_f64(item.f);
      return true;
    case WireItemKind::kStr:
      out->set_str(utf8_lossy(std::string_view(
          reinterpret_cast<const char*>(item.data), item.length)));
      return true;
    case WireItemKind::kBin:
      out->set_bin(WireBytes(item.data, item.data + item.length));
      return true;
    case WireItemKind::kArray:
      return read_array(item.length, depth, out);
    case WireItemKind::kMap:
      return read_map(item.length, depth, out);
    case WireItemKind::kUnsupported:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  error_ = "msgpack marker 0x";
  error_.push_back(kHex[item.marker >> 4]);
  error_.push_back(kHex[item.marker & 0x0f]);
  error_ +=
      " (ext/reserved) is not part of the fact-log wire discipline — "
      "refusing to guess";
  return false;
}

bool Decoder::read_array(size_t count, size_t depth, WireValue* out) {
  if (!enter(depth)) return false;
  WireArray items;
  // Every element takes at least one byte.
  items.reserve(std::min({count, kWireMaxReserve, r_.size - r_.position}));
  for (size_t i = 0; i < count; ++i) {
    // The element is decoded in place. The reference holds because nothing is appended to this
    // vector until the next iteration.
    WireValue& item = items.emplace_back();
    // Number vectors dominate fact payloads: floats skip the general
    // dispatch.
    const size_t left = r_.size - r_.position;
    const uint8_t* p = r_.data + r_.position;
    // Nine bytes are the marker plus its payload. A shorter tail falls through to read(), which
    // reports the truncation.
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
  // `out` is set only after every element has been read, so a failure drops the partial array.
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
    // A new key for each entry, because read() needs a Nil target.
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
    // Tested on the final text, after UTF-8 repair and number conversion, so it sees exactly what
    // would be stored.
    if (text == "__proto__") {
      error_ = "msgpack map key \"__proto__\" is banned";
      return false;
    }
    // Builds the entry with a Nil value for the read below to fill in place. Repeated keys are not
    // looked for: each is appended in wire order.
    entries.emplace_back(std::piecewise_construct,
                         std::forward_as_tuple(std::move(text)),
                         std::forward_as_tuple());
    if (!read(&entries.back().second, depth + 1)) return false;
  }
  out->set_map(std::move(entries));
  return true;
}

}  // namespace

// For an array or map only the header is read; the caller then reads the elements with further
// calls on the same reader.
bool read_wire_item(WireReader& reader, WireItem* item, std::string* error) {
  return ItemReader(reader, error).read(item);
}

// Reads one value and leaves the position just after it. Bytes that follow are not an error here,
// so a caller expecting a single value must compare position with size.
Result<WireValue> read_wire_value(WireReader& reader) {
  Decoder decoder(reader);
  WireValue value;
  if (!decoder.read(&value, 0)) return Status::corruption(decoder.error());
  return value;
}

}  // namespace tavrin::codecs

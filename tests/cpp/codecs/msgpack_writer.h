// A MessagePack writer for tests and benchmarks. Header-only; it writes
// whatever it is told, malformed values included.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::testing {

// Appends MessagePack values to a byte string, in the smallest encoding
// unless a method names its width.
class MsgpackWriter {
 public:
  MsgpackWriter& nil() { return byte(0xc0); }
  MsgpackWriter& boolean(bool b) { return byte(b ? 0xc3 : 0xc2); }
  // 127 is the single byte 7f, 128 becomes cc 80 and 256 becomes cd 01 00. byte returns the
  // writer, so be can follow the marker in one expression.
  MsgpackWriter& uint(uint64_t v) {
    if (v <= 0x7f) return byte(static_cast<uint8_t>(v));
    if (v <= 0xff) return byte(0xcc).be(v, 1);
    if (v <= 0xffff) return byte(0xcd).be(v, 2);
    if (v <= 0xffffffffu) return byte(0xce).be(v, 4);
    return byte(0xcf).be(v, 8);
  }
  MsgpackWriter& sint(int64_t v) {
    // Non-negative values take the unsigned forms, so 200 is written cc c8.
    if (v >= 0) return uint(static_cast<uint64_t>(v));
    // From -32 to -1 the two's complement byte is the whole encoding: -1 is ff and -32 is e0.
    if (v >= -32) return byte(static_cast<uint8_t>(v));
    // The cast extends the sign to 64 bits and be keeps the low bytes, so -33 is written d0 df.
    if (v >= INT8_MIN) return byte(0xd0).be(static_cast<uint64_t>(v), 1);
    if (v >= INT16_MIN) return byte(0xd1).be(static_cast<uint64_t>(v), 2);
    if (v >= INT32_MIN) return byte(0xd2).be(static_cast<uint64_t>(v), 4);
    return byte(0xd3).be(static_cast<uint64_t>(v), 8);
  }
  // Keeps the full width for small values too: 1 takes nine bytes here and one byte in uint.
  MsgpackWriter& uint64(uint64_t v) { return byte(0xcf).be(v, 8); }
  MsgpackWriter& int64(int64_t v) {
    return byte(0xd3).be(static_cast<uint64_t>(v), 8);
  }
  MsgpackWriter& f64(double v) {
    return byte(0xcb).be(std::bit_cast<uint64_t>(v), 8);
  }
  MsgpackWriter& f32(float v) {
    return byte(0xca).be(std::bit_cast<uint32_t>(v), 4);
  }
  MsgpackWriter& str(std::string_view s) {
    if (s.size() <= 31) {
      byte(static_cast<uint8_t>(0xa0 | s.size()));
    } else if (s.size() <= 0xff) {
      byte(0xd9).be(s.size(), 1);
    } else if (s.size() <= 0xffff) {
      byte(0xda).be(s.size(), 2);
    } else {
      byte(0xdb).be(s.size(), 4);
    }
    out_.append(s);
    return *this;
  }
  // Unlike str, bin has no form with the length inside the marker, so an empty value still takes
  // two bytes, c4 00.
  MsgpackWriter& bin(std::span<const uint8_t> b) {
    if (b.size() <= 0xff) {
      byte(0xc4).be(b.size(), 1);
    } else if (b.size() <= 0xffff) {
      byte(0xc5).be(b.size(), 2);
    } else {
      byte(0xc6).be(b.size(), 4);
    }
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return *this;
  }
  // Writes just the header. The caller must append n values after it, and nothing here counts
  // them.
  MsgpackWriter& array(size_t n) {
    if (n <= 15) return byte(static_cast<uint8_t>(0x90 | n));
    if (n <= 0xffff) return byte(0xdc).be(n, 2);
    return byte(0xdd).be(n, 4);
  }
  // n counts pairs, so 2 * n values must follow, keys and values in turn.
  MsgpackWriter& map(size_t n) {
    if (n <= 15) return byte(static_cast<uint8_t>(0x80 | n));
    if (n <= 0xffff) return byte(0xde).be(n, 2);
    return byte(0xdf).be(n, 4);
  }
  // Already-encoded bytes (a nested value, or anything at all).
  MsgpackWriter& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  MsgpackWriter& byte(uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }

  // Refers to the writer's own buffer, so later appends change what the caller sees.
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // The low `width` bytes of `v`, big-endian.
  MsgpackWriter& be(uint64_t v, int width) {
    // Goes from the highest kept byte down: 0x0102 with width 2 gives 01, then 02.
    for (int i = width - 1; i >= 0; --i)
      out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }

  std::string out_;
};

}  // namespace tavrin::testing

// WireValue: one MessagePack value as the generation-log reader decodes it.
// The width of a wire integer decides its variant (64-bit wire integers are
// Int64, narrower ones Int); map keys are already texts and keep wire order,
// duplicates included. A value owns everything decoded into it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::codecs {

class WireValue;
using WireArray = std::vector<WireValue>;
using WireMap = std::vector<std::pair<std::string, WireValue>>;
using WireBytes = std::vector<uint8_t>;
// Holds either an unsigned or a signed 64-bit wire value.
using WireInt128 = __int128;

enum class WireKind : uint8_t {
  kNil,
  kBool,
  kInt,
  kInt64,
  kF64,
  kStr,
  kBin,
  kArray,
  kMap,
};

// A tagged value: scalars inline, strings, binaries, arrays and maps behind
// one owning pointer, so that the value is 16 bytes and the elements of a
// long number array stay compact. Move is cheap; copy is deep.
class WireValue {
 public:
  WireValue() noexcept { bits_.u = 0; }  // Nil
  ~WireValue() { reset(); }
  WireValue(WireValue&& o) noexcept
      : kind_(o.kind_), negative_(o.negative_), bits_(o.bits_) {
    o.kind_ = WireKind::kNil;
  }
  WireValue& operator=(WireValue&& o) noexcept {
    if (this != &o) {
      reset();
      kind_ = o.kind_;
      negative_ = o.negative_;
      bits_ = o.bits_;
      o.kind_ = WireKind::kNil;
    }
    return *this;
  }
  WireValue(const WireValue& o);
  WireValue& operator=(const WireValue& o);

  static WireValue boolean(bool b) {
    WireValue v;
    v.set_bool(b);
    return v;
  }
  static WireValue integer(int64_t i) {
    WireValue v;
    v.set_int(i);
    return v;
  }
  static WireValue int64(WireInt128 i) {
    WireValue v;
    v.set_int64(i);
    return v;
  }
  static WireValue f64(double f) {
    WireValue v;
    v.set_f64(f);
    return v;
  }
  static WireValue str(std::string s) {
    WireValue v;
    v.set_str(std::move(s));
    return v;
  }
  static WireValue bin(WireBytes b) {
    WireValue v;
    v.set_bin(std::move(b));
    return v;
  }
  static WireValue array(WireArray a) {
    WireValue v;
    v.set_array(std::move(a));
    return v;
  }
  static WireValue map(WireMap m) {
    WireValue v;
    v.set_map(std::move(m));
    return v;
  }

  // Replace the held value.
  void set_bool(bool b) { set_scalar(WireKind::kBool).b = b; }
  void set_int(int64_t i) { set_scalar(WireKind::kInt).i = i; }
  // REQUIRES: -2^63 <= i <= 2^64 - 1.
  void set_int64(WireInt128 i) {
    set_scalar(WireKind::kInt64).u = static_cast<uint64_t>(i);
    negative_ = i < 0;
  }
  void set_f64(double f) { set_scalar(WireKind::kF64).f = f; }
  void set_str(std::string s);
  void set_bin(WireBytes b);
  void set_array(WireArray a);
  void set_map(WireMap m);

  WireKind kind() const { return kind_; }
  bool is_nil() const { return kind_ == WireKind::kNil; }

  // Accessors. REQUIRES: kind() is the matching kind.
  bool as_bool() const { return bits_.b; }
  int64_t as_int() const { return bits_.i; }
  WireInt128 as_int64() const {
    return negative_ ? WireInt128{static_cast<int64_t>(bits_.u)}
                     : WireInt128{bits_.u};
  }
  double as_f64() const { return bits_.f; }
  const std::string& as_str() const { return *bits_.s; }
  std::string& as_str() { return *bits_.s; }
  const WireBytes& as_bin() const { return *bits_.bin; }
  const WireArray& as_array() const { return *bits_.array; }
  WireArray& as_array() { return *bits_.array; }
  const WireMap& as_map() const { return *bits_.map; }
  WireMap& as_map() { return *bits_.map; }

  // Structural equality; floats compare bitwise (NaN equals itself, -0.0
  // differs from 0.0).
  bool operator==(const WireValue& o) const;

 private:
  union Bits {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    std::string* s;
    WireBytes* bin;
    WireArray* array;
    WireMap* map;
  };

  Bits& set_scalar(WireKind kind) {
    reset();
    kind_ = kind;
    return bits_;
  }
  void reset() noexcept {
    if (kind_ >= WireKind::kStr) release();
    kind_ = WireKind::kNil;
  }
  void release() noexcept;  // frees the pointee of a heap kind

  WireKind kind_ = WireKind::kNil;
  bool negative_ = false;  // kInt64: the value is a negative int 64
  Bits bits_;
};

// The debug text of a value, used by messages that show an offending value:
// Nil, Bool(true), Int(5), Int64(-1), F64(1.0), F64(1e16), Str("a\n"),
// Bin([1, 2]), Array([Int(1)]), Map([("k", Nil)]).
std::string wire_debug_text(const WireValue& value);

// Appends the debug text of a 64-bit float: NaN, inf, -inf; exponent form
// (1e16, 1.5e-5) when |x| >= 1e16 or 0 < |x| < 1e-4; otherwise plain
// decimal with at least one digit after the point (1.0, -0.0, 0.5).
void append_f64_debug_text(std::string* out, double x);

}  // namespace tavrin::codecs

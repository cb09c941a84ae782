// WireValue: one MessagePack value as the generation-log reader decodes it.
// The width of a wire integer decides its variant (64-bit wire integers are
// Int64, narrower ones Int); map keys are already texts and keep wire order,
// duplicates included. A value owns everything decoded into it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::durable {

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

class WireValue {
 public:
  WireValue() = default;  // Nil
  static WireValue boolean(bool b) { return make<Boolean>(b); }
  static WireValue integer(int64_t v) { return make<Int>(v); }
  static WireValue int64(WireInt128 v) { return make<Int64>(v); }
  static WireValue f64(double v) { return make<F64>(v); }
  static WireValue str(std::string s) { return make<Str>(std::move(s)); }
  static WireValue bin(WireBytes b) { return make<WireBytes>(std::move(b)); }
  static WireValue array(WireArray a) { return make<WireArray>(std::move(a)); }
  static WireValue map(WireMap m) { return make<WireMap>(std::move(m)); }

  // In-place replacement of the held value (what the reader uses: no
  // temporary value is moved around).
  void set_bool(bool b) { v_.emplace<Boolean>(b); }
  void set_int(int64_t v) { v_.emplace<Int>(v); }
  void set_int64(WireInt128 v) { v_.emplace<Int64>(v); }
  void set_f64(double v) { v_.emplace<F64>(v); }
  void set_str(std::string s) { v_.emplace<Str>(std::move(s)); }
  void set_bin(WireBytes b) { v_.emplace<WireBytes>(std::move(b)); }
  void set_array(WireArray a) { v_.emplace<WireArray>(std::move(a)); }
  void set_map(WireMap m) { v_.emplace<WireMap>(std::move(m)); }

  WireKind kind() const { return static_cast<WireKind>(v_.index()); }
  bool is_nil() const { return kind() == WireKind::kNil; }

  // Accessors. REQUIRES: kind() is the matching kind.
  bool as_bool() const { return std::get<Boolean>(v_).value; }
  int64_t as_int() const { return std::get<Int>(v_).value; }
  WireInt128 as_int64() const { return std::get<Int64>(v_).value; }
  double as_f64() const { return std::get<F64>(v_).value; }
  const std::string& as_str() const { return std::get<Str>(v_).value; }
  std::string& as_str() { return std::get<Str>(v_).value; }
  const WireBytes& as_bin() const { return std::get<WireBytes>(v_); }
  const WireArray& as_array() const { return std::get<WireArray>(v_); }
  WireArray& as_array() { return std::get<WireArray>(v_); }
  const WireMap& as_map() const { return std::get<WireMap>(v_); }
  WireMap& as_map() { return std::get<WireMap>(v_); }

  bool operator==(const WireValue& other) const = default;

 private:
  struct Nil {
    bool operator==(const Nil&) const = default;
  };
  struct Boolean {
    bool value;
    bool operator==(const Boolean&) const = default;
  };
  struct Int {
    int64_t value;
    bool operator==(const Int&) const = default;
  };
  struct Int64 {
    WireInt128 value;
    bool operator==(const Int64&) const = default;
  };
  struct F64 {
    double value;
    // Bitwise, so that NaN equals itself and -0.0 differs from 0.0.
    bool operator==(const F64& o) const;
  };
  struct Str {
    std::string value;
    bool operator==(const Str&) const = default;
  };

  template <class T, class... Args>
  static WireValue make(Args&&... args) {
    WireValue v;
    v.v_.template emplace<T>(std::forward<Args>(args)...);
    return v;
  }

  // Alternative order follows WireKind.
  std::variant<Nil, Boolean, Int, Int64, F64, Str, WireBytes, WireArray,
               WireMap>
      v_;
};

// The debug text of a value, used by messages that show an offending value:
// Nil, Bool(true), Int(5), Int64(-1), F64(1.0), F64(1e16), Str("a\n"),
// Bin([1, 2]), Array([Int(1)]), Map([("k", Nil)]).
std::string wire_debug_text(const WireValue& value);

// Appends the debug text of a 64-bit float: NaN, inf, -inf; exponent form
// (1e16, 1.5e-5) when |x| >= 1e16 or 0 < |x| < 1e-4; otherwise plain
// decimal with at least one digit after the point (1.0, -0.0, 0.5).
void append_f64_debug_text(std::string* out, double x);

}  // namespace tavrin::durable

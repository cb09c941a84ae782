/*
 * Builds, frees, copies, compares and prints the tagged wire value, whose kind tag says which
 * union member is live. The setters of heap kinds allocate first, then release the old content,
 * and only then write tag and pointer. Arrays and maps hold further values, so copying,
 * destruction, equality and debug text recurse once per nesting level. Debug text grows by
 * appending to one string.
 */
#include "codecs/wire_value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace tavrin::codecs {

void WireValue::set_str(std::string s) {
  // Allocated before reset() frees the old content, so a throwing allocation leaves the held value
  // as it was.
  auto* p = new std::string(std::move(s));
  reset();
  kind_ = WireKind::kStr;
  bits_.s = p;
}

void WireValue::set_bin(WireBytes b) {
  auto* p = new WireBytes(std::move(b));
  reset();
  kind_ = WireKind::kBin;
  bits_.bin = p;
}

// Because the argument is taken by value, a caller may pass this value's own array: the parameter
// is separate storage before reset() frees the old one.
void WireValue::set_array(WireArray a) {
  auto* p = new WireArray(std::move(a));
  reset();
  kind_ = WireKind::kArray;
  bits_.array = p;
}

void WireValue::set_map(WireMap m) {
  auto* p = new WireMap(std::move(m));
  reset();
  kind_ = WireKind::kMap;
  bits_.map = p;
}

// Leaves the tag and the dangling pointer in place. reset() sets kNil right afterwards; a second
// call without that would free twice.
void WireValue::release() noexcept {
  switch (kind_) {
    case WireKind::kStr:
      delete bits_.s;
      break;
    case WireKind::kBin:
      delete bits_.bin;
      break;
    case WireKind::kArray:
      delete bits_.array;
      break;
    case WireKind::kMap:
      delete bits_.map;
      break;
    default:
      break;
  }
}

// The initialisers copy the bits, which completes a scalar; a heap kind then swaps the shared
// pointer for a deep copy. If that allocation throws, no destructor runs for this object, so the
// source's pointee is not freed.
WireValue::WireValue(const WireValue& o)
    : kind_(o.kind_), negative_(o.negative_), bits_(o.bits_) {
  switch (kind_) {
    case WireKind::kStr:
      bits_.s = new std::string(*o.bits_.s);
      break;
    case WireKind::kBin:
      bits_.bin = new WireBytes(*o.bits_.bin);
      break;
    case WireKind::kArray:
      bits_.array = new WireArray(*o.bits_.array);
      break;
    case WireKind::kMap:
      bits_.map = new WireMap(*o.bits_.map);
      break;
    default:
      break;
  }
}

WireValue& WireValue::operator=(const WireValue& o) {
  // The copy is finished before the old content goes, so a value can be assigned from an element
  // of its own array, and a failed copy changes nothing.
  if (this != &o) *this = WireValue(o);
  return *this;
}

bool WireValue::operator==(const WireValue& o) const {
  // Int(5) and Int64(5) are unequal, since the wire width is part of the value.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case WireKind::kNil:
      return true;
    case WireKind::kBool:
      return bits_.b == o.bits_.b;
    case WireKind::kInt:
      return bits_.i == o.bits_.i;
    case WireKind::kInt64:
      // -1 and 2^64 - 1 have the same stored bits and differ only in the sign flag, so the widened
      // values are compared.
      return as_int64() == o.as_int64();
    case WireKind::kF64:
      return std::bit_cast<uint64_t>(bits_.f) ==
             std::bit_cast<uint64_t>(o.bits_.f);
    case WireKind::kStr:
      return *bits_.s == *o.bits_.s;
    case WireKind::kBin:
      return *bits_.bin == *o.bits_.bin;
    case WireKind::kArray:
      return *bits_.array == *o.bits_.array;
    case WireKind::kMap:
      // Entries compare pairwise in wire order: the same entries in another order are unequal.
      return *bits_.map == *o.bits_.map;
  }
  return false;
}

namespace {

void append_int128(std::string* out, WireInt128 v) {
  if (v < 0) {
    out->push_back('-');
    v = -v;  // fits: the value is a signed or unsigned 64-bit one
  }
  const auto magnitude = static_cast<unsigned __int128>(v);
  // A 64-bit magnitude has at most 20 digits. They are written from the end backwards: 205 stores
  // 5, 0, then 2. The do-while gives zero its one digit.
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  unsigned __int128 m = magnitude;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  out->append(p, end);
}

void append_debug(std::string* out, const WireValue& v) {
  switch (v.kind()) {
    case WireKind::kNil:
      out->append("Nil");
      return;
    case WireKind::kBool:
      out->append(v.as_bool() ? "Bool(true)" : "Bool(false)");
      return;
    case WireKind::kInt:
      out->append("Int(");
      out->append(std::to_string(v.as_int()));
      out->push_back(')');
      return;
    case WireKind::kInt64:
      out->append("Int64(");
      append_int128(out, v.as_int64());
      out->push_back(')');
      return;
    case WireKind::kF64:
      out->append("F64(");
      append_f64_debug_text(out, v.as_f64());
      out->push_back(')');
      return;
    case WireKind::kStr:
      out->append("Str(");
      out->append(debug_quote(v.as_str()));
      out->push_back(')');
      return;
    case WireKind::kBin: {
      out->append("Bin([");
      bool first = true;
      for (uint8_t b : v.as_bin()) {
        if (!first) out->append(", ");
        first = false;
        // The byte is promoted to int, so 65 prints as 65 and not as a letter.
        out->append(std::to_string(b));
      }
      out->append("])");
      return;
    }
    case WireKind::kArray: {
      out->append("Array([");
      bool first = true;
      for (const WireValue& e : v.as_array()) {
        if (!first) out->append(", ");
        first = false;
        append_debug(out, e);
      }
      out->append("])");
      return;
    }
    case WireKind::kMap: {
      out->append("Map([");
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out->append(", ");
        first = false;
        out->push_back('(');
        out->append(debug_quote(key));
        out->append(", ");
        append_debug(out, value);
        out->push_back(')');
      }
      out->append("])");
      return;
    }
  }
}

}  // namespace

void append_f64_debug_text(std::string* out, double x) {
  if (std::isnan(x)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out->append(x < 0 ? "-inf" : "inf");
    return;
  }
  const double magnitude = std::fabs(x);
  char buf[40];
  // Zero is kept out of the exponent form, so -0.0 reaches the fixed branch and prints as -0.0.
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
    // Shortest digits as d[.ddd]e±XX, rewritten with a bare exponent.
    auto res =
        std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* e =
        static_cast<const char*>(std::memchr(buf, 'e', res.ptr - buf));
    out->append(buf, static_cast<size_t>(e - buf));
    out->push_back('e');
    // to_chars writes a sign and at least two exponent digits: 1e+16 loses the plus and becomes
    // 1e16, 1.5e-05 loses the padding zero and becomes 1.5e-5. The loop keeps the last digit.
    const char* exp = e + 1;
    if (*exp == '-') out->push_back(*exp);
    ++exp;  // past the sign
    while (exp + 1 < res.ptr && *exp == '0') ++exp;
    out->append(exp, static_cast<size_t>(res.ptr - exp));
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out->append(buf, res.ptr);
  // Shortest fixed output writes 1.0 as a bare 1; the suffix keeps it recognisable as a float.
  if (std::memchr(buf, '.', res.ptr - buf) == nullptr) out->append(".0");
}

std::string wire_debug_text(const WireValue& value) {
  std::string out;
  append_debug(&out, value);
  return out;
}

}  // namespace tavrin::codecs

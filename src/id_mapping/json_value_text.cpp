/*
 * Turns JSON numbers and whole JSON values into message text. debug_render hands one empty string
 * to append_debug, which walks the tree depth first and appends every piece to that same string. A
 * number on the way goes through number_token_text, which returns the token itself or falls back
 * to plain_decimal on its double. Nothing is kept between calls.
 */
#include "id_mapping/json_value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace tavrin::id_mapping {

std::string plain_decimal(double x) {
  std::string out;
  // signbit rather than x < 0, because negative zero compares equal to zero and would lose its
  // sign.
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return out;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  // A finite double needs at most 17 digits here, so with the point and an exponent such as e-308
  // the text stays within 23 characters. An infinity or NaN would have no exponent for the search
  // below to find.
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                                 std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', res.ptr - sci));
  char digits[24];
  int k = 0;
  for (const char* p = sci; p < e; ++p)
    if (*p != '.') digits[k++] = *p;
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so only the plus is skipped.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
  // 2.5 gives digits 25 and point 1, so 2.5; 1e20 gives digit 1 and point 21, so 20 zeros follow;
  // 1e-7 gives point -6, so six zeros stand between "0." and the 1.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, k);
  } else if (point >= k) {
    out.append(digits, k);
    out.append(static_cast<size_t>(point - k), '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, k - point);
  }
  return out;
}

std::string number_token_text(std::string_view token) {
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    const char* end = token.data() + token.size();
    if (token.front() == '-') {
      // The parse only tests the range and v is dropped. 18446744073709551616 is one too large for
      // uint64_t, so it goes through the double and shows as 18446744073709552000.
      int64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(token);
    } else {
      uint64_t v;
      if (std::from_chars(token.data(), end, v).ec == std::errc())
        return std::string(token);
    }
  }
  double d = 0;
  json_number_to_double(token, &d);  // the parser refused overflowing tokens
  return plain_decimal(d);
}

namespace {

void append_debug(std::string* out, const JsonDocument& doc,
                  JsonDocument::Node value) {
  using Kind = JsonDocument::Kind;
  using Node = JsonDocument::Node;
  switch (doc.kind(value)) {
    case Kind::kNull:
      out->append("Null");
      return;
    case Kind::kBool:
      out->append(doc.boolean(value) ? "Bool(true)" : "Bool(false)");
      return;
    case Kind::kNumber:
      out->append("Number(");
      out->append(number_token_text(doc.text(value)));
      out->push_back(')');
      return;
    case Kind::kString:
      out->append("String(");
      out->append(debug_quote(doc.text(value)));
      out->push_back(')');
      return;
    case Kind::kArray: {
      out->append("Array [");
      bool first = true;
      doc.for_each_child(value, [&](Node child) {
        if (!first) out->append(", ");
        first = false;
        append_debug(out, doc, child);
      });
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      // By name, the last of a repeated name standing for it.
      std::vector<Node> order;
      doc.for_each_child(value, [&](Node child) { order.push_back(child); });
      // The sort must be stable: equal names stay in document order, so the last of a run is the
      // last one written.
      std::stable_sort(order.begin(), order.end(), [&](Node a, Node b) {
        return doc.name(a) < doc.name(b);
      });
      out->append("Object {");
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() &&
            doc.name(order[i + 1]) == doc.name(order[i]))
          continue;
        // The flag is needed because entries can be skipped: with a repeated name at the front, a
        // test on i would print a comma before the first member.
        if (!first) out->append(", ");
        first = false;
        out->append(debug_quote(doc.name(order[i])));
        out->append(": ");
        append_debug(out, doc, order[i]);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string debug_render(const JsonDocument& doc, JsonDocument::Node value) {
  std::string out;
  append_debug(&out, doc, value);
  return out;
}

}  // namespace tavrin::id_mapping

/*
 * Parses strict JSON text into a flat node array and answers lookups over it. One cursor moves
 * through the text by recursive descent: each value appends its node, then its subtree, then
 * records where that subtree ends, which is how sibling steps jump over it. Numbers and
 * escape-free strings stay as offsets into the source, while strings with escapes are decoded into
 * one shared buffer. The first fault is kept with its position and unwinds as false up to run(),
 * which turns it into a Status.
 */
#include "codecs/json_document.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/json_number.h"
#include "common/decimal.h"
#include "common/text.h"

namespace tavrin::codecs {

namespace {

// Returns -1 for a character that is not a hex digit, which read_hex4 turns into a parse failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Recursive-descent parser writing the node array in document order: a
// value's node is appended first and completed once its subtree is parsed.
class JsonParser {
 public:
  JsonParser(std::string_view text, bool record_spans)
      : text_(text), record_spans_(record_spans) {
    doc_.source_ = text.data();
  }

  Result<JsonDocument> run() {
    // Keeps every source offset below 2^31, so the casts to uint32_t lose nothing and the top bit
    // is free for kDecoded. Decoded text fits as well, since an escape is never shorter than the
    // bytes it stands for.
    if (text_.size() > JsonDocument::kMaxTextSize) {
      fail("document too large");
      return Status::invalid_argument(error_text());
    }
    // Small values take about eight bytes of text each ("id":12, with the
    // punctuation around them): a guess that spares the node array its
    // regrowth (a copy of every node each time) on large documents. Capacity
    // never written costs address space only; past 2^25 nodes (1 GiB) the
    // array grows as it fills.
    doc_.nodes_.reserve(std::min(text_.size() / 8, size_t{1} << 25));
    skip_ws();
    if (!parse_value(0, 0, 0)) return Status::invalid_argument(error_text());
    skip_ws();
    if (pos_ != text_.size()) {
      fail("trailing characters after the value");
      return Status::invalid_argument(error_text());
    }
    // The document cannot be copied, so it is moved out; a parser is therefore good for a single
    // run().
    return std::move(doc_);
  }

 private:
  using Kind = JsonDocument::Kind;
  using NodeData = JsonDocument::NodeData;

  // Records only the first fault, at the current pos_, so a caller that wants another position
  // moves pos_ before calling. Returns false so that it can end a parse method directly.
  bool fail(const char* what) {
    if (error_ == nullptr) {
      error_ = what;
      error_pos_ = pos_;
    }
    return false;
  }

  std::string error_text() const {
    size_t line = 1;
    size_t line_start = 0;
    const size_t end = std::min(error_pos_, text_.size());
    for (size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::string(error_) + " at line " + std::to_string(line) +
           " column " + std::to_string(end - line_start + 1);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // REQUIRES: !at_end(); the index is not checked here.
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Appends the node of the value at pos_ (named `name_*` when it is an
  // object member) and its subtree.
  bool parse_value(int depth, uint32_t name_offset, uint32_t name_length) {
    if (at_end()) return fail("unexpected end of input, expected a value");
    // The node is held by index, not by reference, because parsing children appends to nodes_ and
    // may move the array.
    const auto n = static_cast<uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    if (record_spans_) {
      const auto start = static_cast<uint32_t>(pos_);
      // One span per node keeps spans_ parallel to nodes_. The pending name is cleared at once so
      // that nested values do not inherit it: in {"a":[1]} the array gets {1, 5} and the element 1
      // gets {6, 6}.
      doc_.spans_.push_back({pending_name_start_.value_or(start), start});
      pending_name_start_.reset();
    }
    doc_.nodes_[n].name_offset = name_offset;
    doc_.nodes_[n].name_length = name_length;
    bool ok;
    switch (peek()) {
      case '{':
        ok = parse_container(n, depth, /*object=*/true);
        break;
      case '[':
        ok = parse_container(n, depth, /*object=*/false);
        break;
      case '"':
        doc_.nodes_[n].kind = Kind::kString;
        // Pointers into nodes_ hold during this call because parse_string appends to decoded_
        // only, never a node.
        ok = parse_string(&doc_.nodes_[n].text_offset,
                          &doc_.nodes_[n].text_length);
        break;
      case 't':
        doc_.nodes_[n].kind = Kind::kBool;
        doc_.nodes_[n].boolean = true;
        ok = parse_literal("true");
        break;
      case 'f':
        doc_.nodes_[n].kind = Kind::kBool;
        ok = parse_literal("false");
        break;
      case 'n':
        // A new node already has kind kNull, so there is nothing to set.
        ok = parse_literal("null");
        break;
      default:
        if (peek() == '-' || is_ascii_digit(peek())) {
          doc_.nodes_[n].kind = Kind::kNumber;
          ok = parse_number(&doc_.nodes_[n].text_offset,
                            &doc_.nodes_[n].text_length);
        } else {
          ok = fail("expected a value");
        }
    }
    // In [1,[2],3] the inner array is node 2 and its end is 4, the index of its sibling 3; that
    // last child's end equals the root's end, 5, which tells next_sibling to stop.
    doc_.nodes_[n].end = static_cast<uint32_t>(doc_.nodes_.size());
    doc_.nodes_[n].source_end = static_cast<uint32_t>(pos_);
    return ok;
  }

  bool parse_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return fail("invalid literal, expected a value");
    pos_ += word.size();
    return true;
  }

  bool parse_container(uint32_t n, int depth, bool object) {
    // The root has depth 0, so 128 nested containers pass and the 129th is refused. This also
    // bounds the recursion.
    if (depth >= JsonDocument::kMaxDepth)
      return fail("arrays and objects nested too deeply");
    doc_.nodes_[n].kind = object ? Kind::kObject : Kind::kArray;
    const char close = object ? '}' : ']';
    ++pos_;
    skip_ws();
    // An empty container keeps count 0, which for_each_child relies on: the node after it is not
    // its child.
    if (!at_end() && peek() == close) {
      ++pos_;
      return true;
    }
    uint32_t count = 0;
    for (;;) {
      uint32_t name_offset = 0;
      uint32_t name_length = 0;
      if (object) {
        if (at_end() || peek() != '"') {
          return fail(at_end() ? "unexpected end of input in an object"
                               : "expected a string member name");
        }
        // Taken before parse_string moves pos_ past the opening quote.
        const auto name_start = static_cast<uint32_t>(pos_);
        if (!parse_string(&name_offset, &name_length)) return false;
        skip_ws();
        if (at_end() || peek() != ':')
          return fail("expected ':' after a member name");
        ++pos_;
        skip_ws();
        // Set only now, directly before the parse_value call that consumes it.
        if (record_spans_) pending_name_start_ = name_start;
      }
      if (!parse_value(depth + 1, name_offset, name_length)) return false;
      ++count;
      skip_ws();
      if (at_end()) {
        return fail(object ? "unexpected end of input in an object"
                           : "unexpected end of input in an array");
      }
      // The closing bracket is not looked for after a comma, so [1,] fails with "expected a value"
      // and {"a":1,} with "expected a string member name".
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (peek() == close) {
        ++pos_;
        break;
      }
      return fail(object ? "expected ',' or '}' in an object"
                         : "expected ',' or ']' in an array");
    }
    doc_.nodes_[n].count = count;
    return true;
  }

  // REQUIRES: peek() == '"'. Sets the string's offset (source or decoded)
  // and length.
  bool parse_string(uint32_t* offset, uint32_t* length) {
    const size_t start = ++pos_;
    bool ascii = true;
    bool escaped = false;
    size_t decoded_start = 0;
    size_t chunk = start;  // first raw byte not yet copied into decoded_
    while (true) {
      // May stop before a plain byte, near the end of the text or when built without SSE2; the
      // checks below then advance one byte at a time.
      skip_plain_string_bytes(&ascii);
      if (at_end()) return fail("unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // The first escape switches the string to decoded_, where it starts after the strings
      // already there. Strings are parsed one after another, so each stays contiguous.
      if (!escaped) {
        escaped = true;
        decoded_start = doc_.decoded_.size();
      }
      // Copies the raw run before the escape, then the escaped character: for ab\ncd this appends
      // "ab" and a newline, and "cd" follows once the closing quote is found.
      doc_.decoded_.append(text_.substr(chunk, pos_ - chunk));
      if (!parse_escape(&doc_.decoded_)) return false;
      chunk = pos_;
    }
    const std::string_view raw = text_.substr(start, pos_ - start);
    // Checking the raw bytes is enough for decoded strings too: escapes are ASCII in the source,
    // and parse_escape refuses lone surrogates. pos_ goes back so that the error names the
    // string's first byte.
    if (!ascii && !is_valid_utf8(raw)) {
      pos_ = start;
      return fail("invalid UTF-8 in a string");
    }
    if (escaped) {
      doc_.decoded_.append(text_.substr(chunk, pos_ - chunk));
      *offset = static_cast<uint32_t>(decoded_start) | JsonDocument::kDecoded;
      *length = static_cast<uint32_t>(doc_.decoded_.size() - decoded_start);
    } else {
      *offset = static_cast<uint32_t>(start);
      *length = static_cast<uint32_t>(raw.size());
    }
    ++pos_;  // closing quote
    return true;
  }

  // Advances over string bytes that need no attention (not a quote, a
  // backslash or a control character), 16 at a time; clears `ascii` when
  // one of them is not ASCII. Stops at most 15 bytes short of the end.
  void skip_plain_string_bytes(bool* ascii) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole 16-byte blocks are loaded, so the read never passes the end of the text.
    while (pos_ + 16 <= text_.size()) {
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(text_.data() + pos_));
      const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
      // A signed compare puts bytes >= 0x80 below 0x20 too; mask them out.
      const auto control =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space))) &
          ~high;
      const uint32_t stop =
          control |
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
              _mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (stop != 0) {
        // stop & -stop isolates the lowest stop bit, and subtracting 1 leaves the bits below it.
        // With stop 0b10100 the mask is 0b11, so only bytes 0 and 1 can clear `ascii`; bytes after
        // the stop are looked at when the cursor reaches them.
        if (high & ((stop & (0u - stop)) - 1)) *ascii = false;
        pos_ += static_cast<size_t>(std::countr_zero(stop));
        return;
      }
      if (high != 0) *ascii = false;
      pos_ += 16;
    }
#else
    (void)ascii;
#endif
  }

  // REQUIRES: peek() == '\\'. Appends the escaped character.
  bool parse_escape(std::string* out) {
    ++pos_;
    if (at_end()) return fail("unexpected end of input in a string");
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Steps back so that the error points at the refused character.
        --pos_;
        return fail("invalid escape in a string");
    }
    uint32_t cp = 0;
    if (!read_hex4(&cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which is read below.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return fail("unpaired low surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u")
        return fail("unpaired high surrogate in a \\u escape");
      pos_ += 2;
      uint32_t low = 0;
      if (!read_hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail("unpaired high surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Reads exactly four digits, most significant first. pos_ stays on a bad digit, so the error
  // points there.
  bool read_hex4(uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("unexpected end of input in a string");
      const int h = hex_value(peek());
      if (h < 0) return fail("invalid \\u escape in a string");
      v = (v << 4) | static_cast<uint32_t>(h);
      ++pos_;
    }
    *out = v;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parse_number(uint32_t* offset, uint32_t* length) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !is_ascii_digit(peek())) return fail("invalid number");
    // A leading zero ends the integer part: in 012 the token is 0, and the caller then refuses the
    // 1 that follows.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
    }
    bool fraction_or_exponent = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_ascii_digit(peek())) return fail("invalid number");
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
      fraction_or_exponent = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_ascii_digit(peek())) return fail("invalid number");
      while (!at_end() && is_ascii_digit(peek())) ++pos_;
      fraction_or_exponent = true;
    }
    // An integer token of at most 300 characters is below 1e300, under the double limit of about
    // 1.8e308, and skips the conversion.
    const std::string_view token = text_.substr(start, pos_ - start);
    // Only an exponent or more than 300 digits can overflow a double.
    if (fraction_or_exponent || token.size() > 300) {
      double ignored;
      if (!json_number_to_double(token, &ignored)) {
        pos_ = start;
        return fail("number out of range");
      }
    }
    *offset = static_cast<uint32_t>(start);
    *length = static_cast<uint32_t>(token.size());
    return true;
  }

  std::string_view text_;
  bool record_spans_ = false;
  // Opening quote of the member name whose value comes next; empty for array elements and the
  // root.
  std::optional<uint32_t> pending_name_start_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
  size_t error_pos_ = 0;
  JsonDocument doc_;
};

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  return JsonParser(text, /*record_spans=*/false).run();
}

Result<JsonDocument> JsonDocument::parse_with_spans(std::string_view text) {
  return JsonParser(text, /*record_spans=*/true).run();
}

// Visits every member instead of stopping at a match, because the last of a repeated name wins.
// Each call costs time linear in the member count.
JsonDocument::Node JsonDocument::find(Node object,
                                      std::string_view name) const {
  Node found = kNoNode;
  for_each_child(object, [&](Node child) {
    if (this->name(child) == name) found = child;
  });
  return found;
}

std::vector<JsonDocument::Node> JsonDocument::sorted_members(
    Node object) const {
  std::vector<Node> members;
  members.reserve(child_count(object));
  for_each_child(object, [&](Node c) { members.push_back(c); });
  // Stable, so that among repeated names the last stays last.
  std::stable_sort(members.begin(), members.end(), [&](Node a, Node b) {
    return name(a) < name(b);
  });
  // Equal names are now adjacent, and only the last of each run is kept: a=1, b=2, a=3 sorts to
  // a=1, a=3, b=2 and leaves a=3, b=2. kept never passes i, so no unread entry is overwritten.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && name(members[i]) == name(members[i + 1]))
      continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
  return members;
}

}  // namespace tavrin::codecs

namespace tavrin::codecs {

// Reads the source text again from its start, so that text must still be alive and `offset` must
// index it, not decoded_.
std::string JsonDocument::position_suffix(uint32_t offset) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (source_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start + 1);
}

const char* JsonDocument::kind_text(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kString: return "a string";
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
  }
  // Reached only for a value outside the enumerators.
  return "a value";
}

}  // namespace tavrin::codecs

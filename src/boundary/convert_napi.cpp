/*
 * Moves values between the JavaScript host and C++ through Node-API: readers turn a host value
 * into a C++ one, writers do the reverse, and failures come back as a BoundaryError inside
 * Expected. Scalar readers make one host call and inspect the value's kind only after a refusal,
 * to word the message. Lists take a bulk path through a cached host function where there is one,
 * and the text list reader drops to element-by-element reads when that path declines. Buffer
 * writers pick a shared slab, a plain copy or memory lent to the host by size. The slab, the
 * scratch words and the cached functions belong to an environment and are reused between calls,
 * while the builder classes keep their first error and do no further work after it.
 */
#include "boundary/convert_napi.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "boundary/registry_napi.h"
#include "common/text.h"

// External one-byte strings: exported by Node.js 20.4 on, declared by its
// headers only for modules built against its newest interface version. Looked
// up at run time, so that the module still loads on older hosts (which copy).
using CreateExternalLatin1 = napi_status (*)(napi_env, char*, size_t,
                                             node_api_basic_finalize, void*,
                                             napi_value*, bool*);

namespace tavrin::boundary {
namespace {

// Puts exactly one space before "into", whether or not `what` already ends in one, since
// describe() returns some texts with a trailing space. With "String" and "u32" the result is
// "Failed to convert napi value String into rust type `u32`"; an empty `what` gives "Failed to
// convert napi value into rust type `u32`".
std::string conversion_message(std::string_view what, const char* type) {
  std::string m = "Failed to convert napi value ";
  m.append(what);
  if (!what.empty() && what.back() != ' ') m.push_back(' ');
  m += "into rust type `";
  m += type;
  m += "`";
  return m;
}

std::string writer_message(const char* type) {
  return std::string("Failed to convert rust type `") + type +
         "` into napi value";
}

// Text of a primitive through the host's string coercion ("42", "true").
std::string coerced_text(napi_env env, napi_value value) {
  // Any failure yields an empty text, because this only feeds error messages and must not replace
  // the error being reported. Callers here pass primitives other than symbols, so the coercion
  // runs no script and cannot throw for a symbol.
  napi_value text;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return "";
  size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok)
    return "";
  // The first call gave the length in bytes without the terminator. The second is told there is
  // room for length + 1, and its NUL lands on the terminator that std::string already keeps at
  // that place.
  std::string out(length, '\0');
  napi_get_value_string_utf8(env, text, out.data(), length + 1, &length);
  return out;
}

// JSON.stringify(value); an exception it throws is cleared.
std::string json_text(napi_env env, napi_value value) {
  napi_value global, json, stringify, result;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok)
    return "";
  // Stringify throws for a cyclic object or a BigInt inside the value, and a getter or toJSON may
  // throw too. The exception has to be cleared: while one is pending, later host calls fail, and
  // it would hide the conversion error that is being built.
  if (napi_call_function(env, json, stringify, 1, &value, &result) != napi_ok) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return "";
  }
  // JSON.stringify returns undefined, not a String, when for example toJSON returns undefined.
  // That gives an empty text here.
  if (kind_of(env, result) != napi_string) return "";
  return coerced_text(env, result);
}

// value.method(0, count); an exception it throws is cleared.
std::optional<napi_value> call_slice(napi_env env, napi_value value,
                                     const char* method, size_t count) {
  // The method is looked up on the value itself, so a script may have replaced it. Both a failed
  // lookup and a throwing call end as nullopt, and the caller then shows only the element count.
  napi_value fn, args[2], result;
  if (napi_get_named_property(env, value, method, &fn) != napi_ok ||
      napi_create_uint32(env, 0, &args[0]) != napi_ok ||
      napi_create_double(env, static_cast<double>(count), &args[1]) != napi_ok)
    return std::nullopt;
  if (napi_call_function(env, value, fn, 2, args, &result) != napi_ok) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return std::nullopt;
  }
  return result;
}

// The JSON text of an object as messages show it. A long Array or typed
// array (a Buffer) is rendered from its first elements only, which give the
// same leading text, so that the cost does not grow with the value.
std::string object_text(napi_env env, napi_value value) {
  // An element adds at least one byte to the JSON text, so this many elements already fill the
  // part of the text that a message shows. For instance 100 one-digit numbers render as 201 bytes:
  // 100 digits, 99 commas and two brackets.
  constexpr size_t kElements = kMessageValueBytes;
  bool is_array = false, is_typed = false;
  size_t count = 0;
  // `count` stays 0 for a plain object and when a length cannot be read, so those values take the
  // branch that renders them whole.
  if (napi_is_array(env, value, &is_array) == napi_ok && is_array) {
    uint32_t length = 0;
    if (napi_get_array_length(env, value, &length) == napi_ok) count = length;
  } else if (napi_is_typedarray(env, value, &is_typed) == napi_ok && is_typed) {
    napi_typedarray_type type;
    if (napi_get_typedarray_info(env, value, &type, &count, nullptr, nullptr,
                                 nullptr) != napi_ok)
      count = 0;
  }
  if (count <= kElements) return message_value(json_text(env, value));
  // For a typed array subarray makes a view on the same memory, where slice would copy the
  // elements.
  auto head =
      call_slice(env, value, is_array ? "slice" : "subarray", kElements);
  // When the head could not be taken or rendered, the text is empty and the message still carries
  // the note with the full element count.
  std::string text = head ? json_text(env, *head) : "";
  std::string out(utf8_prefix(text, kMessageValueBytes));
  out += is_array
             ? "... (an Array of " + std::to_string(count) + " elements)"
             : "... (a typed array of " + std::to_string(count) + " elements)";
  return out;
}

// How the string reader's message describes a value it could not read.
std::string describe(napi_env env, napi_value value) {
  // Kinds with a cheap, telling text show their value, and the rest (undefined, null, a symbol, an
  // external) show only the kind's name. The trailing spaces are expected by conversion_message,
  // which does not add a second one.
  napi_valuetype kind = kind_of(env, value);
  switch (kind) {
    case napi_boolean:
    case napi_number:
    case napi_bigint:
      return std::string(kind_name(kind)) + " " +
             message_value(coerced_text(env, value)) + " ";
    case napi_object:
      return "Object " + object_text(env, value);
    case napi_function: {
      napi_value name_value;
      std::string name;
      // A script can redefine a function's name as anything, so it is used only when it is a
      // String; otherwise, or when it is empty, the function is shown as anonymous.
      if (napi_get_named_property(env, value, "name", &name_value) == napi_ok &&
          kind_of(env, name_value) == napi_string)
        name = coerced_text(env, name_value);
      if (name.empty()) name = "anonymous";
      return "function " + message_value(name) + "(..) ";
    }
    default:
      return kind_name(kind);
  }
}

// Shared body of the number readers: `get` is the host's getter and `type` the name put in the
// message. The getter does not coerce, so the String "5" is refused, not read as 5. The host's
// status is passed on in the error, and the kind is asked for only after the failure, so a
// successful read costs one host call.
template <class T, class Getter>
Expected<T> read_number(napi_env env, napi_value value, Getter get,
                        const char* type) {
  T out{};
  napi_status st = get(env, value, &out);
  if (st != napi_ok)
    return BoundaryError::from(
        st, conversion_message(kind_name(kind_of(env, value)), type));
  return out;
}

}  // namespace

const char* kind_name(napi_valuetype kind) {
  // The order must match the napi_valuetype enumerators, which start at napi_undefined = 0 and end
  // at napi_bigint = 9. For example napi_object is 6 and picks "Object".
  static const char* const kNames[] = {
      "Undefined", "Null",   "Boolean",  "Number",   "String",
      "Symbol",    "Object", "Function", "External", "BigInt"};
  int i = static_cast<int>(kind);
  if (i < 0 || i > 9) return "Unknown";
  return kNames[i];
}

napi_valuetype kind_of(napi_env env, napi_value value) {
  napi_valuetype kind;
  // A failed query reads as undefined, so callers need no separate error path; those that test for
  // a given kind then simply see a mismatch.
  if (napi_typeof(env, value, &kind) != napi_ok) return napi_undefined;
  return kind;
}

Expected<double> read_f64(napi_env env, napi_value value) {
  return read_number<double>(env, value, napi_get_value_double, "f64");
}

// Wraps instead of refusing a number outside the range: -1 reads as 4294967295, 4294967296 as 0
// and 1.9 as 1. A caller that needs a range check has to read the value as a double first.
Expected<uint32_t> read_u32(napi_env env, napi_value value) {
  return read_number<uint32_t>(env, value, napi_get_value_uint32, "u32");
}

// The fraction is dropped and NaN or an infinity reads as 0. Beyond 2^53 in magnitude a Number no
// longer holds each integer, so the result is only as exact as the Number was.
Expected<int64_t> read_i64(napi_env env, napi_value value) {
  return read_number<int64_t>(env, value, napi_get_value_int64, "i64");
}

// Takes a Boolean only, with no truthiness: 0 or "" is an error, not false. The message names no
// kind, since the first argument of conversion_message is empty.
Expected<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status st = napi_get_value_bool(env, value, &out);
  if (st != napi_ok)
    return BoundaryError::from(st, conversion_message("", "bool"));
  return out;
}

// Reads in two calls, first the UTF-8 length in bytes and then the text. Nothing is coerced:
// undefined fails with "Failed to convert napi value Undefined into rust type `String`". A lone
// surrogate becomes U+FFFD without an error; read_well_formed_string is the variant that refuses
// it.
Expected<std::string> read_string(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status st = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (st != napi_ok)
    return BoundaryError::from(
        st, conversion_message(describe(env, value), "String"));
  std::string out(length, '\0');
  // The capacity counts the terminating NUL, which the host writes over the string's own
  // terminator at out[length]. Passing only `length` would cut the last character.
  st = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  if (st != napi_ok)
    return BoundaryError::from(
        st, conversion_message(describe(env, value), "String"));
  return out;
}

namespace {

// The list of `texts` read one by one, in the TextList form.
TextList text_list_of(const std::vector<std::string>& texts) {
  TextList list;
  size_t total = 0;
  // The total is summed first so that the appends need no regrowth.
  for (const std::string& t : texts) total += t.size();
  list.bytes->reserve(total);
  for (const std::string& t : texts) list.bytes->append(t);
  list.texts.reserve(texts.size());
  // The views are made only after the last append, because an append may move the bytes. For "ab",
  // "" and "c" the storage is "abc" and the views start at 0, 2 and 2, so an empty text keeps its
  // place in the list.
  size_t at = 0;
  for (const std::string& t : texts) {
    list.texts.emplace_back(list.bytes->data() + at, t.size());
    at += t.size();
  }
  return list;
}

// Cuts `list.bytes` (texts joined by NUL) into texts of the given UTF-16
// lengths; false when the bytes do not fit them.
bool cut_joined(TextList* list, const uint32_t* lengths, size_t n) {
  // Cutting goes by the lengths and not by searching for NUL, since a text may itself contain one.
  // For the bytes "ab", NUL, C3 A9 with lengths 2 and 1, the first text is bytes 0 to 2, the NUL
  // at 2 is skipped, and the lead byte C3 takes two bytes for one unit, ending at 5, the size. The
  // NUL also keeps a high surrogate at the end of one text from pairing with a low one at the
  // start of the next.
  const std::string& b = *list->bytes;
  const size_t size = b.size();
  list->texts.reserve(n);
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      // Only the separators between texts are present, so none is expected before the first.
      // Anything else at this place means that lengths and bytes disagree.
      if (pos >= size || b[pos] != '\0') return false;
      ++pos;
    }
    const size_t start = pos;
    size_t units = lengths[i];
    while (units > 0) {
      // Eight ASCII bytes at a time.
      uint64_t word;
      // The mask tests the top bit of all eight bytes at once; when none is set, eight bytes are
      // eight UTF-16 units. The test on `units` keeps the jump within the current text and the one
      // on the remaining size keeps the read within the buffer. memcpy is used because `pos` need
      // not be aligned for a uint64_t.
      if (units >= 8 && size - pos >= 8 &&
          (std::memcpy(&word, b.data() + pos, 8),
           (word & 0x8080808080808080ull) == 0)) {
        pos += 8;
        units -= 8;
        continue;
      }
      if (pos >= size) return false;
      const unsigned char lead = static_cast<unsigned char>(b[pos]);
      // Two UTF-16 units for a four-byte sequence, one for the others (a
      // lone surrogate arrives as the three bytes of U+FFFD).
      const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const size_t used = bytes == 4 ? 2 : 1;
      // A four-byte sequence needs two units, so it does not fit when only one is left: the length
      // would end in the middle of a surrogate pair. The second test refuses a sequence that runs
      // past the end of the bytes.
      if (used > units || size - pos < bytes) return false;
      pos += bytes;
      units -= used;
    }
    list->texts.emplace_back(b.data() + start, pos - start);
  }
  // Leftover bytes also count as a mismatch. With n = 0 the result is true only when the bytes are
  // empty.
  return pos == size;
}

}  // namespace

Expected<TextList> read_text_list(napi_env env, napi_value value) {
  // Every obstacle on the fast path leads here, and the value is read again from its first
  // element. Errors about the list therefore come from read_array and read_string, whichever step
  // of the fast path gave up.
  auto slow = [&]() -> Expected<TextList> {
    auto texts = read_array(env, value, read_string);
    if (!texts) return std::move(texts).error();
    return text_list_of(*texts);
  };
  // The join function takes (value, limit) and returns a pair: the texts joined by NUL, and a
  // Uint32Array with the length of each in UTF-16 units. One host call and one string copy then
  // replace a read per element.
  auto join = text_join_function(env);
  if (!join) return slow();
  napi_value global, limit, result;
  napi_value args[2] = {value, nullptr};
  if (napi_get_global(env, &global) != napi_ok ||
      napi_create_uint32(env, static_cast<uint32_t>(kMaxArrayLength), &limit) !=
          napi_ok)
    return slow();
  args[1] = limit;
  if (napi_call_function(env, global, *join, 2, args, &result) != napi_ok) {
    // The join threw (an element's getter, say): read it the usual way,
    // which reports what a read of that element reports.
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return slow();
  }
  bool is_array = false;
  // A result that is not an Array means the join declined the value, so the slow path decides
  // whether it can be read and what the error says.
  if (napi_is_array(env, result, &is_array) != napi_ok || !is_array)
    return slow();
  napi_value joined, lengths;
  if (napi_get_element(env, result, 0, &joined) != napi_ok ||
      napi_get_element(env, result, 1, &lengths) != napi_ok)
    return slow();
  napi_typedarray_type type;
  size_t n = 0;
  void* data = nullptr;
  // The element type is checked because `data` is read as uint32_t below. The pointer belongs to
  // the `lengths` array, whose handle stays live until the cut is done.
  if (napi_get_typedarray_info(env, lengths, &type, &n, &data, nullptr,
                               nullptr) != napi_ok ||
      type != napi_uint32_array)
    return slow();
  auto bytes = read_string(env, joined);
  if (!bytes) return slow();
  TextList list;
  *list.bytes = std::move(bytes).value();
  // The cut comes after the bytes have moved into `list`, since the views must point into the
  // storage that is returned. A list left half cut by a mismatch is dropped in favour of the slow
  // path.
  if (!cut_joined(&list, static_cast<const uint32_t*>(data), n)) return slow();
  return list;
}

namespace {

// Refuses a String that the UTF-8 conversion turned lossy: one holding a
// lone surrogate. `text` is its UTF-8 conversion.
Expected<Unit> check_well_formed(napi_env env, napi_value value,
                                 std::string_view text) {
  // Only a text holding U+FFFD can come from a lone surrogate.
  if (text.find("\xEF\xBF\xBD") == std::string_view::npos) return Unit{};
  // The original is fetched again as UTF-16, because in UTF-8 a replaced surrogate looks the same
  // as a U+FFFD that the String really contains. The latter passes the scan below.
  size_t length = 0;
  napi_status st = napi_get_value_string_utf16(env, value, nullptr, 0, &length);
  std::u16string units(length, u'\0');
  if (st == napi_ok)
    st = napi_get_value_string_utf16(env, value, units.data(), length + 1,
                                     &length);
  if (st != napi_ok)
    return BoundaryError::from(
        st, conversion_message(describe(env, value), "String"));
  auto is_high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto is_low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  // A high surrogate directly followed by a low one is a pair, and the extra step skips its second
  // half. D83D DE00 passes; in 0061 D83D 0062 the unit at index 1 has no partner and is refused
  // with that index. The index counts UTF-16 units, as indexes in script do.
  for (size_t i = 0; i < length; ++i) {
    if (is_high(units[i]) && i + 1 < length && is_low(units[i + 1])) {
      ++i;
    } else if (is_high(units[i]) || is_low(units[i])) {
      return BoundaryError::from(
          napi_invalid_arg,
          "String is not well-formed UTF-16: lone surrogate at index " +
              std::to_string(i));
    }
  }
  return Unit{};
}

}  // namespace

// Converts first and checks second: the check works on the converted text, and for one without
// U+FFFD it is a single search with no further host call.
Expected<std::string> read_well_formed_string(napi_env env, napi_value value) {
  auto text = read_string(env, value);
  if (!text) return text;
  auto checked = check_well_formed(env, value, *text);
  if (!checked) return std::move(checked).error();
  return text;
}

Expected<TextList> read_well_formed_text_list(napi_env env, napi_value value) {
  auto list = read_text_list(env, value);
  if (!list) return list;
  // Only texts holding U+FFFD can come from a lone surrogate: then each
  // element is read again, checked, so the refusal names the element.
  if (list->bytes->find("\xEF\xBF\xBD") == std::string::npos) return list;
  // This second read serves only as the check, and its texts are thrown away. If it finds no lone
  // surrogate, the list from the first read is returned.
  auto checked = read_array(env, value, read_well_formed_string);
  if (!checked) return std::move(checked).error();
  return list;
}

// Tries the inline buffer first, so that a short text costs one host call and no heap allocation.
Expected<TextArg> read_text(napi_env env, napi_value value) {
  TextArg out;
  size_t length = 0;
  napi_status st = napi_get_value_string_utf8(env, value, out.inline_,
                                              TextArg::kInline, &length);
  if (st != napi_ok)
    return BoundaryError::from(
        st, conversion_message(describe(env, value), "String"));
  // The host cuts at a character boundary: a text that may have been cut
  // (within 4 bytes of the end) is read again whole.
  if (length + 4 < TextArg::kInline) {
    out.size_ = length;
    return out;
  }
  auto whole = read_string(env, value);
  if (!whole) return std::move(whole).error();
  out.heap_ = std::move(*whole);
  out.size_ = out.heap_.size();
  // An empty heap text means inline: a long text is never empty.
  return out;
}

Expected<TextArg> read_well_formed_text(napi_env env, napi_value value) {
  auto text = read_text(env, value);
  if (!text) return text;
  auto checked = check_well_formed(env, value, text->view());
  if (!checked) return std::move(checked).error();
  return text;
}

BoundaryError array_too_long(uint64_t length) {
  return BoundaryError::from(napi_invalid_arg,
                             "Array length " + std::to_string(length) +
                                 " exceeds the limit of " +
                                 std::to_string(kMaxArrayLength) + " elements");
}

Expected<BigIntValue> read_bigint(napi_env env, napi_value value) {
  // One call reads the sign, the word count and up to two words; a wider
  // value takes a second call.
  BigIntValue out;
  uint64_t words[2] = {0, 0};
  size_t count = 2;
  int sign = 0;
  napi_status st =
      napi_get_value_bigint_words(env, value, &sign, &count, words);
  if (st != napi_ok) return BoundaryError::from(st, "");
  if (count <= 2) {
    // The host reports zero words for 0n; one zero word is kept then, so a value that was read has
    // at least one word. When more than two words are needed, `count` holds the true number, which
    // sizes the second call.
    out.words.assign(words, words + (count == 0 ? 1 : count));
  } else {
    out.words.assign(count, 0);
    st = napi_get_value_bigint_words(env, value, &sign, &count,
                                     out.words.data());
    if (st != napi_ok) return BoundaryError::from(st, "");
  }
  out.negative = sign != 0;
  return out;
}

// Reads without allocating, for callers that need at most 64 bits. `count` goes in as the room for
// one word and comes out as the number of words the value needs, so 2^64 + 5 gives a low word of 5
// and single_word false.
Expected<BigIntWord> read_bigint_word(napi_env env, napi_value value) {
  BigIntWord out;
  size_t count = 1;
  int sign = 0;
  napi_status st =
      napi_get_value_bigint_words(env, value, &sign, &count, &out.low);
  if (st != napi_ok) return BoundaryError::from(st, "");
  out.negative = sign != 0;
  out.single_word = count <= 1;
  return out;
}

// The sign is tested before the width, so a negative value that is also too wide gets the negative
// message. Upper words may be present as long as they are zero: {7, 0} gives 7, {7, 1} is too
// wide, and no words at all give 0.
Expected<uint64_t> bigint_to_u64_strict(const BigIntValue& value,
                                        std::string_view negative_message,
                                        std::string_view too_wide_message) {
  if (value.negative)
    return BoundaryError::generic(std::string(negative_message));
  for (size_t i = 1; i < value.words.size(); ++i)
    if (value.words[i] != 0)
      return BoundaryError::generic(std::string(too_wide_message));
  return value.words.empty() ? 0 : value.words[0];
}

// Drops the upper words silently, which is the value modulo 2^64: {7, 1} gives 7. Only the sign is
// refused.
Expected<uint64_t> bigint_to_u64_lenient(const BigIntValue& value,
                                         std::string_view negative_message) {
  if (value.negative)
    return BoundaryError::generic(std::string(negative_message));
  return value.words.empty() ? 0 : value.words[0];
}

// Same rules and order of checks as bigint_to_u64_strict, but on the one-word read, so that no
// vector is filled for each element when used as an element reader.
Expected<uint64_t> U64Strict::operator()(napi_env env, napi_value value) const {
  auto big = read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  if (big->negative)
    return BoundaryError::generic(std::string(negative_message));
  if (!big->single_word)
    return BoundaryError::generic(std::string(too_wide_message));
  return big->low;
}

Expected<uint64_t> U64Lenient::operator()(napi_env env,
                                          napi_value value) const {
  auto big = read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  if (big->negative)
    return BoundaryError::generic(std::string(negative_message));
  return big->low;
}

// The view borrows the Buffer's memory and does not keep it alive. A caller that needs the bytes
// after its handle is gone uses HeldBuffer::hold.
Expected<BufferView> read_buffer(napi_env env, napi_value value) {
  BufferView view;
  void* data = nullptr;
  napi_status st = napi_get_buffer_info(env, value, &data, &view.size);
  if (st == napi_ok) {
    view.data = static_cast<const uint8_t*>(data);
    return view;
  }
  // The kind is asked only on failure: a lookup by Buffer is a hot call. A
  // reference can only be taken to an object, a function or a symbol: the
  // host refuses anything else with InvalidArg.
  napi_valuetype kind = kind_of(env, value);
  if (kind != napi_object && kind != napi_function && kind != napi_symbol)
    return BoundaryError::from(napi_invalid_arg,
                               "Failed to create reference from Buffer");
  return BoundaryError::from(st, "Failed to get Buffer pointer and length");
}

HeldBuffer& HeldBuffer::operator=(HeldBuffer&& other) noexcept {
  // Without this test a self-assignment would delete the very reference it is about to keep.
  // Otherwise the reference held so far is given up before the other one is taken over.
  if (this != &other) {
    this->~HeldBuffer();
    env_ = other.env_;
    ref_ = other.ref_;
    data_ = other.data_;
    size_ = other.size_;
    // Exactly one object may own the reference; leaving it in `other` would delete it twice.
    other.ref_ = nullptr;
  }
  return *this;
}

// Deletes through the host, so it has to run on the environment's own thread while the environment
// is live. Clearing ref_ makes a second run do nothing.
HeldBuffer::~HeldBuffer() {
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
}

Expected<HeldBuffer> HeldBuffer::hold(napi_env env, napi_value value) {
  HeldBuffer held;
  // The reference comes first, so a value that cannot be referenced fails here with its own
  // message. ref_ stays null in that case and the destructor has nothing to delete.
  napi_status st = napi_create_reference(env, value, 1, &held.ref_);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create reference from Buffer");
  // Set before the next call that can fail: if the value turns out not to be a Buffer, the early
  // return destroys `held`, whose destructor needs env_ to delete the new reference.
  held.env_ = env;
  void* data = nullptr;
  st = napi_get_buffer_info(env, value, &data, &held.size_);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to get Buffer pointer and length");
  held.data_ = static_cast<const uint8_t*>(data);
  return held;
}

Expected<Property> js_get_named_property(napi_env env, napi_value object,
                                         const char* field) {
  napi_value key;
  napi_status st = napi_create_string_utf8(env, field, NAPI_AUTO_LENGTH, &key);
  if (st != napi_ok)
    return BoundaryError::from(
        st, std::string("Failed to create property key with `") + field + "`");
  // The host would raise its own TypeError for these, with no code.
  const napi_valuetype object_kind = kind_of(env, object);
  st = object_kind == napi_undefined || object_kind == napi_null
           ? napi_object_expected
           : napi_ok;
  Property p;
  if (st == napi_ok) st = napi_get_property(env, object, key, &p.value);
  if (st != napi_ok)
    return BoundaryError::from(
        st, std::string("Failed to get property with field `") + field + "`");
  // The kind is stored with the value so that a caller can tell a missing field from a present one
  // without another host call.
  st = napi_typeof(env, p.value, &p.kind);
  if (st != napi_ok) return BoundaryError::from(st, "");
  return p;
}

Expected<Unit> js_set_named_property(napi_env env, napi_value object,
                                     std::string_view field, napi_value value) {
  napi_value key;
  napi_status st =
      napi_create_string_utf8(env, field.data(), field.size(), &key);
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to create property key with `" + std::string(field) + "`");
  st = napi_set_property(env, object, key, value);
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to set property with field `" + std::string(field) + "`");
  return Unit{};
}

std::optional<napi_value> OptionReader::fetch(const char* field,
                                              bool required) {
  // After a first error later fetches do nothing, so a caller can read all its fields in a row and
  // look at the error once. nullopt therefore means either that an error is set or that an
  // optional field is absent, and error_ tells which.
  if (error_) return std::nullopt;
  auto p = js_get_named_property(env_, object_, field);
  if (!p) {
    fail_field(field, std::move(p).error());
    return std::nullopt;
  }
  if (!p->present()) {
    if (required)
      error_ = BoundaryError::from(
          napi_invalid_arg, std::string("Missing field `") + field + "`");
    return std::nullopt;
  }
  return p->value;
}

// Adds the place to a message made by a general reader. With type name T and field n, a wrong kind
// reads "Failed to convert napi value String into rust type `u32` on T.n".
void OptionReader::fail_field(const char* field, BoundaryError error) {
  error.append(" on ").append(type_name_).append(".").append(field);
  error_ = std::move(error);
}

Expected<napi_value> js_undefined(napi_env env) {
  napi_value v;
  napi_status st = napi_get_undefined(env, &v);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi undefined value");
  return v;
}

Expected<napi_value> js_null(napi_env env) {
  napi_value v;
  napi_status st = napi_get_null(env, &v);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi null value");
  return v;
}

Expected<napi_value> js_u32(napi_env env, uint32_t value) {
  napi_value v;
  napi_status st = napi_create_uint32(env, value, &v);
  if (st != napi_ok) return BoundaryError::from(st, writer_message("u32"));
  return v;
}

// Clamps where a plain cast would wrap: 4294967296 is written as 4294967295, not as 0.
Expected<napi_value> js_u32_saturating(napi_env env, uint64_t value) {
  return js_u32(env, value > UINT32_MAX ? UINT32_MAX
                                        : static_cast<uint32_t>(value));
}

// The result is a Number, so magnitudes above 2^53 may be rounded; js_bigint_u64 and js_bigint
// write exact values.
Expected<napi_value> js_i64(napi_env env, int64_t value) {
  napi_value v;
  napi_status st = napi_create_int64(env, value, &v);
  if (st != napi_ok) return BoundaryError::from(st, writer_message("i64"));
  return v;
}

Expected<napi_value> js_f64(napi_env env, double value) {
  napi_value v;
  napi_status st = napi_create_double(env, value, &v);
  if (st != napi_ok) return BoundaryError::from(st, writer_message("f64"));
  return v;
}

// Exact up to 2^53. Above it 9007199254740993 lies midway between two doubles and becomes
// 9007199254740992, the even one.
Expected<napi_value> js_number_from_u64(napi_env env, uint64_t value) {
  // The default rounding mode rounds to nearest, ties to even.
  return js_f64(env, static_cast<double>(value));
}

Expected<napi_value> js_bool(napi_env env, bool value) {
  napi_value v;
  napi_status st = napi_get_boolean(env, value, &v);
  if (st != napi_ok) return BoundaryError::from(st, writer_message("bool"));
  return v;
}

// `text` has to be UTF-8. Its size is passed along, so it needs no terminator and may contain NUL.
Expected<napi_value> js_string(napi_env env, std::string_view text) {
  napi_value v;
  napi_status st = napi_create_string_utf8(env, text.data(), text.size(), &v);
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to convert rust type `String` into napi value `string`");
  return v;
}

Expected<napi_value> js_bigint_u64(napi_env env, uint64_t value) {
  napi_value v;
  napi_status st = napi_create_bigint_words(env, 0, 1, &value, &v);
  if (st != napi_ok) return BoundaryError::from(st, "");
  return v;
}

Expected<napi_value> js_optional_string(
    napi_env env, const std::optional<std::string>& value) {
  return js_optional(env, value, [](napi_env e, const std::string& text) {
    return js_string(e, text);
  });
}

// Words go from least to most significant: {5, 1} stands for 2^64 + 5. The sign is separate, and
// the words hold the magnitude, not a two's complement.
Expected<napi_value> js_bigint(napi_env env, bool negative,
                               std::span<const uint64_t> words) {
  napi_value v;
  napi_status st = napi_create_bigint_words(env, negative ? 1 : 0, words.size(),
                                            words.data(), &v);
  if (st != napi_ok) return BoundaryError::from(st, "");
  return v;
}

namespace {

template <class Container>
Expected<napi_value> external_buffer(napi_env env, Container&& bytes) {
  // An empty container has no bytes worth lending, and its data pointer may be null.
  if (bytes.empty()) return js_buffer_copy(env, nullptr, 0);
  // The container moves to the heap so that its bytes stay in place for as long as the host uses
  // them. On success the finalizer is its only owner and deletes it when the Buffer is collected.
  auto* owned = new Container(std::move(bytes));
  const size_t size = owned->size() * sizeof(*owned->data());
  napi_value v;
  napi_status st = napi_create_external_buffer(
      env, size, owned->data(),
      [](napi_env, void*, void* hint) { delete static_cast<Container*>(hint); },
      owned, &v);
  if (st == napi_ok) return v;
  // Some hosts forbid Buffers over foreign memory and report this status. The bytes are copied
  // instead, and the container is deleted only after the copy has been made.
  if (st == napi_no_external_buffers_allowed) {
    auto copied = js_buffer_copy(env, owned->data(), size);
    delete owned;
    return copied;
  }
  delete owned;
  return BoundaryError::from(st, "Failed to create napi buffer");
}

}  // namespace

Expected<napi_value> js_buffer(napi_env env, std::vector<uint8_t>&& bytes) {
  return external_buffer(env, std::move(bytes));
}

Expected<napi_value> js_buffer(napi_env env, std::string&& bytes) {
  return external_buffer(env, std::move(bytes));
}

Expected<napi_value> js_buffer(napi_env env, LargeBytes&& bytes) {
  return external_buffer(env, std::move(bytes));
}

// Lets the caller write the bytes straight into the Buffer instead of copying them in. The pointer
// belongs to the Buffer and holds only while that is alive; on failure *data is left as it was.
Expected<napi_value> js_new_buffer(napi_env env, size_t size,
                                   uint8_t** data) {
  napi_value v;
  void* at = nullptr;
  napi_status st = napi_create_buffer(env, size, &at, &v);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi buffer");
  *data = static_cast<uint8_t*>(at);
  return v;
}

namespace {

template <class Bytes>
Expected<napi_value> result_buffer(napi_env env, Bytes&& bytes) {
  // The limits are in bytes, so elements are scaled: three uint64_t words count as 24. Copying is
  // the cheaper way for small results, where a heap container and a finalizer for each Buffer
  // would cost more than moving the bytes. Only results above both limits are lent to the host.
  const size_t size = bytes.size() * sizeof(*bytes.data());
  if (size <= kSmallBufferMax)
    return js_small_buffer_copy(env, bytes.data(), size);
  if (size <= kCopiedBufferMax) return js_buffer_copy(env, bytes.data(), size);
  return external_buffer(env, std::move(bytes));
}

}  // namespace

Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint8_t>&& bytes) {
  return result_buffer(env, std::move(bytes));
}

Expected<napi_value> js_result_buffer(napi_env env, std::string&& bytes) {
  return result_buffer(env, std::move(bytes));
}

// The Buffer shows the words in the machine's own byte order, 8 bytes each.
Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint64_t>&& words) {
  return result_buffer(env, std::move(words));
}

Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint16_t>&& words) {
  return result_buffer(env, std::move(words));
}

Expected<napi_value> js_buffer_copy(napi_env env, const void* data,
                                    size_t size) {
  napi_value v;
  void* copy = nullptr;
  // For an empty result a valid pointer is passed in place of `data`, which callers may give as
  // null.
  napi_status st =
      napi_create_buffer_copy(env, size, size ? data : "", &copy, &v);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi buffer");
  return v;
}

namespace {

// A multiple of 8, like each value of `used`. A piece that fits before its size is rounded up
// therefore still fits after it: at 8184 a piece of 5 bytes ends at 8189 and moves `used` to 8192,
// not beyond.
constexpr size_t kSmallBufferSlabSize = 8192;

// The slab's host function, (arrayBuffer, offset, length) => Buffer; created
// once per environment, then cached.
Expected<napi_value> small_buffer_view_function(napi_env env,
                                                SmallBufferSlab& slab) {
  napi_value fn;
  if (slab.make_view != nullptr &&
      napi_get_reference_value(env, slab.make_view, &fn) == napi_ok)
    return fn;
  // Buffer.from is bound when the script runs, so a later replacement of it by a script does not
  // change what the cached function calls.
  static constexpr char kSource[] =
      "(function (from) { return (b, o, n) => from(b, o, n); })"
      "(Buffer.from.bind(Buffer))";
  napi_value source;
  napi_status st =
      napi_create_string_utf8(env, kSource, sizeof kSource - 1, &source);
  if (st == napi_ok) st = napi_run_script(env, source, &fn);
  if (st == napi_ok) st = napi_create_reference(env, fn, 1, &slab.make_view);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi buffer");
  return fn;
}

// The slab's ArrayBuffer and its bytes with room for `size` more bytes at
// `slab.used`: the current one, or a new one when it is full or detached.
napi_status small_buffer_room(napi_env env, SmallBufferSlab& slab, size_t size,
                              napi_value* array_buffer, uint8_t** bytes) {
  if (slab.array_buffer != nullptr &&
      slab.used + size <= kSmallBufferSlabSize &&
      napi_get_reference_value(env, slab.array_buffer, array_buffer) ==
          napi_ok &&
      *array_buffer != nullptr) {
    void* data = nullptr;
    size_t length = 0;
    // Starts as true so that a failed query counts as detached and leads to a new slab. A detached
    // buffer has no memory left, and writing through an old pointer would go astray.
    bool detached = true;
    if (napi_is_detached_arraybuffer(env, *array_buffer, &detached) ==
            napi_ok &&
        !detached &&
        napi_get_arraybuffer_info(env, *array_buffer, &data, &length) ==
            napi_ok &&
        length == kSmallBufferSlabSize) {
      *bytes = static_cast<uint8_t*>(data);
      return napi_ok;
    }
  }
  void* data = nullptr;
  napi_status st =
      napi_create_arraybuffer(env, kSmallBufferSlabSize, &data, array_buffer);
  if (st != napi_ok) return st;
  napi_ref ref;
  st = napi_create_reference(env, *array_buffer, 1, &ref);
  if (st != napi_ok) return st;
  // The slab changes only once the new buffer and its reference both exist, so a failure leaves
  // the old one in use. Deleting the reference does not free the old bytes while Buffers still
  // view them: each view keeps its ArrayBuffer alive.
  if (slab.array_buffer != nullptr)
    napi_delete_reference(env, slab.array_buffer);
  slab.array_buffer = ref;
  slab.used = 0;
  *bytes = static_cast<uint8_t*>(data);
  return napi_ok;
}

}  // namespace

// Copies the bytes into a slab shared by many small Buffers and returns a view on its part, which
// spares an allocation of backing memory per result. Empty or larger data, and an environment
// without a slab, go to js_buffer_copy.
Expected<napi_value> js_small_buffer_copy(napi_env env, const void* data,
                                          size_t size) {
  SmallBufferSlab* slab = small_buffer_slab(env);
  if (slab == nullptr || size == 0 || size > kSmallBufferMax)
    return js_buffer_copy(env, data, size);
  auto make_view = small_buffer_view_function(env, *slab);
  if (!make_view) return make_view;
  napi_value args[3];
  uint8_t* bytes = nullptr;
  napi_status st = small_buffer_room(env, *slab, size, &args[0], &bytes);
  // Read after small_buffer_room, which sets `used` back to 0 when it starts a new slab; an offset
  // taken earlier would belong to the old one.
  const size_t offset = slab->used;
  if (st == napi_ok)
    st = napi_create_uint32(env, static_cast<uint32_t>(offset), &args[1]);
  if (st == napi_ok)
    st = napi_create_uint32(env, static_cast<uint32_t>(size), &args[2]);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi buffer");
  // Written before `used` moves on. If making the view fails, the offset stays where it was and
  // the next call reuses the same bytes.
  std::memcpy(bytes + offset, data, size);
  napi_value view;
  st = napi_call_function(env, args[0], *make_view, 3, args, &view);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi buffer");
  // Rounded up to 8 bytes, as the host's pool aligns its Buffers.
  slab->used = offset + ((size + 7) & ~size_t{7});
  return view;
}

// `element_size` must be the size that `type` has in the host, because the buffer is sized from
// one and the view from the other. The copy is skipped for a count of 0, where either pointer may
// be null.
Expected<napi_value> typed_array_copy(napi_env env, napi_typedarray_type type,
                                      const void* bytes, size_t count,
                                      size_t element_size) {
  void* data = nullptr;
  napi_value buffer, typed;
  napi_status st =
      napi_create_arraybuffer(env, count * element_size, &data, &buffer);
  if (st == napi_ok) {
    if (count > 0) std::memcpy(data, bytes, count * element_size);
    st = napi_create_typedarray(env, type, count, buffer, 0, &typed);
  }
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi Array");
  return typed;
}

namespace {

// The Array that the cached host function `builder` makes of (value, a, b),
// or of (value, a, b, last) when `last` is given, called once.
Expected<napi_value> build_array(napi_env env, napi_value builder,
                                 napi_value value, size_t a, size_t b,
                                 napi_value last = nullptr) {
  // `last` is already in place, and the call passes it only when it is set. The sizes travel as
  // doubles, which are exact up to 2^53, so they are not limited to 32 bits.
  napi_value args[4] = {value, nullptr, nullptr, last};
  napi_value receiver, result;
  napi_status st = napi_get_null(env, &receiver);
  if (st == napi_ok)
    st = napi_create_double(env, static_cast<double>(a), &args[1]);
  if (st == napi_ok)
    st = napi_create_double(env, static_cast<double>(b), &args[2]);
  if (st == napi_ok)
    st =
        napi_call_function(env, receiver, builder, last ? 4 : 3, args, &result);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi Array");
  return result;
}

// Up to this many elements an Array is made with one host call for each; from 17 on, the fixed
// cost of a typed array and a builder call is spread over enough elements to pay off.
constexpr size_t kElementByElement = 16;

}  // namespace

// Puts all lists end to end and returns the index to pass to make(). It relies on starts_
// beginning with one entry: from {0}, adding 3 and then 2 values gives {0, 3, 5}, the indexes 0
// and 1, and the ranges 0 to 3 and 3 to 5. An empty list gets a range of its own with equal ends.
size_t NumberArrays::add(std::span<const double> values) {
  values_.insert(values_.end(), values.begin(), values.end());
  starts_.push_back(values_.size());
  return starts_.size() - 2;
}

Expected<napi_value> NumberArrays::make(size_t index) {
  // The first call copies all the values into one typed array, which later calls share. Every
  // add() must therefore come before the first make(): values added later would not be in the
  // copy. The handles are kept as plain members, so the object must not outlive the handle scope
  // of that first call.
  if (typed_ == nullptr) {
    auto builder = number_array_function(env_);
    if (!builder) return std::move(builder).error();
    auto typed = typed_array_copy(env_, napi_float64_array, values_.data(),
                                  values_.size(), sizeof(double));
    if (!typed) return std::move(typed).error();
    // Stored only after both steps succeeded, since a non-null typed_ is taken to mean that
    // builder_ is set too.
    builder_ = *builder;
    typed_ = *typed;
  }
  return build_array(env_, builder_, typed_, starts_[index],
                     starts_[index + 1]);
}

Expected<napi_value> js_string_array(napi_env env,
                                     std::span<const std::string> texts) {
  return js_array(env, texts.size(),
                  [&](size_t i) { return js_string(env, texts[i]); });
}

namespace {

// Each byte becomes one character. That equals the UTF-8 reading for ASCII only; a byte of 0x80 or
// above would turn into the code point of that number.
Expected<napi_value> latin1_string(napi_env env, const char* data,
                                   size_t size) {
  napi_value v;
  napi_status st = napi_create_string_latin1(env, data, size, &v);
  if (st != napi_ok)
    return BoundaryError::from(
        st, "Failed to convert rust type `String` into napi value `string`");
  return v;
}

// Called with the characters and, as the hint, the string holding them.
void free_lent_text(napi_env, void*, void* hint) {
  delete static_cast<std::string*>(hint);
}

}  // namespace

Expected<napi_value> js_ascii_text(napi_env env, AsciiText text) {
  if (text.text.size() < kLentAsciiBytes)
    return latin1_string(env, text.text.data(), text.text.size());
  // The host owns the text from here: it frees it through free_lent_text,
  // at once when it chose to copy it.
  auto* owned = new std::string(std::move(text.text));
  napi_value v;
  bool copied = false;
  // Looked up once per process. A null result means the host does not export the function, and the
  // generic failure then leads to the copy below.
  static const auto create = reinterpret_cast<CreateExternalLatin1>(
      dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  napi_status st = create == nullptr
                       ? napi_generic_failure
                       : create(env, owned->data(), owned->size(),
                                free_lent_text, owned, &v, &copied);
  if (st != napi_ok) {
    // Takes the string back so that it is freed once the host has its copy.
    std::unique_ptr<std::string> kept(owned);
    return latin1_string(env, kept->data(), kept->size());
  }
  return v;
}

FixedWidthStringArray::FixedWidthStringArray(napi_env env, size_t width)
    : env_(env), width_(width) {}

void FixedWidthStringArray::grow_chunk(size_t texts) {
  // Grows to twice the present size plus 16 texts, or to `texts` if that is more, but never past a
  // full chunk. From empty, 5 texts make room for 16, and 17 then for 48. append() calls this with
  // fewer than chunk_texts_ texts, so the upper bound cannot leave too little room.
  chunk_.resize(
      std::min(chunk_texts_, std::max(texts, 2 * chunk_.size() / width_ + 16)) *
      width_);
}

void FixedWidthStringArray::flush_chunk() {
  // held_ is reset before add_chunk is called, and the buffer itself keeps its size for the next
  // texts.
  const size_t held = held_;
  held_ = 0;  // after a failure the chunk is reused and its texts dropped
  if (held > 0) add_chunk(chunk_.data(), held);
}

// Were chunk_texts_ 100, appending 250 texts would make two chunks directly from the input and
// hold 50; appending 30 more would turn those 50 into a chunk and hold the 30. `texts` must
// contain count * width_ characters and is not needed after the call.
void FixedWidthStringArray::append(const char* texts, size_t count) {
  total_ += count;
  // The texts held so far become a chunk of their own (the host cuts each
  // chunk by its length), whole chunks are made straight from `texts`, and
  // the rest starts the next chunk.
  flush_chunk();
  for (; count >= chunk_texts_;
       count -= chunk_texts_, texts += chunk_texts_ * width_)
    add_chunk(texts, chunk_texts_);
  if (count > 0) {
    if (count * width_ > chunk_.size()) grow_chunk(count);
    std::memcpy(chunk_.data(), texts, count * width_);
  }
  held_ = count;
}

void FixedWidthStringArray::add_chunk(const char* texts, size_t count) {
  if (error_) return;
  // Created with the first chunk only, so a short list that stays in chunk_ never pays for it.
  if (chunks_ == nullptr) {
    napi_status st = napi_create_array(env_, &chunks_);
    if (st != napi_ok) {
      error_ = BoundaryError::from(st, "Failed to create napi Array");
      return;
    }
  }
  auto text = latin1_string(env_, texts, count * width_);
  if (!text) {
    error_ = std::move(text).error();
    return;
  }
  napi_status st = napi_set_element(env_, chunks_, chunk_count_++, *text);
  if (st != napi_ok)
    error_ = BoundaryError::from(st, "Failed to create napi Array");
}

// Announces `count` further texts and belongs before the append that brings them. Once the
// expected total reaches kLargeTextCount, it switches to larger chunks and has the host prepare
// `parts_` for that total. This happens at most once; smaller totals change nothing.
void FixedWidthStringArray::expect(size_t count) {
  if (error_ || parts_ != nullptr || total_ + count < kLargeTextCount) return;
  chunk_texts_ = kLargeChunkTexts;
  auto make = text_parts_function(env_);
  if (!make) {
    error_ = std::move(make).error();
    return;
  }
  napi_value receiver, size;
  napi_status st = napi_get_null(env_, &receiver);
  if (st == napi_ok)
    st = napi_create_double(env_, static_cast<double>(total_ + count), &size);
  if (st == napi_ok)
    st = napi_call_function(env_, receiver, *make, 1, &size, &parts_);
  if (st != napi_ok)
    error_ = BoundaryError::from(st, "Failed to create napi Array");
}

Expected<napi_value> FixedWidthStringArray::finish() {
  if (error_) return std::move(*error_);
  // No chunk made yet means that nothing was flushed, so chunk_ still holds all the texts and
  // held_ equals the total. Ten texts that came in two appends have one chunk already and take the
  // path below.
  if (total_ <= kElementByElement && chunk_count_ == 0) {
    // Few texts, all still in the first chunk: one string each.
    return js_array(env_, held_, [&](size_t i) {
      return latin1_string(env_, chunk_.data() + i * width_, width_);
    });
  }
  // The slicer sees only what is in chunks_, so the held rest has to go there first. This can
  // fail, hence the second look at error_. Past this point chunks_ exists: either a chunk was made
  // before or more than 16 texts were held or flushed.
  flush_chunk();
  if (error_) return std::move(*error_);
  auto slicer = text_slices_function(env_);
  if (!slicer) return std::move(slicer).error();
  napi_value parts = parts_;
  // The slicer gets undefined as its last argument when expect() prepared no parts.
  if (parts == nullptr) {
    napi_status st = napi_get_undefined(env_, &parts);
    if (st != napi_ok)
      return BoundaryError::from(st, "Failed to create napi Array");
  }
  return build_array(env_, *slicer, chunks_, width_, total_, parts);
}

Expected<napi_value> js_fixed_width_string_array(napi_env env,
                                                 std::string_view chars,
                                                 size_t width) {
  FixedWidthStringArray array(env, width);
  // A width of 0 would divide by zero, and gives an empty Array instead. Characters that do not
  // fill a whole text are left out: 10 characters at width 4 make two texts and the last 2 are
  // dropped.
  if (width != 0) {
    array.expect(chars.size() / width);
    array.append(chars.data(), chars.size() / width);
  }
  return array.finish();
}

Expected<napi_value> js_f64_array(napi_env env,
                                  std::span<const double> values) {
  if (values.size() <= kElementByElement)
    return js_array(env, values.size(),
                    [&](size_t i) { return js_f64(env, values[i]); });
  // A single list is the one-range case of NumberArrays: added as index 0, then made at once.
  NumberArrays arrays(env);
  return arrays.make(arrays.add(values));
}

namespace {

// An Array of `values`: element by element when short, else copied into a
// typed array of `type` that the cached builder turns into the Array.
template <class T, class Write>
Expected<napi_value> typed_values_array(napi_env env, std::span<const T> values,
                                        napi_typedarray_type type,
                                        Write write) {
  if (values.size() <= kElementByElement)
    return js_array(env, values.size(),
                    [&](size_t i) { return write(env, values[i]); });
  auto builder = number_array_function(env);
  if (!builder) return std::move(builder).error();
  auto typed =
      typed_array_copy(env, type, values.data(), values.size(), sizeof(T));
  if (!typed) return std::move(typed).error();
  // Here the typed array holds just this list, so the range covers all of it.
  return build_array(env, *builder, *typed, 0, values.size());
}

}  // namespace

Expected<napi_value> js_u32_array(napi_env env,
                                  std::span<const uint32_t> values) {
  return typed_values_array(env, values, napi_uint32_array, js_u32);
}

namespace {

// Words a list of at most this many goes through the scratch array.
constexpr size_t kScratchWords = 1024;

// The scratch array and its builder, made on first use. The builder is
// bound to the array: (n) => an Array of its first n words, so that a call
// passes one small int and nothing is looked up by key.
napi_status scratch_words_ready(napi_env env, ScratchWords& scratch,
                                napi_value* builder) {
  if (scratch.builder != nullptr &&
      napi_get_reference_value(env, scratch.builder, builder) == napi_ok &&
      *builder != nullptr)
    return napi_ok;
  // Reached on first use, or when the cached builder can no longer be fetched. Only the status of
  // a failed binder is passed on; the caller adds its own message.
  auto bind = prefix_array_binder(env);
  if (!bind) return bind.error().status;
  napi_value buffer, array, receiver;
  void* data = nullptr;
  napi_status st = napi_create_arraybuffer(
      env, kScratchWords * sizeof(uint64_t), &data, &buffer);
  if (st == napi_ok)
    st = napi_create_typedarray(env, napi_biguint64_array, kScratchWords,
                                buffer, 0, &array);
  if (st == napi_ok) st = napi_get_undefined(env, &receiver);
  if (st == napi_ok)
    st = napi_call_function(env, receiver, *bind, 1, &array, builder);
  napi_ref builder_ref = nullptr;
  if (st == napi_ok) st = napi_create_reference(env, *builder, 1, &builder_ref);
  if (st != napi_ok) return st;
  // The reference and the data pointer are replaced together, and only after every step has
  // succeeded. The one reference to the builder also keeps the memory behind `data` alive, because
  // the builder is bound to the array over it.
  if (scratch.builder) napi_delete_reference(env, scratch.builder);
  scratch = ScratchWords{builder_ref, static_cast<uint64_t*>(data)};
  return napi_ok;
}

}  // namespace

Expected<napi_value> js_bigint_u64_array(napi_env env,
                                         std::span<const uint64_t> values) {
  // A short list: copied into the scratch array and made into an Array by
  // one call of its builder (no typed array made, no element set one call
  // at a time).
  ScratchWords* scratch = scratch_words(env);
  // An empty list needs no builder, and one of more than 1024 words would overrun the 8192 bytes
  // of the scratch array.
  if (values.empty() || values.size() > kScratchWords || scratch == nullptr)
    return typed_values_array(env, values, napi_biguint64_array,
                              js_bigint_u64);
  napi_value builder, count, receiver, result;
  // Has to come before the copy: on first use it is what sets scratch->data.
  napi_status st = scratch_words_ready(env, *scratch, &builder);
  if (st == napi_ok)
    st = napi_create_uint32(env, static_cast<uint32_t>(values.size()), &count);
  if (st == napi_ok) st = napi_get_undefined(env, &receiver);
  if (st == napi_ok) {
    // Each call overwrites the words from the front and leaves old ones behind them, which `count`
    // keeps out of the result. The builder runs right after the copy, so the scratch array is free
    // again when it returns.
    std::memcpy(scratch->data, values.data(),
                values.size() * sizeof(uint64_t));
    st = napi_call_function(env, receiver, builder, 1, &count, &result);
  }
  if (st != napi_ok) return BoundaryError::from(st, "Failed to create napi Array");
  return result;
}

// A failed creation is kept in error_ and comes out of finish(), so the set() calls in between can
// be chained without checks.
ObjectWriter::ObjectWriter(napi_env env) : env_(env) {
  napi_status st = napi_create_object(env, &object_);
  if (st != napi_ok)
    error_ = BoundaryError::from(st, "Failed to create napi Object");
}

// Takes the Expected as a writer returned it, so js_u32(...) and the like can be passed unchecked.
// The first failure wins; after it, keys are no longer set, although the arguments of later calls
// are still evaluated by the caller.
ObjectWriter& ObjectWriter::set(std::string_view key,
                                Expected<napi_value> value) {
  if (error_) return *this;
  if (!value) {
    error_ = std::move(value).error();
    return *this;
  }
  auto r = js_set_named_property(env_, object_, key, *value);
  if (!r) error_ = std::move(r).error();
  return *this;
}

// Without a value the key is left out of the object altogether, which a script can tell from a key
// set to undefined.
ObjectWriter& ObjectWriter::set_if(std::string_view key,
                                   std::optional<Expected<napi_value>> value) {
  if (value) set(key, std::move(*value));
  return *this;
}

// Moves the error out, so it is meant to be called once, as the last step. An object that was only
// partly filled is not returned.
Expected<napi_value> ObjectWriter::finish() {
  if (error_) return std::move(*error_);
  return object_;
}

}  // namespace tavrin::boundary

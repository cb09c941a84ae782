// Conversions between JavaScript values and native values, with the fixed
// messages and codes callers see. Readers return Expected<T>; the message of
// a failed conversion names the value's kind and the target type. Option
// objects are read with OptionReader, results built with ObjectWriter.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/error_napi.h"
#include "common/big_int.h"
#include "common/large_allocator.h"

namespace tavrin::boundary {

struct Unit {};

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object",
// "Function", "External", "BigInt"; "Unknown" for anything else.
const char* kind_name(napi_valuetype kind);
// napi_typeof; a failed query reads as napi_undefined.
napi_valuetype kind_of(napi_env env, napi_value value);

// ---- Readers ------------------------------------------------------------

Expected<double> read_f64(napi_env env, napi_value value);
Expected<uint32_t> read_u32(napi_env env, napi_value value);
Expected<int64_t> read_i64(napi_env env, napi_value value);
Expected<bool> read_bool(napi_env env, napi_value value);
Expected<std::string> read_string(napi_env env, napi_value value);
// read_string for texts that become keys: a String that is not well-formed
// UTF-16 (a lone surrogate, which the UTF-8 conversion would replace by
// U+FFFD, so that "\uD800" and "\uDBFF" would be one key) fails with "String
// is not well-formed UTF-16: lone surrogate at index {}" (code InvalidArg).
Expected<std::string> read_well_formed_string(napi_env env, napi_value value);

// A string argument for a hot call: read with one host call into inline
// storage when it has fewer than kInline bytes of UTF-8 (no allocation),
// else into a std::string. Readers as read_string and
// read_well_formed_string, with the same failures.
class TextArg {
 public:
  static constexpr size_t kInline = 120;

  std::string_view view() const {
    return heap_.empty() ? std::string_view(inline_, size_) : heap_;
  }
  operator std::string_view() const { return view(); }  // NOLINT

 private:
  friend Expected<TextArg> read_text(napi_env env, napi_value value);
  char inline_[kInline];
  size_t size_ = 0;
  std::string heap_;
};
Expected<TextArg> read_text(napi_env env, napi_value value);
Expected<TextArg> read_well_formed_text(napi_env env, napi_value value);

// A BigInt as sign and 64-bit words, least significant first (at least one).
struct BigIntValue {
  bool negative = false;
  std::vector<uint64_t> words;
};
// Failure: code BigintExpected with an empty message.
Expected<BigIntValue> read_bigint(napi_env env, napi_value value);

// A BigInt's sign and lowest word only (common/big_int.h): the fast path for
// ids, and the one model of a BigInt argument that the core takes.
Expected<BigIntWord> read_bigint_word(napi_env env, napi_value value);

// Strict: refuses a negative value and one wider than 64 bits.
Expected<uint64_t> bigint_to_u64_strict(const BigIntValue& value,
                                        std::string_view negative_message,
                                        std::string_view too_wide_message);
// Lenient: refuses a negative value; takes the low 64 bits.
Expected<uint64_t> bigint_to_u64_lenient(const BigIntValue& value,
                                         std::string_view negative_message);

// Reader objects for the two policies, usable wherever a reader is taken:
//   call.arg(0, U64Strict{"bigint must be non-negative", "..."})
struct U64Strict {
  std::string_view negative_message;
  std::string_view too_wide_message;
  Expected<uint64_t> operator()(napi_env env, napi_value value) const;
};
struct U64Lenient {
  std::string_view negative_message;
  Expected<uint64_t> operator()(napi_env env, napi_value value) const;
};

// The bytes of a Buffer argument, valid while the callback runs (the
// argument keeps the Buffer alive). No copy.
struct BufferView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::span<const uint8_t> span() const { return {data, size}; }
};
Expected<BufferView> read_buffer(napi_env env, napi_value value);

// A Buffer kept alive by a reference for as long as this object lives, for
// work that outlives the callback. Release on the JavaScript thread only.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(HeldBuffer&& other) noexcept { *this = std::move(other); }
  HeldBuffer& operator=(HeldBuffer&& other) noexcept;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer();

  static Expected<HeldBuffer> hold(napi_env env, napi_value value);
  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The most elements an array taken from or given to JavaScript may hold. The
// host keeps at most about this many elements in one array's storage, so a
// longer length (a sparse array, a set of billions of ints) is refused before
// anything is reserved or read.
inline constexpr size_t kMaxArrayLength = size_t{1} << 27;

// "Array length {} exceeds the limit of {} elements" (code InvalidArg).
BoundaryError array_too_long(uint64_t length);

// An Array read element by element with `reader`; an element that fails
// fails the whole array with its error. A length above kMaxArrayLength fails
// with array_too_long() before any element is read; storage grows with the
// elements read, never reserved ahead from the length alone.
template <class F>
auto read_array(napi_env env, napi_value value, F reader)
    -> Expected<std::vector<typename decltype(reader(env, value))::value_type>>;

// The texts of an Array of strings, each as read_string reads it (a lone
// surrogate becomes U+FFFD), in one buffer: the host joins them in one call
// and the UTF-8 of the whole is cut into the texts, instead of two host
// calls per element. A value the join does not take (not an Array, too
// long, an element that is not a string) is read by read_array with
// read_string, so its failure is that reader's.
struct TextList {
  // The texts' bytes, held where a move of the list leaves them.
  std::unique_ptr<std::string> bytes = std::make_unique<std::string>();
  std::vector<std::string_view> texts;  // views into *bytes

  TextList() = default;
  TextList(TextList&&) noexcept = default;
  TextList& operator=(TextList&&) noexcept = default;
  TextList(const TextList&) = delete;
  TextList& operator=(const TextList&) = delete;
};
Expected<TextList> read_text_list(napi_env env, napi_value value);
// read_text_list, refusing an element that is not well-formed UTF-16 (a lone
// surrogate), as read_well_formed_string does.
Expected<TextList> read_well_formed_text_list(napi_env env, napi_value value);

// A reader of an optional argument: undefined and null give nullopt, any
// other value is read by `reader` (whose refusal stays the refusal):
//   call.arg(0, nullable(read_string))
template <class F>
auto nullable(F reader);

// An engine object: see recover<T>() in frame_napi.h.

// ---- Property access ----------------------------------------------------

struct Property {
  napi_value value = nullptr;
  napi_valuetype kind = napi_undefined;
  // Present unless Undefined: null is present.
  bool present() const { return kind != napi_undefined; }
};
// Reading a property of undefined or null fails with ObjectExpected and
// "Failed to get property with field `<field>`", as the host's read would,
// without the host's own TypeError (which carries no code).
Expected<Property> js_get_named_property(napi_env env, napi_value object,
                                         const char* field);
Expected<Unit> js_set_named_property(napi_env env, napi_value object,
                                     std::string_view field, napi_value value);

// Reads the declared fields of an option object one by one. The first
// failure ends the read; later calls do nothing. A missing required field is
// "Missing field `name`" (InvalidArg); a failed conversion or property read
// keeps its code and gets " on Type.field" appended (suffixes accumulate for
// nested objects). An object that is undefined or null thus fails at its
// first field: ObjectExpected, "Failed to get property with field `f` on
// Type.f".
class OptionReader {
 public:
  OptionReader(napi_env env, napi_value object, std::string type_name)
      : env_(env), object_(object), type_name_(std::move(type_name)) {}

  template <class T, class F>
  OptionReader& required(const char* field, T* out, F reader) {
    return read(field, /*required=*/true, out, reader);
  }
  // Absent (Undefined): *out stays as it is (its default, or nullopt when it
  // is a std::optional).
  template <class T, class F>
  OptionReader& optional(const char* field, T* out, F reader) {
    return read(field, /*required=*/false, out, reader);
  }

  bool failed() const { return error_.has_value(); }
  // The value, or the first error.
  template <class T>
  Expected<T> finish(T value) {
    if (error_) return std::move(*error_);
    return value;
  }

 private:
  template <class T, class F>
  OptionReader& read(const char* field, bool required, T* out, F reader);
  // Fetches a field; nullopt when absent or after a failure.
  std::optional<napi_value> fetch(const char* field, bool required);
  void fail_field(const char* field, BoundaryError error);

  napi_env env_;
  napi_value object_;
  std::string type_name_;
  std::optional<BoundaryError> error_;
};

// ---- Writers ------------------------------------------------------------

Expected<napi_value> js_undefined(napi_env env);
Expected<napi_value> js_null(napi_env env);
Expected<napi_value> js_u32(napi_env env, uint32_t value);
// A count as a number, 4294967295 for anything larger.
Expected<napi_value> js_u32_saturating(napi_env env, uint64_t value);
Expected<napi_value> js_i64(napi_env env, int64_t value);
Expected<napi_value> js_f64(napi_env env, double value);
// The nearest double (ties to even); exact up to 2^53.
Expected<napi_value> js_number_from_u64(napi_env env, uint64_t value);
Expected<napi_value> js_bool(napi_env env, bool value);
Expected<napi_value> js_string(napi_env env, std::string_view text);
// Text known to be ASCII (say JSON of UUIDs and numbers): made a one-byte
// string without UTF-8 decoding, and when large (kLentAsciiBytes and up)
// lent to the host as an external string, kept until the host collects
// it, instead of copied into a fresh large page of the host's heap.
struct AsciiText {
  std::string text;
};
inline constexpr size_t kLentAsciiBytes = 64 * 1024;
Expected<napi_value> js_ascii_text(napi_env env, AsciiText text);
// A non-negative BigInt of one word. Failure: empty message.
Expected<napi_value> js_bigint_u64(napi_env env, uint64_t value);

// An optional value as `write` converts it, or null when absent.
template <class T, class Write>
Expected<napi_value> js_optional(napi_env env, const std::optional<T>& value,
                                 Write&& write) {
  return value ? write(env, *value) : js_null(env);
}
// The same for a string.
Expected<napi_value> js_optional_string(
    napi_env env, const std::optional<std::string>& value);
Expected<napi_value> js_bigint(napi_env env, bool negative,
                               std::span<const uint64_t> words);
// Hands `bytes` to JavaScript as an external Buffer without copying; copies
// when the host refuses external buffers. Empty bytes give a new empty
// Buffer.
Expected<napi_value> js_buffer(napi_env env, std::vector<uint8_t>&& bytes);
Expected<napi_value> js_buffer(napi_env env, std::string&& bytes);
Expected<napi_value> js_buffer(napi_env env, LargeBytes&& bytes);
Expected<napi_value> js_buffer_copy(napi_env env, const void* data,
                                    size_t size);
// A new Buffer of `size` bytes that the caller fills through *data before
// the callback returns: for results whose size is known before they are
// written (no native copy, no finaliser).
Expected<napi_value> js_new_buffer(napi_env env, size_t size, uint8_t** data);
// A Buffer of `bytes` for results of any size: up to kSmallBufferMax cut
// from the shared slab (js_small_buffer_copy), up to kCopiedBufferMax copied
// into a new Buffer (cheaper than an external Buffer's finaliser, for
// callers that return many small results), larger ones handed over as
// js_buffer does.
inline constexpr size_t kCopiedBufferMax = 4096;
Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint8_t>&& bytes);
Expected<napi_value> js_result_buffer(napi_env env, std::string&& bytes);
// The words' bytes in host order as a Buffer, sized as js_result_buffer
// sizes them: the large ones handed over without a copy.
Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint64_t>&& words);
Expected<napi_value> js_result_buffer(napi_env env,
                                      std::vector<uint16_t>&& words);
// js_result_buffer as a binder writer (`Write`) for a byte vector result.
inline constexpr auto kResultBuffer = [](napi_env env,
                                         std::vector<uint8_t>&& bytes) {
  return js_result_buffer(env, std::move(bytes));
};
// A copy of `size` bytes (at most kSmallBufferMax) as a Buffer cut from a
// shared slab, as the host's own pool does for small Buffers: no allocation
// per call, and the slab lives while any Buffer cut from it does. Hot
// lookups that return a few bytes (a UUID) use it. A slab that JavaScript
// detached is never written again.
inline constexpr size_t kSmallBufferMax = 64;
Expected<napi_value> js_small_buffer_copy(napi_env env, const void* data,
                                          size_t size);

// A typed array of `count` elements of `element_size` bytes holding a copy
// of `bytes`.
Expected<napi_value> typed_array_copy(napi_env env, napi_typedarray_type type,
                                      const void* bytes, size_t count,
                                      size_t element_size);

// Arrays of numbers built from one bulk copy: add() each array's values,
// then make(i) gives the i-th as a JavaScript Array. All values go into one
// Float64Array in one copy, and each Array is cut from it by one call into
// optimised host code, instead of one host call per element.
class NumberArrays {
 public:
  explicit NumberArrays(napi_env env) : env_(env) {}
  // Returns the index of the added array.
  size_t add(std::span<const double> values);
  Expected<napi_value> make(size_t index);

 private:
  napi_env env_;
  std::vector<double> values_;
  std::vector<size_t> starts_{0};
  napi_value typed_ = nullptr;
  napi_value builder_ = nullptr;
};

// One Array of strings.
Expected<napi_value> js_string_array(napi_env env,
                                     std::span<const std::string> texts);
// Builds one Array of texts of `width` one-byte (Latin-1) characters each,
// written in place one after another. Texts are gathered in chunks; each
// full chunk becomes one host string, and finish() has the host cut the
// chunks into the texts (which share their chunk's storage). A string per
// text made through the API would cost a handle each, and every
// young-generation collection during the call walks all of them.
// Chunks hold kChunkTexts texts (4.5 KiB of UUID texts: an ordinary heap
// object), or kLargeChunkTexts (144 KiB) once expect() has announced at
// least kLargeTextCount texts: a large object to the host's collector,
// which leaves it in place where it copies smaller ones between its young
// spaces on every collection during the call (small chunks made an
// 800,000-text result 10-20% slower, large ones a 33,333-text result
// slower by their fresh pages). A text kept alone holds its chunk's memory.
// The first failure is kept; finish() returns it. JavaScript thread only,
// within one callback.
class FixedWidthStringArray {
 public:
  // Texts per chunk: small ones by default, large ones once expect() has
  // announced a large result.
  static constexpr size_t kChunkTexts = 128;
  static constexpr size_t kLargeChunkTexts = 4096;

  FixedWidthStringArray(napi_env env, size_t width);
  FixedWidthStringArray(const FixedWidthStringArray&) = delete;
  FixedWidthStringArray& operator=(const FixedWidthStringArray&) = delete;

  // Room for the next text: the caller writes exactly `width` characters.
  // REQUIRES: width > 0.
  char* next() {
    if (held_ == chunk_texts_) flush_chunk();
    if ((held_ + 1) * width_ > chunk_.size()) grow_chunk(held_ + 1);
    ++total_;
    return chunk_.data() + (held_++) * width_;
  }
  // Adds `count` texts that `texts` holds back to back (count * width
  // characters), made into chunks straight from `texts`: for callers that
  // formatted many texts already.
  void append(const char* texts, size_t count);
  // About `count` texts follow. From kLargeTextCount texts on, the chunks
  // are large, and the Array parts that will hold the result are made now,
  // before the chunk strings, so that the host's young collections during
  // the chunks move the parts out of the young generation while they are
  // still empty.
  void expect(size_t count);
  size_t size() const { return total_; }
  Expected<napi_value> finish();

 private:
  void flush_chunk();
  // Room in chunk_ for at least `texts` texts: it grows by doubling, so a
  // small result does not pay for a whole chunk.
  void grow_chunk(size_t texts);
  // Appends a chunk string of `count` texts read from `texts`.
  void add_chunk(const char* texts, size_t count);

  napi_env env_;
  size_t width_;
  size_t chunk_texts_ = kChunkTexts;
  std::vector<char> chunk_;
  size_t held_ = 0;   // texts in chunk_
  size_t total_ = 0;  // texts written
  napi_value chunks_ = nullptr;
  uint32_t chunk_count_ = 0;
  napi_value parts_ = nullptr;  // from expect(), or null
  std::optional<BoundaryError> error_;
};

// One Array of the texts of `width` one-byte (Latin-1) characters that
// `chars` holds back to back (a trailing part shorter than `width` is
// ignored), built as above.
Expected<napi_value> js_fixed_width_string_array(napi_env env,
                                                 std::string_view chars,
                                                 size_t width);
// One Array of numbers.
Expected<napi_value> js_f64_array(napi_env env, std::span<const double> values);
// One Array of numbers from unsigned 32-bit values, built the same way.
Expected<napi_value> js_u32_array(napi_env env,
                                  std::span<const uint32_t> values);
// One Array of non-negative BigInts (one word each), built the same way.
Expected<napi_value> js_bigint_u64_array(napi_env env,
                                         std::span<const uint64_t> values);

// Creates an Array of `size` elements, element i from make(i).
template <class F>
Expected<napi_value> js_array(napi_env env, size_t size, F make);

// Builds a plain object with keys set in call order (their enumeration order
// in JavaScript). The first failure wins; finish() returns it.
class ObjectWriter {
 public:
  explicit ObjectWriter(napi_env env);
  ObjectWriter& set(std::string_view key, Expected<napi_value> value);
  // Sets nothing when `value` is absent.
  ObjectWriter& set_if(std::string_view key,
                       std::optional<Expected<napi_value>> value);
  napi_env env() const { return env_; }
  Expected<napi_value> finish();

 private:
  napi_env env_;
  napi_value object_ = nullptr;
  std::optional<BoundaryError> error_;
};

// ---- Template definitions -----------------------------------------------

template <class F>
auto read_array(napi_env env, napi_value value, F reader) -> Expected<
    std::vector<typename decltype(reader(env, value))::value_type>> {
  using T = typename decltype(reader(env, value))::value_type;
  bool is_array = false;
  napi_status st = napi_is_array(env, value, &is_array);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to check given napi value is array");
  if (!is_array)
    return BoundaryError::from(napi_invalid_arg,
                               "Given napi value is not an array");
  uint32_t length = 0;
  st = napi_get_array_length(env, value, &length);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to get Array length");
  if (length > kMaxArrayLength) return array_too_long(length);
  // Reserved ahead up to a small bound only: beyond it, storage is paid for
  // by elements actually read.
  constexpr uint32_t kReserveAhead = 4096;
  std::vector<T> out;
  out.reserve(std::min(length, kReserveAhead));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    st = napi_get_element(env, value, i, &element);
    if (st != napi_ok)
      return BoundaryError::from(
          st, "Failed to get element with index `" + std::to_string(i) + "`");
    auto r = reader(env, element);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

template <class F>
auto nullable(F reader) {
  return [reader](napi_env env, napi_value value) {
    using T = typename decltype(reader(env, value))::value_type;
    using R = Expected<std::optional<T>>;
    const napi_valuetype kind = kind_of(env, value);
    if (kind == napi_undefined || kind == napi_null)
      return R(std::optional<T>());
    auto r = reader(env, value);
    if (!r) return R(std::move(r).error());
    return R(std::optional<T>(std::move(r).value()));
  };
}

template <class F>
Expected<napi_value> js_array(napi_env env, size_t size, F make) {
  napi_value array;
  napi_status st = napi_create_array_with_length(env, size, &array);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi Array");
  for (size_t i = 0; i < size; ++i) {
    Expected<napi_value> element = make(i);
    if (!element) return std::move(element).error();
    st = napi_set_element(env, array, static_cast<uint32_t>(i), *element);
    if (st != napi_ok)
      return BoundaryError::from(
          st, "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

template <class T, class F>
OptionReader& OptionReader::read(const char* field, bool required, T* out,
                                 F reader) {
  std::optional<napi_value> v = fetch(field, required);
  if (!v) return *this;
  auto r = reader(env_, *v);
  if (!r) {
    fail_field(field, std::move(r).error());
    return *this;
  }
  *out = std::move(r).value();
  return *this;
}

}  // namespace tavrin::boundary

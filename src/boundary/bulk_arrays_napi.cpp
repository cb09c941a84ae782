#include "boundary/bulk_arrays_napi.h"

#include <cstring>
#include <optional>
#include <string>

#include "boundary/registry_napi.h"

namespace tavrin::boundary {
namespace {

const std::string kLimit = std::to_string(kMaxArrayLength);

// (array) => typed array of the elements, or undefined when any element is
// not of the kind (or the array is none, or too long).
std::string flat_source(const char* typed, const char* kind) {
  return std::string("(function (a) { if (!Array.isArray(a) || a.length > ") +
         kLimit + ") return undefined; const n = a.length; const t = new " +
         typed + "(n); for (let i = 0; i < n; i++) { const x = a[i]; " +
         "if (typeof x !== '" + kind + "') return undefined; t[i] = x; } " +
         "return t; })";
}

// (array) => [BigUint64Array, first negative index], or undefined.
const char* const kBigIntSource =
    "(function (limit) { return function (a) { "
    "if (!Array.isArray(a) || a.length > limit) return undefined; "
    "const n = a.length; const t = new BigUint64Array(n); let neg = -1; "
    "for (let i = 0; i < n; i++) { const x = a[i]; "
    "if (typeof x !== 'bigint') return undefined; "
    "if (x < 0n && neg < 0) neg = i; t[i] = x; } return [t, neg]; }; })";

// (list, scratch) => [Float64Array of all values, Float64Array of lengths],
// or undefined. The values go into `scratch` when it is given and long
// enough: a fresh array of tens of megabytes costs more to fault in and
// zero than the copy itself.
std::string list_source() {
  return "(function (l, scratch) { if (!Array.isArray(l) || l.length > " +
         kLimit + ") return undefined; const n = l.length; let total = 0; "
         "for (let i = 0; i < n; i++) { const v = l[i]; "
         "if (!Array.isArray(v) || v.length > " + kLimit +
         ") return undefined; total += v.length; } "
         "const t = scratch !== undefined && scratch.length >= total ? "
         "scratch : new Float64Array(total); const lengths = new "
         "Float64Array(n); let o = 0; "
         "for (let i = 0; i < n; i++) { const v = l[i]; const m = v.length; "
         "lengths[i] = m; for (let j = 0; j < m; j++) { const x = v[j]; "
         "if (typeof x !== 'number') return undefined; t[o++] = x; } } "
         "return [t, lengths]; })";
}

// The scratch array of the list reader is kept up to this size.
constexpr size_t kMaxScratchBytes = size_t{64} << 20;
// Set while the list helper runs: a nested call (from a getter of an
// element) gets a fresh array, never the scratch the outer call is filling.
thread_local bool g_list_helper_running = false;

// Calls the cached helper on `value` (and `extra`, when given); nullopt
// when it declined (undefined).
Expected<std::optional<napi_value>> run_helper(napi_env env, const char* key,
                                               const std::string& source,
                                               napi_value value,
                                               napi_value extra = nullptr) {
  auto fn = cached_script_function(env, key, source);
  if (!fn) return std::move(fn).error();
  napi_value receiver, result;
  napi_value args[2] = {value, extra};
  napi_status st = napi_get_undefined(env, &receiver);
  if (st == napi_ok)
    st = napi_call_function(env, receiver, *fn, extra ? 2 : 1, args, &result);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to read an Array");
  if (kind_of(env, result) == napi_undefined)
    return std::optional<napi_value>();
  return std::optional<napi_value>(result);
}

template <class T>
Expected<std::span<const T>> typed_values(napi_env env, napi_value typed) {
  void* data = nullptr;
  size_t length = 0;
  napi_status st = napi_get_typedarray_info(env, typed, nullptr, &length,
                                            &data, nullptr, nullptr);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to read an Array");
  return std::span<const T>(static_cast<const T*>(data), length);
}

Expected<napi_value> element(napi_env env, napi_value array, uint32_t i) {
  napi_value v;
  napi_status st = napi_get_element(env, array, i, &v);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to read an Array");
  return v;
}

// `values` copied into a new typed array of `type`: the slow path's result,
// held like the fast path's.
template <class T>
Expected<BulkArray<T>> held_copy(napi_env env, napi_typedarray_type type,
                                 const std::vector<T>& values) {
  void* data = nullptr;
  napi_value buffer, typed;
  napi_status st = napi_create_arraybuffer(env, values.size() * sizeof(T),
                                           &data, &buffer);
  if (st == napi_ok)
    st = napi_create_typedarray(env, type, values.size(), buffer, 0, &typed);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to read an Array");
  if (!values.empty())
    std::memcpy(data, values.data(), values.size() * sizeof(T));
  return BulkArray<T>{{static_cast<const T*>(data), values.size()}, typed};
}

// The fast path of a flat array, else the element-by-element reader.
template <class T, class Reader>
Expected<BulkArray<T>> read_flat(napi_env env, napi_value value,
                                 const char* key, const std::string& source,
                                 napi_typedarray_type type, Reader reader) {
  auto typed = run_helper(env, key, source, value);
  if (!typed) return std::move(typed).error();
  if (*typed) {
    auto values = typed_values<T>(env, **typed);
    if (!values) return std::move(values).error();
    return BulkArray<T>{*values, **typed};
  }
  auto slow = read_array(env, value, reader);
  if (!slow) return std::move(slow).error();
  return held_copy<T>(env, type, *slow);
}

}  // namespace

Expected<BulkArray<double>> read_f64_bulk(napi_env env, napi_value value) {
  static const std::string source = flat_source("Float64Array", "number");
  return read_flat<double>(env, value, "bulk_f64", source, napi_float64_array,
                           read_f64);
}

Expected<BulkArray<uint32_t>> read_u32_bulk(napi_env env, napi_value value) {
  static const std::string source = flat_source("Uint32Array", "number");
  return read_flat<uint32_t>(env, value, "bulk_u32", source,
                             napi_uint32_array, read_u32);
}

Expected<BigIntBulk> read_bigint_u64_bulk(napi_env env, napi_value value) {
  static const std::string source =
      std::string(kBigIntSource) + "(" + kLimit + ")";
  auto pair = run_helper(env, "bulk_bigint", source, value);
  if (!pair) return std::move(pair).error();
  if (*pair) {
    auto typed = element(env, **pair, 0);
    auto negative = typed ? element(env, **pair, 1) : typed;
    if (!negative) return std::move(negative).error();
    auto values = typed_values<uint64_t>(env, *typed);
    auto first = read_f64(env, *negative);
    if (!values) return std::move(values).error();
    if (!first) return std::move(first).error();
    return BigIntBulk{{*values, *typed}, static_cast<int64_t>(*first)};
  }
  auto slow = read_array(env, value, read_bigint_word);
  if (!slow) return std::move(slow).error();
  std::vector<uint64_t> low(slow->size());
  BigIntBulk out;
  for (size_t i = 0; i < slow->size(); ++i) {
    low[i] = (*slow)[i].low;
    if ((*slow)[i].negative && out.first_negative < 0)
      out.first_negative = static_cast<int64_t>(i);
  }
  auto held = held_copy<uint64_t>(env, napi_biguint64_array, low);
  if (!held) return std::move(held).error();
  out.words = *held;
  return out;
}

Expected<F64ArrayList> read_f64_array_list(napi_env env, napi_value value) {
  static const std::string source = list_source();
  napi_ref* slot = g_list_helper_running ? nullptr
                                         : module_slot(env, "bulk_f64_scratch");
  napi_value scratch = nullptr;
  if (slot != nullptr && *slot != nullptr)
    napi_get_reference_value(env, *slot, &scratch);
  const bool outer = g_list_helper_running;
  g_list_helper_running = true;
  auto pair = run_helper(env, "bulk_f64_list", source, value, scratch);
  g_list_helper_running = outer;
  if (!pair) return std::move(pair).error();
  F64ArrayList out;
  if (*pair) {
    auto typed = element(env, **pair, 0);
    auto lengths = typed ? element(env, **pair, 1) : typed;
    if (!lengths) return std::move(lengths).error();
    auto values = typed_values<double>(env, *typed);
    auto counts = typed_values<double>(env, *lengths);
    if (!values) return std::move(values).error();
    if (!counts) return std::move(counts).error();
    out.holder = *typed;
    // A new array within the bound becomes the scratch of the next call.
    if (slot != nullptr && values->size() * sizeof(double) <= kMaxScratchBytes) {
      bool same = false;
      if (scratch != nullptr) napi_strict_equals(env, scratch, *typed, &same);
      if (!same) {
        if (*slot != nullptr) napi_delete_reference(env, *slot);
        *slot = nullptr;
        napi_create_reference(env, *typed, 1, slot);
      }
    }
    out.arrays.reserve(counts->size());
    size_t offset = 0;
    for (double count : *counts) {
      const size_t n = static_cast<size_t>(count);
      out.arrays.push_back(values->subspan(offset, n));
      offset += n;
    }
    return out;
  }
  auto slow = read_array(env, value, [](napi_env e, napi_value v) {
    return read_array(e, v, read_f64);
  });
  if (!slow) return std::move(slow).error();
  size_t total = 0;
  for (const auto& v : *slow) total += v.size();
  out.owned.reserve(total);
  for (const auto& v : *slow) out.owned.insert(out.owned.end(), v.begin(), v.end());
  size_t offset = 0;
  for (const auto& v : *slow) {
    out.arrays.push_back(std::span<const double>(out.owned).subspan(offset, v.size()));
    offset += v.size();
  }
  return out;
}

}  // namespace tavrin::boundary

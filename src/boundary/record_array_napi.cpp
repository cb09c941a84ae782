#include "boundary/record_array_napi.h"

#include <cstring>
#include <optional>

#include "boundary/convert_napi.h"
#include "boundary/registry_napi.h"
#include "common/fatal.h"

namespace tavrin::boundary {
namespace {

// The number storage of the last builder on this thread, kept for the next
// one: a page of vectors is megabytes, and fresh memory costs a fault per
// page on first touch.
thread_local std::vector<double> spare_numbers;
thread_local std::vector<double> spare_lists;

// A JavaScript identifier of ASCII letters, digits, '_' and '$'.
bool is_plain_name(const char* name) {
  if (*name == '\0' || (*name >= '0' && *name <= '9')) return false;
  for (; *name != '\0'; ++name) {
    const char c = *name;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return false;
  }
  return true;
}

}  // namespace

RecordArray::RecordArray(napi_env env, std::string shape,
                         std::span<const RecordField> fields)
    : env_(env), shape_(std::move(shape)), fields_(fields) {
  numbers_.swap(spare_numbers);
  lists_.swap(spare_lists);
  numbers_.clear();
  lists_.clear();
  napi_status st = napi_create_array(env_, &texts_);
  if (st != napi_ok)
    error_ = BoundaryError::from(st, "Failed to create napi Array");
}

RecordArray::~RecordArray() {
  if (numbers_.capacity() > spare_numbers.capacity())
    numbers_.swap(spare_numbers);
  if (lists_.capacity() > spare_lists.capacity()) lists_.swap(spare_lists);
}

void RecordArray::reserve_list_numbers(size_t count) {
  lists_.reserve(lists_.size() + count);
}

void RecordArray::present(bool is_present) {
  const RecordField& f = fields_[next_field_];
  if (f.optional) present_.push_back(is_present ? 1 : 0);
  if (!f.optional && !is_present)
    fatal("RecordArray: required field " + std::string(f.name) +
          " left out of shape " + shape_);
  if (++next_field_ == fields_.size()) {
    next_field_ = 0;
    ++records_;
  }
}

void RecordArray::text(std::string_view value) {
  if (!error_) {
    napi_value s;
    napi_status st =
        napi_create_string_utf8(env_, value.data(), value.size(), &s);
    if (st == napi_ok) st = napi_set_element(env_, texts_, text_count_, s);
    if (st != napi_ok)
      error_ = BoundaryError::from(st, "Failed to create napi String");
  }
  text_index_.push_back(text_count_++);
  present(true);
}

void RecordArray::symbol(std::string_view value) {
  // A short list, searched in order: past it a text is made each time.
  constexpr size_t kMaxSymbols = 16;
  for (const auto& [text, index] : symbols_) {
    if (text == value) {
      text_index_.push_back(index);
      present(true);
      return;
    }
  }
  if (symbols_.size() < kMaxSymbols)
    symbols_.emplace_back(std::string(value), text_count_);
  text(value);
}

void RecordArray::number(double value) {
  numbers_.push_back(value);
  present(true);
}

void RecordArray::boolean(bool value) {
  numbers_.push_back(value ? 1 : 0);
  present(true);
}

void RecordArray::numbers(std::span<const double> values) {
  numbers_.push_back(static_cast<double>(lists_.size()));
  lists_.insert(lists_.end(), values.begin(), values.end());
  numbers_.push_back(static_cast<double>(lists_.size()));
  present(true);
}

void RecordArray::bigint(uint64_t value) {
  bigints_.push_back(value);
  present(true);
}

void RecordArray::absent() { present(false); }

// (n, nums, present, textIndex, texts, lists, bigints) => Array of n
// objects. The leading run of required fields is one object literal; each
// later field is assigned in order (an optional one when its flag is set),
// so that objects with the same fields present share their shape.
std::string RecordArray::source() const {
  std::string body;
  std::string literal = "{";
  bool in_literal = true;
  for (const RecordField& f : fields_) {
    std::string value;
    switch (f.kind) {
      case RecordField::kText:
      case RecordField::kSymbol:
        value = "texts[textIndex[t++]]";
        break;
      case RecordField::kNumber:
        value = "nums[k++]";
        break;
      case RecordField::kBool:
        value = "nums[k++] === 1";
        break;
      case RecordField::kNumberList:
        value = "list(nums[k++], nums[k++])";
        break;
      case RecordField::kBigInt:
        value = "bigints[b++]";
        break;
    }
    // Engine names are plain identifiers: quoted as they are.
    const std::string key = std::string("\"") + f.name + "\"";
    TAVRIN_CHECK(is_plain_name(f.name),
                 "record field name is not a plain identifier");
    if (in_literal && !f.optional) {
      if (literal.size() > 1) literal += ", ";
      literal += key + ": " + value;
      continue;
    }
    in_literal = false;
    std::string assign = "o[" + key + "] = " + value + ";";
    body +=
        f.optional ? "if (present[p++] === 1) " + assign + " " : assign + " ";
  }
  literal += "}";
  return "(function (n, nums, present, textIndex, texts, lists, bigints) { "
         "const list = (s, e) => { const a = new Array(e - s); "
         "for (let i = s; i < e; i++) a[i - s] = lists[i]; return a; }; "
         "const out = new Array(n); let k = 0, p = 0, t = 0, b = 0; "
         "for (let r = 0; r < n; r++) { const o = " +
         literal + "; " + body + "out[r] = o; } return out; })";
}

namespace {

// A typed array over `count` elements at `data`, which stay where they are
// for the length of the call: an external ArrayBuffer (detached by the
// caller before the call returns), or a copy where the host refuses
// external memory or the elements take at most kCopiedBufferMax bytes (a
// copy of a few KiB costs less than lending and detaching). Undefined when there are none: the builder
// reads no element then.
Expected<napi_value> typed_view(napi_env env, napi_typedarray_type type,
                                void* data, size_t count, size_t element_size,
                                std::vector<napi_value>* external) {
  if (count == 0) return js_undefined(env);
  if (count * element_size <= kCopiedBufferMax)
    return typed_array_copy(env, type, data, count, element_size);
  napi_value buffer, typed;
  napi_status st = napi_create_external_arraybuffer(
      env, data, count * element_size, nullptr, nullptr, &buffer);
  if (st == napi_no_external_buffers_allowed)
    return typed_array_copy(env, type, data, count, element_size);
  if (st == napi_ok) {
    external->push_back(buffer);
    st = napi_create_typedarray(env, type, count, buffer, 0, &typed);
  }
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi TypedArray");
  return typed;
}

}  // namespace

Expected<napi_value> RecordArray::finish() {
  if (error_) return *error_;
  if (next_field_ != 0)
    fatal("RecordArray: a record of shape " + shape_ + " left unfinished");
  auto fn = cached_script_function(env_, ("records:" + shape_).c_str(),
                                   source());
  if (!fn) return std::move(fn).error();
  // The values are lent to the builder for the call: no copy, and no buffer
  // of ours is left reachable after it (the generated function keeps none).
  std::vector<napi_value> external;
  auto nums = typed_view(env_, napi_float64_array, numbers_.data(),
                         numbers_.size(), sizeof(double), &external);
  auto present = typed_view(env_, napi_uint8_array, present_.data(),
                            present_.size(), 1, &external);
  auto text_index = typed_view(env_, napi_uint32_array, text_index_.data(),
                               text_index_.size(), sizeof(uint32_t), &external);
  auto lists = typed_view(env_, napi_float64_array, lists_.data(),
                          lists_.size(), sizeof(double), &external);
  auto bigints = typed_view(env_, napi_biguint64_array, bigints_.data(),
                            bigints_.size(), sizeof(uint64_t), &external);
  napi_status st = napi_ok;
  napi_value result = nullptr;
  if (nums && present && text_index && lists && bigints) {
    napi_value count, global;
    st = napi_create_uint32(env_, records_, &count);
    if (st == napi_ok) st = napi_get_global(env_, &global);
    napi_value args[] = {count,  *nums,  *present, *text_index,
                         texts_, *lists, *bigints};
    if (st == napi_ok)
      st = napi_call_function(env_, global, *fn, 7, args, &result);
  }
  for (napi_value buffer : external) napi_detach_arraybuffer(env_, buffer);
  for (auto* r : {&nums, &present, &text_index, &lists, &bigints})
    if (!*r) return std::move(*r).error();
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create napi Array");
  return result;
}

}  // namespace tavrin::boundary

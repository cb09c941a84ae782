// JavaScript classes NativeRoaringBitmap32 (values as numbers) and
// NativeRoaringBitmap64 (values as BigInts): convert and delegate to
// RoaringBitmap32 and RoaringBitmap64. The members the two share are one
// template over the class's value conversions.
#include <memory>
#include <vector>

#include "boundary/bulk_arrays_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/roaring/roaring_bitmap32.h"
#include "embedding/roaring/roaring_bitmap64.h"

TAVRIN_DECLARE_CLASS(tavrin::embedding::RoaringBitmap32,
                     "NativeRoaringBitmap32", "NativeRoaringBitmap32");
TAVRIN_DECLARE_CLASS(tavrin::embedding::RoaringBitmap64,
                     "NativeRoaringBitmap64", "NativeRoaringBitmap64");

namespace tavrin::embedding {
namespace {

using boundary::Call;
using boundary::Expected;

constexpr const char* kNegative =
    "NativeRoaringBitmap64: BigInt value must be non-negative";

// Values as numbers, taken modulo 2^32 (ToUint32).
struct Numbers {
  using Bitmap = RoaringBitmap32;
  static Expected<uint32_t> read(napi_env env, napi_value v) {
    return boundary::read_u32(env, v);
  }
  // The values of an array argument.
  static Expected<std::vector<uint32_t>> read_all(napi_env env, napi_value v) {
    auto bulk = boundary::read_u32_bulk(env, v);
    if (!bulk) return std::move(bulk).error();
    return std::vector<uint32_t>(bulk->values.begin(), bulk->values.end());
  }
  static Expected<napi_value> value(napi_env env, uint64_t v) {
    return boundary::js_number_from_u64(env, v);
  }
  static Expected<napi_value> optional(napi_env env,
                                       const std::optional<uint32_t>& v) {
    return boundary::js_optional_u32(env, v);
  }
  static Expected<napi_value> values(napi_env env,
                                     const std::vector<uint32_t>& v) {
    return boundary::js_u32_array(env, v);
  }
};

// Values as non-negative BigInts, taken modulo 2^64.
struct BigInts {
  using Bitmap = RoaringBitmap64;
  static Expected<uint64_t> read(napi_env env, napi_value v) {
    return boundary::U64Lenient{kNegative}(env, v);
  }
  static Expected<napi_value> value(napi_env env, uint64_t v) {
    return boundary::js_bigint_u64(env, v);
  }
  static Expected<napi_value> optional(napi_env env,
                                       const std::optional<uint64_t>& v) {
    return boundary::js_optional_u64(env, v);
  }
  static Expected<napi_value> values(napi_env env,
                                     const std::vector<uint64_t>& v) {
    return boundary::js_bigint_u64_array(env, v);
  }
};

// The values of an array of BigInts, all converted before any is used;
// `added` receives those before the first negative one, which is refused.
Status bigint_values(Call& call, size_t i, std::vector<uint64_t>* added) {
  auto bulk = call.arg(i, boundary::read_bigint_u64_bulk);
  if (call.failed()) return Status::ok();
  const size_t usable = bulk.first_negative < 0
                            ? bulk.words.values.size()
                            : static_cast<size_t>(bulk.first_negative);
  added->assign(bulk.words.values.begin(), bulk.words.values.begin() + usable);
  if (bulk.first_negative >= 0) return Status::invalid_argument(kNegative);
  return Status::ok();
}

template <class B>
napi_value attach_new(Call& call, const char* name, typename B::Bitmap made) {
  return call.finish(boundary::wrap_in_new_instance(
      call.env(), call.self(), name,
      std::make_unique<typename B::Bitmap>(std::move(made))));
}

// ---- Members of both classes ---------------------------------------------

// A member of one value argument: `act(env, set, value)` makes the result.
template <class B, auto act>
napi_value point(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* set = call.receiver<typename B::Bitmap>();
  auto value = call.arg(0, B::read);
  if (call.failed()) return call.throw_error();
  return call.finish(act(env, *set, value));
}

template <class Bitmap, class V>
Expected<napi_value> add(napi_env env, Bitmap& set, V value) {
  set.add(value);
  return boundary::js_undefined(env);
}
template <class Bitmap, class V>
Expected<napi_value> try_add(napi_env env, Bitmap& set, V value) {
  return boundary::js_bool(env, set.try_add(value));
}
template <class Bitmap, class V>
Expected<napi_value> remove(napi_env env, Bitmap& set, V value) {
  set.remove(value);
  return boundary::js_undefined(env);
}
template <class Bitmap, class V>
Expected<napi_value> has(napi_env env, Bitmap& set, V value) {
  return boundary::js_bool(env, set.contains(value));
}

// A member without arguments whose result `get` makes from the set.
template <class B, auto get>
napi_value reader(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* set = call.receiver<typename B::Bitmap>();
  if (call.failed()) return call.throw_error();
  return call.finish(get(env, *set));
}

template <class B>
Expected<napi_value> size_of(napi_env env, const typename B::Bitmap& s) {
  return B::value(env, s.size());
}
template <class B>
Expected<napi_value> is_empty(napi_env env, const typename B::Bitmap& s) {
  return boundary::js_bool(env, s.is_empty());
}
template <class B>
Expected<napi_value> minimum(napi_env env, const typename B::Bitmap& s) {
  return B::optional(env, s.minimum());
}
template <class B>
Expected<napi_value> maximum(napi_env env, const typename B::Bitmap& s) {
  return B::optional(env, s.maximum());
}
template <class B>
Expected<napi_value> to_array(napi_env env, const typename B::Bitmap& s) {
  return B::values(env, s.to_vector());
}
template <class B>
Expected<napi_value> serialize(napi_env env, const typename B::Bitmap& s) {
  return boundary::js_result_buffer(env, s.serialize());
}
template <class B>
Expected<napi_value> serialized_size(napi_env env,
                                     const typename B::Bitmap& s) {
  return B::value(env, s.serialized_size());
}

template <class B>
napi_value deserialize(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto bytes = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return attach_new<B>(call, "deserialize",
                       B::Bitmap::deserialize(bytes.span()));
}

// A static two-operand operation named `name`.
template <class B, auto op, const char* name>
napi_value set_operation(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const auto* a = call.recover<typename B::Bitmap>(0);
  const auto* b = call.recover<typename B::Bitmap>(1);
  if (call.failed()) return call.throw_error();
  return attach_new<B>(call, name, op(*a, *b));
}

template <class B>
napi_value or_many(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto sets = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v,
                                boundary::recover_from_js<typename B::Bitmap>);
  });
  if (call.failed()) return call.throw_error();
  std::vector<const typename B::Bitmap*> operands(sets.begin(), sets.end());
  return attach_new<B>(call, "orMany", B::Bitmap::union_of_many(operands));
}

// ---- Members of one class -------------------------------------------------

napi_value construct32(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto values = call.optional_arg(0, Numbers::read_all);
  if (call.failed()) return call.throw_error();
  return call.attach(std::make_unique<RoaringBitmap32>(
      values ? RoaringBitmap32::of(*values) : RoaringBitmap32()));
}

napi_value construct64(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::vector<uint64_t> values;
  if (call.has_arg(0) && boundary::kind_of(env, call.arg_value(0)) != napi_null) {
    Status st = bigint_values(call, 0, &values);
    if (!st.is_ok()) call.fail(st);
  }
  if (call.failed()) return call.throw_error();
  auto set = std::make_unique<RoaringBitmap64>();
  for (uint64_t v : values) set->add(v);
  return call.attach(std::move(set));
}

napi_value add_many64(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* set = call.receiver<RoaringBitmap64>();
  std::vector<uint64_t> values;
  Status st = set ? bigint_values(call, 0, &values) : Status::ok();
  if (call.failed()) return call.throw_error();
  for (uint64_t v : values) set->add(v);  // those before a negative one stay
  return call.finish_status(st);
}

napi_value clear64(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* set = call.receiver<RoaringBitmap64>();
  if (call.failed()) return call.throw_error();
  set->clear();
  return call.finish_undefined();
}

constexpr char kOr[] = "or";
constexpr char kAnd[] = "and";
constexpr char kXor[] = "xor";
constexpr char kAndNot[] = "andNot";

// The 17 members both classes have, besides the constructor.
template <class B>
boundary::ClassSpec shared_members(boundary::ClassSpec spec) {
  using Bitmap = typename B::Bitmap;
  using Value = typename decltype(B::read(nullptr, nullptr))::value_type;
  return spec.template method<point<B, add<Bitmap, Value>>>("add")
      .template method<point<B, try_add<Bitmap, Value>>>("tryAdd")
      .template method<point<B, remove<Bitmap, Value>>>("delete")
      .template method<point<B, has<Bitmap, Value>>>("has")
      .template getter<reader<B, size_of<B>>>("size")
      .template getter<reader<B, is_empty<B>>>("isEmpty")
      .template method<reader<B, minimum<B>>>("minimum")
      .template method<reader<B, maximum<B>>>("maximum")
      .template method<reader<B, to_array<B>>>("toArray")
      .template method<reader<B, serialize<B>>>("serialize")
      .template method<reader<B, serialized_size<B>>>(
          "serializationSizeInBytes")
      .template static_method<deserialize<B>>("deserialize")
      .template static_method<set_operation<B, &Bitmap::union_of, kOr>>("or")
      .template static_method<set_operation<B, &Bitmap::intersection_of, kAnd>>(
          "and")
      .template static_method<
          set_operation<B, &Bitmap::symmetric_difference_of, kXor>>("xor")
      .template static_method<set_operation<B, &Bitmap::difference_of, kAndNot>>(
          "andNot")
      .template static_method<or_many<B>>("orMany");
}

const boundary::ClassRegistration kRoaring32Class{shared_members<Numbers>(
    boundary::ClassSpec::of<RoaringBitmap32>().constructor<construct32>())};

const boundary::ClassRegistration kRoaring64Class{
    shared_members<BigInts>(
        boundary::ClassSpec::of<RoaringBitmap64>().constructor<construct64>())
        .method<add_many64>("addMany")
        .method<clear64>("clear")};

}  // namespace
}  // namespace tavrin::embedding

// The generation members of NativeBinaryIdMapper (generations, pins, as-of
// lookups, iterators) and the two classes they create,
// NativeBinaryIdMapperPin and NativeBinaryIdMapperIter, which have no
// constructor: instances come from pin() and iterator() only.
#include <memory>

#include "boundary/registry_napi.h"
#include "id_mapping/mapper/binary_id_mapper_napi.h"

namespace tavrin::id_mapping::binding {

using boundary::Call;
using boundary::Expected;
using Mapper = BinaryIdMapperClass;
using Iter = BinaryIdMapperIter;

// The shape shared by the wrappers here: `call` gathers failures from the receiver and the
// arguments, one failed() test follows, and only then is the native pointer used. Moving a use of
// `m` above that test would dereference it before the receiver is known to be good. The result
// crosses as a BigInt because a JavaScript number is exact only up to 2^53, while a generation has
// 64 bits.
napi_value current_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, m->current_generation()));
}

napi_value min_pinned_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  // An empty optional becomes null instead of 0n, so a caller can tell it from a real generation
  // of zero.
  const auto g = m->min_pinned_generation();
  return call.finish(g ? boundary::js_bigint_u64(env, *g)
                       : boundary::js_null(env));
}

napi_value pin(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  // The BigInt is handed to pin() as read; whether the generation can be pinned is decided there,
  // and a refusal comes back as an error result.
  BigIntArg generation = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  // value() unwraps the result and leaves any error in `call`, so an empty guard means there is an
  // error to throw. On success the guard moves into the JavaScript object, which then owns the
  // pin.
  auto guard = call.value(m->pin(generation));
  if (!guard) return call.throw_error();
  // A failed instance creation drops the guard, which unpins both stores.
  return call.finish(boundary::create_class_instance(env, std::move(*guard)));
}

namespace {

// An as-of member: argument 0 read by `read_first`, argument 1 the
// generation; `op` gives a Result whose value `write` converts.
template <class ReadFirst, class Op, class Write>
napi_value as_of(napi_env env, napi_callback_info info, ReadFirst read_first,
                 Op op, Write write) {
  // Both arguments are read before the failure test, so `op` runs only when the receiver, the key
  // and the generation have all been accepted. The two-argument finish() takes the whole Result,
  // which is why there is no error branch for `op` here.
  Call call(env, info, 2);
  Mapper* m = call.receiver<Mapper>();
  auto first = call.arg(0, read_first);
  BigIntArg generation = call.arg(1, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish(op(*m, first, generation), write);
}

}  // namespace

napi_value get_int_at_generation(napi_env env, napi_callback_info info) {
  return as_of(
      env, info, boundary::read_buffer,
      [](Mapper& m, boundary::BufferView uuid, BigIntArg g) {
        // The span views the caller's buffer and is not copied here; the lookup uses it within
        // this synchronous call.
        return m.get_int_at_generation(uuid.span(), g);
      },
      boundary::js_optional_u32);
}

// Same lookup as get_int_at_generation, but the int is written by the 64-bit converter, for ints
// that do not fit in 32 bits.
napi_value get_int_at_generation_big(napi_env env, napi_callback_info info) {
  return as_of(
      env, info, boundary::read_buffer,
      [](Mapper& m, boundary::BufferView uuid, BigIntArg g) {
        return m.get_int_at_generation_big(uuid.span(), g);
      },
      boundary::js_optional_u64);
}

napi_value get_uuid_at_generation(napi_env env, napi_callback_info info) {
  return as_of(
      env, info, boundary::read_u32,
      [](Mapper& m, uint32_t i, BigIntArg g) {
        return m.get_uuid_at_generation(i, g);
      },
      js_optional_uuid);
}

// The int arrives as a BigInt word here, where get_uuid_at_generation reads a 32-bit number. Both
// BigInt parameters have the same type, so the compiler would not notice the int and the
// generation being swapped.
napi_value get_uuid_at_generation_big(napi_env env, napi_callback_info info) {
  return as_of(
      env, info, boundary::read_bigint_word,
      [](Mapper& m, BigIntArg i, BigIntArg g) {
        return m.get_uuid_at_generation_big(i, g);
      },
      js_optional_uuid);
}

napi_value iterator(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::create_class_instance(
      env, std::make_unique<Iter>(m->mapper())));
}

namespace {

// ---- NativeBinaryIdMapperPin

napi_value pin_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  MapperPin* p = call.receiver<MapperPin>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, p->generation()));
}

napi_value pin_is_held(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  MapperPin* p = call.receiver<MapperPin>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, p->held()));
}

// Ends the pin at a moment the caller chooses instead of leaving it to the object's destruction.
// The native object is not deleted here, so isHeld and generation can still be called on it
// afterwards.
napi_value pin_release(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  MapperPin* p = call.receiver<MapperPin>();
  if (call.failed()) return call.throw_error();
  p->release();
  return call.finish_undefined();
}

// ---- NativeBinaryIdMapperIter

napi_value iter_cursor(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Iter* it = call.receiver<Iter>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, it->cursor()));
}

napi_value iter_range_end(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Iter* it = call.receiver<Iter>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, it->range_end()));
}

napi_value iter_is_done(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Iter* it = call.receiver<Iter>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, it->done()));
}

// A batch size of 0 is passed on unchanged. An empty result becomes null, which is distinct from
// an empty array, so a caller's loop must test for null.
napi_value iter_next_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Iter* it = call.receiver<Iter>();
  uint32_t batch = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  auto ints = it->next_batch(batch);
  if (!ints) return call.finish(boundary::js_null(env));
  return call.finish(boundary::js_bigint_u64_array(env, *ints));
}

// A constant at namespace scope, so its constructor runs during static initialization and nothing
// in this file has to call it. The functions are template arguments: renaming one changes only
// this table, while the quoted names are what JavaScript sees.
const boundary::ClassRegistration kPinClass{
    boundary::ClassSpec::of<MapperPin>()
        .method<pin_generation>("generation")
        .method<pin_is_held>("isHeld")
        .method<pin_release>("release")};

const boundary::ClassRegistration kIterClass{
    boundary::ClassSpec::of<Iter>()
        .method<iter_cursor>("cursor")
        .method<iter_is_done>("isDone")
        .method<iter_next_batch>("nextBatch")
        .method<iter_range_end>("rangeEnd")};

}  // namespace
}  // namespace tavrin::id_mapping::binding

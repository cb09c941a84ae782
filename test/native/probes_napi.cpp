// Conversion probes for the JavaScript tests, built only into
// build/tavrin_test.node: they expose the boundary's readers, writers, option
// objects, class machinery and promises without adding anything to the real
// module's exports.
#include <algorithm>
#include <optional>
#include <string>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/json_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"

namespace tavrin::boundary::probes {

struct ProbeState {
  uint32_t value = 0;
};
struct SealedState {
  uint32_t value = 0;
};
struct RefusingState {};

}  // namespace tavrin::boundary::probes

TAVRIN_DECLARE_CLASS(tavrin::boundary::probes::ProbeState, "NativeProbe",
                     "NativeProbe");
TAVRIN_DECLARE_CLASS(tavrin::boundary::probes::SealedState, "NativeProbeSealed",
                     "NativeProbeSealed");
TAVRIN_DECLARE_CLASS(tavrin::boundary::probes::RefusingState,
                     "NativeProbeRefusing", "NativeProbeRefusing");

namespace tavrin::boundary::probes {
namespace {

template <auto Reader, class Writer>
napi_value echo(napi_env env, napi_callback_info info, Writer write) {
  Call call(env, info, 1);
  auto v = call.arg(0, Reader);
  if (call.failed()) return call.throw_error();
  return call.finish(write(env, v));
}

napi_value read_f64_probe(napi_env env, napi_callback_info info) {
  return echo<read_f64>(env, info, js_f64);
}
napi_value read_u32_probe(napi_env env, napi_callback_info info) {
  return echo<read_u32>(env, info, js_u32);
}
napi_value read_i64_probe(napi_env env, napi_callback_info info) {
  return echo<read_i64>(env, info, js_i64);
}
napi_value read_bool_probe(napi_env env, napi_callback_info info) {
  return echo<read_bool>(env, info, js_bool);
}
napi_value read_string_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string s = call.arg(0, read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(js_string(env, s));
}

napi_value read_u64_strict_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint64_t v = call.arg(
      0, U64Strict{"bigint must be non-negative", "bigint exceeds u64::MAX"});
  if (call.failed()) return call.throw_error();
  return call.finish(js_bigint_u64(env, v));
}

napi_value read_u64_lenient_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint64_t v = call.arg(0, U64Lenient{"BigInt must be non-negative"});
  if (call.failed()) return call.throw_error();
  return call.finish(js_bigint_u64(env, v));
}

// Returns a fresh Buffer holding the argument's bytes reversed.
napi_value reverse_buffer_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView in = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  std::vector<uint8_t> out(in.data, in.data + in.size);
  std::reverse(out.begin(), out.end());
  return call.finish(js_buffer(env, std::move(out)));
}

struct Nested {
  uint32_t depth = 0;
};
struct Options {
  uint32_t count = 0;
  std::optional<std::string> name;
  bool flag = true;
  std::optional<uint64_t> big;
  std::optional<Nested> nested;
  std::vector<uint32_t> list;
};

Expected<Nested> read_nested(napi_env env, napi_value value) {
  Nested n;
  OptionReader r(env, value, "ProbeNested");
  r.required("depth", &n.depth, read_u32);
  return r.finish(n);
}

Expected<std::vector<uint32_t>> read_u32_array(napi_env env, napi_value value) {
  return read_array(env, value, read_u32);
}

Expected<Options> read_options(napi_env env, napi_value value) {
  Options o;
  OptionReader r(env, value, "ProbeOptions");
  r.required("count", &o.count, read_u32)
      .optional("name", &o.name, read_string)
      .optional("flag", &o.flag, read_bool)
      .optional("big", &o.big, U64Lenient{"BigInt must be non-negative"})
      .optional("nested", &o.nested, read_nested)
      .optional("list", &o.list, read_u32_array);
  return r.finish(std::move(o));
}

napi_value read_options_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Options o = call.arg(0, read_options);
  if (call.failed()) return call.throw_error();
  ObjectWriter w(env);
  w.set("count", js_u32(env, o.count))
      .set("name", o.name ? js_string(env, *o.name) : js_null(env))
      .set("flag", js_bool(env, o.flag))
      .set("big", o.big ? js_bigint_u64(env, *o.big) : js_null(env))
      .set("depth", o.nested ? js_u32(env, o.nested->depth) : js_null(env))
      .set("list", js_array(env, o.list.size(),
                            [&](size_t i) { return js_u32(env, o.list[i]); }));
  return call.finish(w.finish());
}

napi_value json_round_trip_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  JsonValue v = call.arg(0, json_from_js);
  if (call.failed()) return call.throw_error();
  return call.finish(json_to_js(env, v));
}

// The JSON value with its number kinds visible: u:5, i:-5, f:1.5.
void dump(const JsonValue& v, std::string* out) {
  switch (v.type()) {
    case JsonValue::value_t::number_unsigned:
      *out += "u:" + std::to_string(v.get<uint64_t>());
      break;
    case JsonValue::value_t::number_integer:
      *out += "i:" + std::to_string(v.get<int64_t>());
      break;
    case JsonValue::value_t::number_float:
      *out += "f:" + v.dump();
      break;
    case JsonValue::value_t::array: {
      *out += "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) *out += ",";
        dump(v[i], out);
      }
      *out += "]";
      break;
    }
    case JsonValue::value_t::object: {
      *out += "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) *out += ",";
        first = false;
        *out += k + ":";
        dump(item, out);
      }
      *out += "}";
      break;
    }
    default:
      *out += v.dump();
  }
}

napi_value json_dump_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  JsonValue v = call.arg(0, json_from_js);
  if (call.failed()) return call.throw_error();
  std::string out;
  dump(v, &out);
  return call.finish(js_string(env, out));
}

// Resolves with twice the argument, or rejects with GenericFailure when it
// is odd; computed on the host's pool.
napi_value async_double_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t n = call.arg(0, read_u32);
  return queue_async(
      call,
      [n]() -> Expected<uint32_t> {
        if (n % 2)
          return BoundaryError::generic("odd input " + std::to_string(n));
        return n * 2;
      },
      [](napi_env env, uint32_t result) { return js_u32(env, result); });
}

napi_value error_with_cause_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  BoundaryError e = BoundaryError::generic("outer failure");
  e.cause = std::make_shared<BoundaryError>(
      BoundaryError::from(napi_invalid_arg, "inner failure"));
  call.fail(std::move(e));
  return call.throw_error();
}

napi_value function_order_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  const auto& order = module_function_order();
  return call.finish(js_array(
      env, order.size(), [&](size_t i) { return js_string(env, order[i]); }));
}

napi_value native_name_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string name = call.arg(0, read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(js_string(env, native_function_name(name)));
}

napi_value echo_u64_number_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint64_t v = call.arg(0, U64Strict{"negative", "too wide"});
  if (call.failed()) return call.throw_error();
  return call.finish(js_number_from_u64(env, v));
}

// NativeProbe: a building constructor, a method, a getter, factories.
napi_value probe_construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t v = call.arg(0, read_u32);
  if (call.failed()) return call.throw_error();
  return call.attach(std::make_unique<ProbeState>(ProbeState{v}));
}

napi_value probe_value(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  ProbeState* s = call.receiver<ProbeState>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32(env, s->value));
}

napi_value probe_doubled(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  ProbeState* s = call.receiver<ProbeState>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32(env, s->value * 2));
}

napi_value probe_nothing(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  call.receiver<ProbeState>();
  return call.finish_undefined();
}

napi_value probe_make(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t v = call.arg(0, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(wrap_in_new_instance(
      env, call.self(), "make", std::make_unique<ProbeState>(ProbeState{v})));
}

// Reads the `value` of another NativeProbe passed as argument.
napi_value probe_peer_value(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  call.receiver<ProbeState>();
  ProbeState* peer = call.recover<ProbeState>(0);
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32(env, peer->value));
}

napi_value probe_seal(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  ProbeState* s = call.receiver<ProbeState>();
  if (call.failed()) return call.throw_error();
  return call.finish(create_class_instance(
      env, std::make_unique<SealedState>(SealedState{s->value})));
}

napi_value sealed_value(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  SealedState* s = call.receiver<SealedState>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32(env, s->value));
}

napi_value refusing_construct(napi_env env, napi_callback_info) {
  return refuse_construction(
      env, "Use NativeProbeRefusing.open() to create an instance");
}

napi_value refusing_open(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.finish(wrap_in_new_instance(env, call.self(), "open",
                                          std::make_unique<RefusingState>()));
}

napi_value refusing_alive(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  call.receiver<RefusingState>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_bool(env, true));
}

// Sample result objects of every shared shape.
napi_value result_objects_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  BatchCounters counters;
  counters.served(3);
  counters.refuse();
  std::vector<ArenaTrimReport> trims = {
      ArenaTrimReport::trimmed("uuid_to_int", "/x/a", 1 << 20, 4096),
      ArenaTrimReport::refused("int_to_uuid", "/x/b", "pinned", 8192)};
  std::vector<MaintenanceReport> reports = {
      {"uuid_to_int", "compacted", "", 10, 2, 12, 2000}};
  MaintenanceStatus status;
  status.store = "int_to_uuid";
  status.delta_bytes = (uint64_t{1} << 53) + 1;
  status.urgency = MaintenanceUrgency::kCeiling;
  status.last_pass_outcome = MaintenancePassOutcome::kDeferredPin;
  MapperGetIntBatchResult batch;
  batch.ints = {1, 0, 0, 0, 0, 0, 0, 0};
  batch.found = {1};
  batch.resolved = 1;
  ObjectWriter w(env);
  w.set("counters", batch_counters_to_js(env, counters))
      .set("trims", trim_reports_to_js(env, trims))
      .set("noTrims", trim_reports_to_js(env, {}))
      .set("reports", maintenance_reports_to_js(env, reports))
      .set("statuses",
           maintenance_statuses_to_js(env, {status, MaintenanceStatus{}}))
      .set("batch", get_int_batch_result_to_js(env, std::move(batch)));
  return call.finish(w.finish());
}

// A bare Node-API function, for the cost of a call without the frame.
napi_value bare_probe(napi_env, napi_callback_info) { return nullptr; }

const ProbeRegistration kProbes[] = {
    ProbeRegistration("probeBare", bare_probe),
    register_probe<result_objects_probe>("probeResultObjects"),
    register_probe<read_f64_probe>("probeReadF64"),
    register_probe<read_u32_probe>("probeReadU32"),
    register_probe<read_i64_probe>("probeReadI64"),
    register_probe<read_bool_probe>("probeReadBool"),
    register_probe<read_string_probe>("probeReadString"),
    register_probe<read_u64_strict_probe>("probeReadU64Strict"),
    register_probe<read_u64_lenient_probe>("probeReadU64Lenient"),
    register_probe<reverse_buffer_probe>("probeReverseBuffer"),
    register_probe<read_options_probe>("probeReadOptions"),
    register_probe<json_round_trip_probe>("probeJsonRoundTrip"),
    register_probe<json_dump_probe>("probeJsonDump"),
    register_probe<async_double_probe>("probeAsyncDouble"),
    register_probe<error_with_cause_probe>("probeErrorWithCause"),
    register_probe<function_order_probe>("probeModuleFunctionOrder"),
    register_probe<native_name_probe>("probeNativeFunctionName"),
    register_probe<echo_u64_number_probe>("probeU64ToNumber"),
};

const ClassRegistration kProbeClass{ClassSpec::of<ProbeState>()
                                        .constructor<probe_construct>()
                                        .method<probe_value>("value")
                                        .method<probe_nothing>("nothing")
                                        .method<probe_peer_value>("peerValue")
                                        .method<probe_seal>("seal")
                                        .getter<probe_doubled>("doubled")
                                        .static_method<probe_make>("make")};
const ClassRegistration kSealedClass{
    ClassSpec::of<SealedState>().method<sealed_value>("value")};
const ClassRegistration kRefusingClass{
    ClassSpec::of<RefusingState>()
        .constructor<refusing_construct>()
        .method<refusing_alive>("alive")
        .static_method<refusing_open>("open")};

}  // namespace
}  // namespace tavrin::boundary::probes

// Conversion probes for the JavaScript tests, built only into
// build/tavrin_test.node: they expose the boundary's readers, writers, option
// objects, class machinery and promises without adding anything to the real
// module's exports.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/json_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"

namespace tavrin::boundary::probes {

// State behind NativeProbe. seal() copies the value into a separate SealedState, so the two
// objects share nothing afterwards.
struct ProbeState {
  uint32_t value = 0;
};
// Its class is registered without a constructor; instances come from seal() on a NativeProbe.
struct SealedState {
  uint32_t value = 0;
};
// Holds no data. Its registered constructor refuses with kRefusal, while the static open() builds
// an instance directly.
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

constexpr std::string_view kStrictNegative = "bigint must be non-negative";
constexpr std::string_view kStrictTooWide = "bigint exceeds u64::MAX";

// Wraps a U64Strict reader, which carries its two messages, in a plain function so that it can be
// the template argument of Arg<>.
Expected<uint64_t> read_u64_strict(napi_env env, napi_value value) {
  return U64Strict{kStrictNegative, kStrictTooWide}(env, value);
}
// U64Lenient takes a single message, the one for a negative value; there is no text here for a
// value that is too wide.
Expected<uint64_t> read_u64_lenient(napi_env env, napi_value value) {
  return U64Lenient{"BigInt must be non-negative"}(env, value);
}
// Same strict reader with other texts, used by probeU64ToNumber, so a message shows that the
// caller's own wording is what gets reported.
Expected<uint64_t> read_u64_terse(napi_env env, napi_value value) {
  return U64Strict{"negative", "too wide"}(env, value);
}

// A fresh Buffer holding the argument's bytes reversed.
std::vector<uint8_t> reverse_buffer(std::span<const uint8_t> in) {
  // Copies through reverse iterators, so the caller's bytes stay as they were and an empty span
  // gives an empty vector.
  return std::vector<uint8_t>(in.rbegin(), in.rend());
}

struct Nested {
  uint32_t depth = 0;
};
// The initial values are what options_to_js reports for anything the reader leaves untouched: flag
// true, an empty list, and null for the three empty optionals.
struct Options {
  uint32_t count = 0;
  std::optional<std::string> name;
  bool flag = true;
  std::optional<uint64_t> big;
  std::optional<Nested> nested;
  std::vector<uint32_t> list;
};

// Serves as the reader of the "nested" property in read_options, so the inner object gets an
// OptionReader of its own under the name "ProbeNested".
Expected<Nested> read_nested(napi_env env, napi_value value) {
  Nested n;
  OptionReader r(env, value, "ProbeNested");
  r.required("depth", &n.depth, read_u32);
  return r.finish(n);
}

// Fixes the element reader of read_array, which leaves the (env, value) signature that
// OptionReader::optional is given for "list".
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
  // The chain above does not check between reads. Whether the caller gets the options or an error
  // is settled here, so o must not be used before finish.
  return r.finish(std::move(o));
}

// Writes empty optionals as null and flattens nested to its depth. Options holding just count 2
// come out as count 2, name null, flag true, big null, depth null and an empty list.
Expected<napi_value> options_to_js(napi_env env, const Options& o) {
  ObjectWriter w(env);
  w.set("count", js_u32(env, o.count))
      .set("name", o.name ? js_string(env, *o.name) : js_null(env))
      .set("flag", js_bool(env, o.flag))
      .set("big", o.big ? js_bigint_u64(env, *o.big) : js_null(env))
      .set("depth", o.nested ? js_u32(env, o.nested->depth) : js_null(env))
      .set("list", js_array(env, o.list.size(),
                            [&](size_t i) { return js_u32(env, o.list[i]); }));
  return w.finish();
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
    // Uses the JSON writer rather than std::to_string, which would print 1.5 as 1.500000.
    case JsonValue::value_t::number_float:
      *out += "f:" + v.dump();
      break;
    case JsonValue::value_t::array: {
      *out += "[";
      for (size_t i = 0; i < v.size(); ++i) {
        // A comma goes before each element but the first, so [5,-5] gives [u:5,i:-5] and an empty
        // array gives [].
        if (i) *out += ",";
        dump(v[i], out);
      }
      *out += "]";
      break;
    }
    case JsonValue::value_t::object: {
      *out += "{";
      bool first = true;
      // Keys are written bare, without quotes or escapes, so {"a":5} gives {a:u:5}.
      for (const auto& [k, item] : v.items()) {
        if (!first) *out += ",";
        first = false;
        *out += k + ":";
        dump(item, out);
      }
      *out += "}";
      break;
    }
    // Strings, booleans and null keep their JSON text. The string "5" therefore stays quoted and
    // cannot be mistaken for the number u:5.
    default:
      *out += v.dump();
  }
}

// Gives the recursive dump, which appends to one shared string, a signature that takes a value and
// returns text, as the probe registration needs.
std::string json_dump(const JsonValue& v) {
  std::string out;
  dump(v, &out);
  return out;
}

// Resolves with twice the argument, or rejects with GenericFailure when it
// is odd; computed on the host's pool.
auto async_double(uint32_t n) {
  // n is captured by value because the work may run after this function has returned. The return
  // type is spelled out since one branch returns an error and the other a number: 3 rejects with
  // "odd input 3", 21 resolves with 42.
  return async_work([n]() -> Expected<uint32_t> {
    if (n % 2) return BoundaryError::generic("odd input " + std::to_string(n));
    return n * 2;
  });
}

// Always fails. The inner error hangs on the outer one through a shared pointer and has a
// different code, napi_invalid_arg, so the two levels can be told apart.
Expected<Unit> error_with_cause() {
  BoundaryError e = BoundaryError::generic("outer failure");
  e.cause = std::make_shared<BoundaryError>(
      BoundaryError::from(napi_invalid_arg, "inner failure"));
  return e;
}

// NativeProbe: a building constructor, a method, a getter, factories.
std::unique_ptr<ProbeState> make_probe(uint32_t v) {
  // Registered both as the NativeProbe constructor and as its static make, so both ways of
  // creating an instance run the same code.
  return std::make_unique<ProbeState>(ProbeState{v});
}

// Names open(), the static method registered for NativeProbeRefusing below; the two must be
// renamed together. It is a template argument of refused_constructor, so it has to stay a
// compile-time constant.
constexpr std::string_view kRefusal =
    "Use NativeProbeRefusing.open() to create an instance";

// Sample result objects of every shared shape.
napi_value result_objects_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  BatchCounters counters;
  counters.served(3);
  counters.refuse();
  // One report of each kind: a trimmed arena and one refused with the reason "pinned".
  std::vector<ArenaTrimReport> trims = {
      ArenaTrimReport::trimmed("uuid_to_int", "/x/a", 1 << 20, 4096),
      ArenaTrimReport::refused("int_to_uuid", "/x/b", "pinned", 8192)};
  std::vector<MaintenanceReport> reports = {
      {"uuid_to_int", "compacted", "", 10, 2, 12, 2000}};
  MaintenanceStatus status;
  status.store = "int_to_uuid";
  // 2^53 + 1 is 9007199254740993, the first whole number a double cannot hold, so a conversion
  // through a JavaScript number would show as a changed last digit.
  status.delta_bytes = (uint64_t{1} << 53) + 1;
  status.urgency = MaintenanceUrgency::kCeiling;
  status.last_pass_outcome = MaintenancePassOutcome::kDeferredPin;
  MapperGetIntBatchResult batch;
  batch.ints = {1, 0, 0, 0, 0, 0, 0, 0};
  batch.found = {1};
  batch.resolved = 1;
  // Empty and default cases go beside the filled ones: noTrims converts an empty list, and the
  // second status is default-constructed.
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

// The probes register as this array is initialized. The bare probe is handed to ProbeRegistration
// directly, bypassing the wrapping that register_probe gives the others. An entry with a second
// template argument names the function that converts its result, as options_to_js does for
// probeReadOptions.
const ProbeRegistration kProbes[] = {
    ProbeRegistration("probeBare", bare_probe),
    register_probe<result_objects_probe>("probeResultObjects"),
    register_probe<[](double v) { return v; }>("probeReadF64"),
    register_probe<[](uint32_t v) { return v; }>("probeReadU32"),
    register_probe<[](int64_t v) { return v; }>("probeReadI64"),
    register_probe<[](bool v) { return v; }>("probeReadBool"),
    register_probe<[](std::string v) { return v; }>("probeReadString"),
    register_probe<[](Arg<read_u64_strict> v) { return *v; }>(
        "probeReadU64Strict"),
    register_probe<[](Arg<read_u64_lenient> v) { return *v; }>(
        "probeReadU64Lenient"),
    register_probe<reverse_buffer>("probeReverseBuffer"),
    register_probe<[](Arg<read_options> o) { return *o; }, options_to_js>(
        "probeReadOptions"),
    register_probe<[](JsonValue v) { return v; }>("probeJsonRoundTrip"),
    register_probe<json_dump>("probeJsonDump"),
    register_probe<async_double>("probeAsyncDouble"),
    register_probe<error_with_cause>("probeErrorWithCause"),
    register_probe<module_function_order>("probeModuleFunctionOrder"),
    register_probe<[](std::string name) { return native_function_name(name); }>(
        "probeNativeFunctionName"),
    register_probe<[](Arg<read_u64_terse> v) { return *v; },
                   js_number_from_u64>("probeU64ToNumber"),
};

// peerValue takes a second ProbeState, so its JavaScript argument has to be another NativeProbe
// rather than a plain value.
const ClassRegistration kProbeClass{
    ClassSpec::of<ProbeState>()
        .constructor<make_probe>()
        .method<[](ProbeState& s) { return s.value; }>("value")
        .method<[](ProbeState&) {}>("nothing")
        .method<[](ProbeState&, const ProbeState& peer) { return peer.value; }>(
            "peerValue")
        .method<[](ProbeState& s) {
          // Returning a unique_ptr to another registered state hands ownership to the new
          // NativeProbeSealed object.
          return std::make_unique<SealedState>(SealedState{s.value});
        }>("seal")
        .getter<[](ProbeState& s) { return s.value * 2; }>("doubled")
        .static_method<make_probe>("make")};
const ClassRegistration kSealedClass{
    ClassSpec::of<SealedState>().method<[](SealedState& s) { return s.value; }>(
        "value")};
const ClassRegistration kRefusingClass{
    ClassSpec::of<RefusingState>()
        .constructor<refused_constructor<kRefusal>>()
        .method<[](RefusingState&) { return true; }>("alive")
        .static_method<[] { return std::make_unique<RefusingState>(); }>(
            "open")};

}  // namespace
}  // namespace tavrin::boundary::probes

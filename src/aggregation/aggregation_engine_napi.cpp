// JavaScript class NativeAggregationEngine: converts and delegates to
// AggregationEngine. Entities are read through JsView, so a change
// converts only what its aggregate reads of the entity; the two methods
// that take one are written by hand, the rest are registration lines.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "aggregation/engine/aggregation_engine.h"
#include "aggregation/js_value_view_napi.h"
#include "boundary/binder_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"

TAVRIN_DECLARE_CLASS(tavrin::aggregation::AggregationEngine,
                     "NativeAggregationEngine", "NativeAggregationEngine");

namespace tavrin::aggregation {
namespace {

using boundary::Call;
using Engine = AggregationEngine;

// The text result of a core call, or its failure thrown.
napi_value finish_text(Call& call, Result<std::string> r) {
  return call.finish(std::move(r), [](napi_env env, std::string text) {
    return boundary::js_string(env, text);
  });
}

// Works in two steps around the projection: the group-by text gives a throwaway definition, the
// entity is projected for it, and the first key of that projection is returned.
napi_value compute_group_key(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Engine* engine = call.receiver<Engine>();
  if (call.failed()) return call.throw_error();
  (void)engine;  // checked, not read: keys depend on the arguments alone
  JsReadContext read(env);
  const JsView entity = JsView::of(&read, call.arg_value(0));
  // The read failure is moved into the call, so the check after the next argument covers both.
  if (read.failed()) call.fail(*read.error());
  std::string group_by = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto def = call.value(group_key_definition(group_by));
  if (!def) return call.throw_error();
  EntityProjection projection;
  project_entity(entity, *def, &projection);
  // Projecting reads properties of the JavaScript entity, and a failed read is recorded in the
  // read context rather than returned. It must be looked at before a key is built from the
  // projection.
  if (read.failed()) call.fail(*read.error());
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, first_group_key_json(*def, projection)));
}

// The name, the entity view and the op are taken first, then the definition is looked up, because
// both projections are made for that definition.
napi_value incremental_update(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Engine* engine = call.receiver<Engine>();
  std::string name = call.arg(0, boundary::read_well_formed_string);
  JsReadContext read(env);
  // Filled only while the call has no failure. The check after op returns early otherwise, so the
  // view is present when it is dereferenced below.
  std::optional<JsView> entity;
  if (!call.failed()) {
    entity = JsView::of(&read, call.arg_value(1));
    if (read.failed()) call.fail(*read.error());
  }
  std::string op = call.arg(2, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto def = call.value(engine->definition(name));
  if (!def) return call.throw_error();

  EntityProjection projection, previous;
  project_entity(*entity, **def, &projection);
  const napi_value previous_value = call.arg_value(3);
  const napi_valuetype previous_type = boundary::kind_of(env, previous_value);
  // Both undefined and null mean no previous entity, which the engine receives as a null pointer.
  const bool has_previous =
      previous_type != napi_undefined && previous_type != napi_null;
  if (has_previous)
    project_entity(JsView::of(&read, previous_value, previous_type, 0), **def,
                   &previous, /*read_skip=*/false);
  // Both projections read through the same context, so one check covers them. It comes before the
  // engine is called, so a failed read changes no group.
  if (read.failed()) {
    call.fail(*read.error());
    return call.throw_error();
  }
  return finish_text(call, engine->incremental_update(
                               name, projection, op,
                               has_previous ? &previous : nullptr));
}

// The counter as a number, capped at 2^63 - 1.
uint64_t misses_of(Engine& engine, boundary::WellFormedString name) {
  // The 64-bit operand is needed, as a plain int cannot be shifted by 63.
  constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;
  return std::min(engine.group_key_misses(*name), kMax);
}

// Methods whose arguments and result the binder converts are named directly, and small lambdas
// adapt the others.
const boundary::ClassRegistration kAggregationEngine{
    boundary::ClassSpec::of<Engine>()
        .constructor<[] { return std::make_unique<Engine>(); }>()
        .method<compute_group_key>("computeGroupKey")
        .method<&Engine::define_aggregate>("defineAggregate")
        .method<misses_of, boundary::js_number_from_u64>("groupKeyMisses")
        .method<incremental_update>("incrementalUpdate")
        .method<&Engine::query_aggregate>("queryAggregate")
        .method<&Engine::rebuild_aggregate>("rebuildAggregate")
        .method<[](Engine& e, boundary::WellFormedString name) {
          e.remove_aggregate(*name);
        }>("removeAggregate")
        .method<&Engine::restore_state_strict>("restoreState")
        .method<[](Engine& e, std::string_view blob) {
          // Returns the report as JSON text, including aggregates that were dropped one by one.
          // restoreState throws only when the whole document is refused and says nothing of such
          // drops.
          return restore_report_json(e.restore_state(blob));
        }>("restoreStateReported")
        .method<&Engine::serialize_state>("serializeState")
        .method<[](Engine& e, const boundary::BigIntValue& generation) {
          // The BigInt arrives as a sign and words, and the engine does the range check.
          return e.set_source_generation(generation.negative,
                                         generation.words);
        }>("setSourceGeneration")
        .getter<&Engine::stats>("stats")
        .method<&Engine::watermark>("watermark")};

}  // namespace
}  // namespace tavrin::aggregation

// JavaScript class NativeAggregationEngine: converts and delegates to
// AggregationEngine. Entities are read through JsView, so a change
// converts only what its aggregate reads of the entity.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "aggregation/engine/aggregation_engine.h"
#include "aggregation/js_value_view_napi.h"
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

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.attach(std::make_unique<Engine>());
}

napi_value define_aggregate(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  std::string definition = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(engine->define_aggregate(definition));
}

napi_value remove_aggregate(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  engine->remove_aggregate(name);
  return call.finish_undefined();
}

napi_value watermark(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Engine* engine = call.receiver<Engine>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_optional_u64(env, engine->watermark()));
}

napi_value group_key_misses(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;
  return call.finish(boundary::js_number_from_u64(
      env, std::min(engine->group_key_misses(name), kMax)));
}

napi_value set_source_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  boundary::BigIntValue generation = call.arg(0, boundary::read_bigint);
  if (call.failed()) return call.throw_error();
  return call.finish_status(
      engine->set_source_generation(generation.negative, generation.words));
}

napi_value compute_group_key(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Engine* engine = call.receiver<Engine>();
  if (call.failed()) return call.throw_error();
  (void)engine;  // checked, not read: keys depend on the arguments alone
  JsReadContext read(env);
  const JsView entity = JsView::of(&read, call.arg_value(0));
  if (read.failed()) call.fail(*read.error());
  std::string group_by = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto def = call.value(group_key_definition(group_by));
  if (!def) return call.throw_error();
  EntityProjection projection;
  project_entity(entity, *def, &projection);
  if (read.failed()) call.fail(*read.error());
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, first_group_key_json(*def, projection)));
}

napi_value incremental_update(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Engine* engine = call.receiver<Engine>();
  std::string name = call.arg(0, boundary::read_string);
  JsReadContext read(env);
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
  const bool has_previous =
      previous_type != napi_undefined && previous_type != napi_null;
  if (has_previous)
    project_entity(JsView::of(&read, previous_value, previous_type, 0), **def,
                   &previous);
  if (read.failed()) {
    call.fail(*read.error());
    return call.throw_error();
  }
  return finish_text(call, engine->incremental_update(
                               name, projection, op,
                               has_previous ? &previous : nullptr));
}

napi_value rebuild_aggregate(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Engine* engine = call.receiver<Engine>();
  std::string definition = call.arg(0, boundary::read_string);
  std::string entities = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return finish_text(call, engine->rebuild_aggregate(definition, entities));
}

napi_value query_aggregate(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Engine* engine = call.receiver<Engine>();
  std::string groups = call.arg(0, boundary::read_string);
  std::string params = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return finish_text(call, engine->query_aggregate(groups, params));
}

napi_value serialize_state(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Engine* engine = call.receiver<Engine>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, engine->serialize_state()));
}

napi_value restore_state(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  std::string blob = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(engine->restore_state_strict(blob));
}

napi_value restore_state_reported(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Engine* engine = call.receiver<Engine>();
  std::string blob = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(
      env, restore_report_json(engine->restore_state(blob))));
}

napi_value stats(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Engine* engine = call.receiver<Engine>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, engine->stats()));
}

const boundary::ClassRegistration kAggregationEngine{
    boundary::ClassSpec::of<Engine>()
        .constructor<construct>()
        .method<compute_group_key>("computeGroupKey")
        .method<define_aggregate>("defineAggregate")
        .method<group_key_misses>("groupKeyMisses")
        .method<incremental_update>("incrementalUpdate")
        .method<query_aggregate>("queryAggregate")
        .method<rebuild_aggregate>("rebuildAggregate")
        .method<remove_aggregate>("removeAggregate")
        .method<restore_state>("restoreState")
        .method<restore_state_reported>("restoreStateReported")
        .method<serialize_state>("serializeState")
        .method<set_source_generation>("setSourceGeneration")
        .getter<stats>("stats")
        .method<watermark>("watermark")};

}  // namespace
}  // namespace tavrin::aggregation

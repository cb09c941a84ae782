/*
 * Turns native result structs into the plain objects and arrays that JavaScript receives. Each
 * function fills an object through an ObjectWriter, and the list forms do so once per row inside
 * the callback given to js_array. The order of the set calls is visible to scripts, so moving one
 * changes the serialised text. The functions share no state.
 */
#include "boundary/result_objects_napi.h"

namespace tavrin::boundary {

// The three counters are atomics loaded one by one with relaxed order, so while another thread is
// counting the object need not show a single moment: rows may already include work that pages does
// not.
Expected<napi_value> batch_counters_to_js(napi_env env,
                                          const BatchCounters& counters) {
  ObjectWriter w(env);
  w.set("pages",
        js_bigint_u64(env, counters.pages.load(std::memory_order_relaxed)));
  w.set("rows",
        js_bigint_u64(env, counters.rows.load(std::memory_order_relaxed)));
  w.set("refused",
        js_bigint_u64(env, counters.refused.load(std::memory_order_relaxed)));
  return w.finish();
}

// Byte sizes go out as JavaScript numbers, which are exact only up to 2^53: 9007199254740993
// arrives as 9007199254740992.
Expected<napi_value> trim_reports_to_js(
    napi_env env, const std::vector<ArenaTrimReport>& rows) {
  return js_array(env, rows.size(), [&](size_t i) {
    const ArenaTrimReport& r = rows[i];
    ObjectWriter w(env);
    w.set("arena", js_string(env, r.arena))
        .set("path", js_string(env, r.path))
        .set("beforeBytes", js_number_from_u64(env, r.before_bytes))
        .set("afterBytes", js_number_from_u64(env, r.after_bytes));
    // Without a refusal the key is left out altogether, not set to null. Being set last, it does
    // not shift the other keys.
    if (r.refusal) w.set("refused", js_string(env, *r.refusal));
    return w.finish();
  });
}

Expected<napi_value> maintenance_reports_to_js(
    napi_env env, const std::vector<MaintenanceReport>& rows) {
  return js_array(env, rows.size(), [&](size_t i) {
    const MaintenanceReport& r = rows[i];
    ObjectWriter w(env);
    w.set("store", js_string(env, r.store))
        .set("outcome", js_string(env, r.outcome))
        .set("detail", js_string(env, r.detail))
        .set("beforeBytes", js_number_from_u64(env, r.before_bytes))
        .set("afterBytes", js_number_from_u64(env, r.after_bytes))
        .set("tailReplayed", js_number_from_u64(env, r.tail_replayed))
        .set("durationMs", js_number_from_u64(env, r.duration_ms));
    return w.finish();
  });
}

Expected<napi_value> maintenance_statuses_to_js(
    napi_env env, const std::vector<MaintenanceStatus>& rows) {
  return js_array(env, rows.size(), [&](size_t i) {
    const MaintenanceStatus& r = rows[i];
    ObjectWriter w(env);
    // The urgency and the last pass outcome go out as names, not enum values, so changing a name
    // changes what scripts see.
    w.set("store", js_string(env, r.store))
        .set("deltaBytes", js_number_from_u64(env, r.delta_bytes))
        .set("debtBytes", js_number_from_u64(env, r.debt_bytes))
        .set("thresholdBytes", js_number_from_u64(env, r.threshold_bytes))
        .set("overThreshold", js_bool(env, r.over_threshold))
        .set("consecutiveFailures", js_u32(env, r.consecutive_failures))
        .set("maintenanceLatched", js_bool(env, r.maintenance_latched))
        .set("brakeEngaged", js_bool(env, r.brake_engaged))
        .set("urgency", js_string(env, maintenance_urgency_name(r.urgency)))
        .set("lastPassOutcome",
             js_string(env, maintenance_pass_outcome_name(r.last_pass_outcome)))
        .set("backoffRemainingMs",
             js_number_from_u64(env, r.backoff_remaining_ms))
        .set("arenaReservedBytes",
             js_number_from_u64(env, r.arena_reserved_bytes))
        .set("arenaNeededBytes", js_number_from_u64(env, r.arena_needed_bytes));
    return w.finish();
  });
}

// Takes the result by rvalue because both byte vectors are moved into their Buffers; the caller
// must not rely on their contents afterwards.
Expected<napi_value> get_int_batch_result_to_js(
    napi_env env, MapperGetIntBatchResult&& result) {
  ObjectWriter w(env);
  w.set("ints", js_buffer(env, std::move(result.ints)))
      .set("found", js_buffer(env, std::move(result.found)))
      .set("resolved", js_u32(env, result.resolved))
      .set("minted", js_u32(env, result.minted))
      .set("absent", js_u32(env, result.absent));
  return w.finish();
}

}  // namespace tavrin::boundary

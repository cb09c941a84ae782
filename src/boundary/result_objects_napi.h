// JavaScript forms of the shared result shapes (result_objects.h). Keys are
// set in a fixed order, which is the order JavaScript enumerates and
// serialises them in; u64 sizes become the nearest number, counters BigInts.
#pragma once

#include <node_api.h>

#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/convert_napi.h"
#include "common/result_objects.h"

namespace tavrin::boundary {

// { pages, rows, refused } as BigInts.
Expected<napi_value> batch_counters_to_js(napi_env env,
                                          const BatchCounters& counters);

// [{ arena, path, beforeBytes, afterBytes, refused? }]: `refused` is set only
// on refused rows.
Expected<napi_value> trim_reports_to_js(
    napi_env env, const std::vector<ArenaTrimReport>& rows);

// [{ store, outcome, detail, beforeBytes, afterBytes, tailReplayed, durationMs
// }]
Expected<napi_value> maintenance_reports_to_js(
    napi_env env, const std::vector<MaintenanceReport>& rows);

// [{ store, deltaBytes, debtBytes, thresholdBytes, overThreshold,
//    consecutiveFailures, maintenanceLatched, brakeEngaged, urgency,
//    lastPassOutcome, backoffRemainingMs, arenaReservedBytes, arenaNeededBytes
//    }]
Expected<napi_value> maintenance_statuses_to_js(
    napi_env env, const std::vector<MaintenanceStatus>& rows);

// { ints, found, resolved, minted, absent }: the two byte vectors become
// Buffers without a copy.
Expected<napi_value> get_int_batch_result_to_js(
    napi_env env, MapperGetIntBatchResult&& result);

// The shapes above as results of bound callables.
template <>
struct ToJs<BatchCounters> : ToJsBy<batch_counters_to_js> {};
template <>
struct ToJs<std::vector<ArenaTrimReport>> : ToJsBy<trim_reports_to_js> {};
template <>
struct ToJs<std::vector<MaintenanceReport>>
    : ToJsBy<maintenance_reports_to_js> {};
template <>
struct ToJs<std::vector<MaintenanceStatus>>
    : ToJsBy<maintenance_statuses_to_js> {};
template <>
struct ToJs<MapperGetIntBatchResult> : ToJsBy<get_int_batch_result_to_js> {};

}  // namespace tavrin::boundary

// The housekeeping members of NativeBinaryIdMapper: maintain (a promise; the
// passes run on the host's worker pool while JavaScript goes on using the
// mapper), maintenanceStatus, trimArenas and diagnostics.
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/result_objects_napi.h"
#include "id_mapping/mapper/binary_id_mapper_napi.h"

namespace tavrin::id_mapping::binding {

using boundary::Call;
using boundary::Expected;
using Mapper = BinaryIdMapperClass;

// Reads and checks the arguments on the JavaScript thread, then hands the passes to a worker and
// returns without waiting for them.
napi_value maintain(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Mapper* m = call.receiver<Mapper>();
  uint32_t budget_ms = call.arg(0, boundary::read_u32);
  bool force = false;
  // An absent, undefined or null second argument means not forced. Other values go to read_bool,
  // which decides whether they are acceptable.
  const napi_valuetype kind = boundary::kind_of(env, call.arg_value(1));
  if (kind != napi_undefined && kind != napi_null)
    force = call.arg(1, boundary::read_bool);
  // Must come before m is used below: the receiver and both arguments are valid only if no step
  // above has failed.
  if (call.failed()) return call.throw_error();
  // The work holds its own reference: the passes go on even if the
  // JavaScript object is collected meanwhile.
  return boundary::queue_async(
      call,
      [mapper = m->mapper(), budget = maintenance_budget(budget_ms),
       force]() -> Expected<std::vector<MaintenanceReport>> {
        // Runs on a worker thread, so it uses its captures only and makes no Node-API call with an
        // environment.
        return force ? mapper->maintain_forced(budget)
                     : mapper->maintain(budget);
      },
      [](napi_env e, std::vector<MaintenanceReport> rows) {
        // The conversion sits in this second callback because JavaScript values may be created
        // only on the thread that owns the environment.
        return boundary::maintenance_reports_to_js(e, rows);
      });
}

napi_value maintenance_status(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::maintenance_statuses_to_js(env, m->maintenance_status()));
}

// Unlike maintain, the trim runs inside the call itself, so JavaScript waits until both stores are
// done.
napi_value trim_arenas(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::trim_reports_to_js(env, m->trim_arenas()));
}

napi_value diagnostics(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  // Taken once, so the number fields and their BigInt counterparts below come from the same row.
  const BinaryIdMapperDiagnosticsRow d = m->diagnostics();
  boundary::ObjectWriter w(env);
  w.set("uuidSize", boundary::js_u32(env, d.uuid_size))
      .set("intSize", boundary::js_u32(env, d.int_size))
      .set("intToUuidEntrySize",
           boundary::js_u32(env, d.int_to_uuid_entry_size))
      .set("assignShards", boundary::js_u32(env, d.assign_shards))
      .set("size", boundary::js_u32(env, d.size))
      .set("nextInt", boundary::js_u32(env, d.next_int))
      .set("sizeBig", boundary::js_bigint_u64(env, d.size_big))
      .set("nextIntBig", boundary::js_bigint_u64(env, d.next_int_big))
      .set("idSpace", boundary::js_string(env, d.id_space));
  return call.finish(w.finish());
}

}  // namespace tavrin::id_mapping::binding

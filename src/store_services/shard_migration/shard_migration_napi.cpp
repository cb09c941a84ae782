// JavaScript class NativeShardMigrationManifest: converts and delegates to
// ShardMigrationManifest and its document (shard_migration_format.h).
#include <memory>
#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "store_services/shard_migration/shard_migration_format.h"
#include "store_services/shard_migration/shard_migration_manifest.h"

TAVRIN_DECLARE_CLASS(tavrin::store_services::ShardMigrationManifest,
                     "NativeShardMigrationManifest",
                     "NativeShardMigrationManifest");

namespace tavrin::store_services {
namespace {

using boundary::Call;
using boundary::Expected;
using Manifest = ShardMigrationManifest;

Expected<napi_value> summary_to_js(napi_env env, const Manifest& m) {
  using boundary::js_bigint_u64;
  boundary::ObjectWriter w(env);
  if (const auto* g = std::get_if<ShardMigrationMigrating>(&m.state())) {
    w.set("stateKind", boundary::js_string(env, "migrating"))
        .set("targetDepth",
             boundary::js_u32(env, shard_depth_number(g->target_depth)))
        .set("scanned", js_bigint_u64(env, g->scanned))
        .set("total", js_bigint_u64(env, g->total))
        .set("startedAtMs", js_bigint_u64(env, g->started_at_ms))
        .set("lastProgressAtMs", js_bigint_u64(env, g->last_progress_at_ms));
  } else if (const auto* c =
                 std::get_if<ShardMigrationCommitting>(&m.state())) {
    w.set("stateKind", boundary::js_string(env, "committing"))
        .set("targetDepth",
             boundary::js_u32(env, shard_depth_number(c->target_depth)))
        .set("startedAtMs", js_bigint_u64(env, c->started_at_ms));
  } else {
    w.set("stateKind", boundary::js_string(env, "idle"));
  }
  return w.finish();
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const uint32_t depth = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  auto m = call.value(Manifest::create(depth));
  if (!m) return call.throw_error();
  return call.attach(std::make_unique<Manifest>(*m));
}

napi_value version(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_u32(env, m->version()));
}

napi_value current_depth(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_u32(env, shard_depth_number(m->current_depth())));
}

napi_value start_migration(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Manifest* m = call.receiver<Manifest>();
  const uint32_t target = call.arg(0, boundary::read_u32);
  const BigIntWord total = call.arg(1, boundary::read_bigint_word);
  const BigIntWord now = call.arg(2, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->start_migration(target, total, now));
}

napi_value record_progress(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Manifest* m = call.receiver<Manifest>();
  const BigIntWord scanned = call.arg(0, boundary::read_bigint_word);
  const BigIntWord now = call.arg(1, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->record_progress(scanned, now));
}

napi_value begin_commit(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Manifest* m = call.receiver<Manifest>();
  const BigIntWord now = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->begin_commit(now));
}

napi_value finalize_commit(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->finalize_commit());
}

napi_value cancel_migration(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  m->cancel_migration();
  return call.finish_undefined();
}

napi_value state_summary(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  return call.finish(summary_to_js(env, *m));
}

napi_value resolve_layout_paths(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Manifest* m = call.receiver<Manifest>();
  const std::string uuid = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(m->resolve_layout_paths(uuid), boundary::js_string_array);
}

napi_value to_bytes(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Manifest* m = call.receiver<Manifest>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_buffer(env, encode_shard_migration_manifest(*m)));
}

napi_value from_bytes(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const boundary::BufferView bytes = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  auto m = call.value(decode_shard_migration_manifest(bytes.span()));
  if (!m) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      env, call.self(), "fromBytes", std::make_unique<Manifest>(*m)));
}

const boundary::ClassRegistration kManifest{
    boundary::ClassSpec::of<Manifest>()
        .constructor<construct>()
        .getter<version>("version")
        .getter<current_depth>("currentDepth")
        .method<start_migration>("startMigration")
        .method<record_progress>("recordProgress")
        .method<begin_commit>("beginCommit")
        .method<finalize_commit>("finalizeCommit")
        .method<cancel_migration>("cancelMigration")
        .method<state_summary>("stateSummary")
        .method<resolve_layout_paths>("resolveLayoutPaths")
        .method<to_bytes>("toBytes")
        .static_method<from_bytes>("fromBytes")};

}  // namespace
}  // namespace tavrin::store_services

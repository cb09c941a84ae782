// JavaScript class NativeShardMigrationManifest: converts and delegates to
// ShardMigrationManifest and its document (shard_migration_format.h).
#include <memory>
#include <string>

#include "boundary/registry_napi.h"
#include "store_services/shard_migration/shard_migration_format.h"
#include "store_services/shard_migration/shard_migration_manifest.h"

TAVRIN_DECLARE_CLASS(tavrin::store_services::ShardMigrationManifest,
                     "NativeShardMigrationManifest",
                     "NativeShardMigrationManifest");

namespace tavrin::store_services {
namespace {

using boundary::Expected;
using Manifest = ShardMigrationManifest;

// Flattens the variant into one object whose stateKind tells which other keys exist: idle has
// none, and committing has no scanned, total or lastProgressAtMs. JavaScript callers should
// therefore look at stateKind first.
Expected<napi_value> summary_to_js(napi_env env,
                                   const ShardMigrationState& state) {
  using boundary::js_bigint_u64;
  boundary::ObjectWriter w(env);
  if (const auto* g = std::get_if<ShardMigrationMigrating>(&state)) {
    // Counts and times go out as BigInt because a JavaScript number is exact for integers only up
    // to 2^53 - 1, while these fields use the full 64 bits.
    w.set("stateKind", boundary::js_string(env, "migrating"))
        .set("targetDepth",
             boundary::js_u32(env, shard_depth_number(g->target_depth)))
        .set("scanned", js_bigint_u64(env, g->scanned))
        .set("total", js_bigint_u64(env, g->total))
        .set("startedAtMs", js_bigint_u64(env, g->started_at_ms))
        .set("lastProgressAtMs", js_bigint_u64(env, g->last_progress_at_ms));
  } else if (const auto* c = std::get_if<ShardMigrationCommitting>(&state)) {
    // startedAtMs has the same key as in the migrating case but holds the time the commit began.
    w.set("stateKind", boundary::js_string(env, "committing"))
        .set("targetDepth",
             boundary::js_u32(env, shard_depth_number(c->target_depth)))
        .set("startedAtMs", js_bigint_u64(env, c->started_at_ms));
  } else {
    w.set("stateKind", boundary::js_string(env, "idle"));
  }
  return w.finish();
}

// The document's bytes as a Buffer.
Expected<napi_value> bytes_to_js(napi_env env, std::string bytes) {
  return boundary::js_buffer(env, std::move(bytes));
}

// Checks the depth through create, then puts a copy of the manifest on the heap; a refusal is
// passed on with its message unchanged.
Result<std::unique_ptr<Manifest>> construct(uint32_t depth) {
  auto m = Manifest::create(depth);
  if (!m) return m.error();
  return std::make_unique<Manifest>(*m);
}

// Restores a manifest in whatever state the document holds. Bytes saved while migrating give an
// instance that accepts recordProgress at once, without another startMigration.
Result<std::unique_ptr<Manifest>> from_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_shard_migration_manifest(bytes);
  if (!m) return m.error();
  return std::make_unique<Manifest>(*m);
}

// Built during static initialization. Where a method has a second template argument, that function
// converts the native result: the state goes through summary_to_js and the encoded document
// through bytes_to_js.
const boundary::ClassRegistration kManifest{
    boundary::ClassSpec::of<Manifest>()
        .constructor<construct>()
        .getter<&Manifest::version>("version")
        .getter<[](const Manifest& m) {
          // Gives the depth as the number the constructor accepts, so the value can be passed back
          // to make a new manifest.
          return shard_depth_number(m.current_depth());
        }>("currentDepth")
        .method<&Manifest::start_migration>("startMigration")
        .method<&Manifest::record_progress>("recordProgress")
        .method<&Manifest::begin_commit>("beginCommit")
        .method<&Manifest::finalize_commit>("finalizeCommit")
        .method<&Manifest::cancel_migration>("cancelMigration")
        .method<[](const Manifest& m) { return m.state(); }, summary_to_js>(
            "stateSummary")
        .method<[](const Manifest& m, std::string_view uuid) {
          return m.resolve_layout_paths(uuid);
        }>("resolveLayoutPaths")
        .method<encode_shard_migration_manifest, bytes_to_js>("toBytes")
        .static_method<from_bytes>("fromBytes")};

}  // namespace
}  // namespace tavrin::store_services

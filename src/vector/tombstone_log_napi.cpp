// JavaScript class NativeVectorTombstoneLog: converts and delegates to
// VectorTombstoneLog.
#include <memory>
#include <string_view>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "vector/tombstone_log.h"

// Exposes the log to JavaScript through a single registration table at the end of the file.
// Instances come from the static open, since the constructor is refused, and the bound methods
// then act on the log that instance holds. Epochs, entity ints and generations come in through
// U64, while records and open statistics go out through the two writers below.
TAVRIN_DECLARE_CLASS(tavrin::vector::VectorTombstoneLog,
                     "NativeVectorTombstoneLog", "NativeVectorTombstoneLog");

namespace tavrin::vector {
namespace {

using boundary::Expected;
using Log = VectorTombstoneLog;
using U64 = boundary::Arg<
    boundary::read_u64_lenient<"BigInt must be non-negative">>;

// Sits at namespace scope as a constexpr because the registration passes it as a template
// argument.
constexpr std::string_view kTombstoneLogRefusal =
    "Use NativeVectorTombstoneLog.open() to create an instance";

// The kind is a template argument, so each instantiation is a separate two-argument callable and
// JavaScript cannot supply a kind outside the enum.
template <TombstoneKind kKind>
Status append(Log& log, U64 entity, U64 generation) {
  // Both values have the same type, so swapping them would still compile and record the generation
  // as the entity.
  return log.append(kKind, *entity, *generation);
}

Expected<napi_value> tombstone_to_js(napi_env env, const Tombstone& t) {
  // The 64-bit fields go out as BigInt because a JavaScript number is exact only up to 2^53; kind
  // is 0 for a delete and 1 for a resurrection.
  return boundary::ObjectWriter(env)
      .set("epoch", boundary::js_bigint_u64(env, t.epoch))
      .set("kind", boundary::js_u32(env, t.kind))
      .set("entityInt", boundary::js_bigint_u64(env, t.entity_int))
      .set("generation", boundary::js_bigint_u64(env, t.generation))
      .finish();
}

// These counts are 32-bit, so plain numbers hold them exactly.
Expected<napi_value> open_stats_to_js(napi_env env,
                                      const TombstoneLogOpenStats& s) {
  return boundary::ObjectWriter(env)
      .set("activeRecords", boundary::js_u32(env, s.active_records))
      .set("archiveRecovered", boundary::js_u32(env, s.archive_recovered))
      .set("archivesUnreadable", boundary::js_u32(env, s.archives_unreadable))
      .set("tornTailBytes", boundary::js_u32(env, s.torn_tail_bytes))
      .set("recreatedWithArchives",
           boundary::js_bool(env, s.recreated_with_archives))
      .finish();
}

const boundary::ClassRegistration kTombstoneLogClass{
    boundary::ClassSpec::of<Log>()
        .constructor<boundary::refused_constructor<kTombstoneLogRefusal>>()
        .static_method<[](boundary::Path path) {
          // Opening a path this process already has open gives a second object over the same log,
          // so an append through one shows in the other.
          return Log::open(durable::posix_file_system(), *path);
        }>("open")
        .method<append<TombstoneKind::kDelete>>("appendDelete")
        .method<append<TombstoneKind::kResurrect>>("appendResurrect")
        .method<[](Log& log, U64 epoch) { return log.commit_through(*epoch); },
                boundary::js_u32_saturating>("commitThrough")
        .method<&Log::consumed_max_generation>("consumedMaxGeneration")
        .method<&Log::current_epoch>("currentEpoch")
        .method<&Log::deleted_count, boundary::js_u32_saturating>(
            "deletedCount")
        .method<&Log::deleted_ints>("deletedInts")
        .method<&Log::path>("filePath")
        .method<&Log::flushed_epoch>("flushedEpoch")
        .method<&Log::highest_generation>("highestGeneration")
        .method<&Log::open_stats, open_stats_to_js>("openStats")
        .method<&Log::retained_records, tombstone_to_js>("retainedRecords")
        .method<&Log::trim>("trimLog")};

}  // namespace
}  // namespace tavrin::vector

// JavaScript class NativeVectorTombstoneLog: converts and delegates to
// VectorTombstoneLog.
#include <memory>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "vector/tombstone_log.h"

TAVRIN_DECLARE_CLASS(tavrin::vector::VectorTombstoneLog,
                     "NativeVectorTombstoneLog", "NativeVectorTombstoneLog");

namespace tavrin::vector {
namespace {

using boundary::Call;
using boundary::Expected;
using Log = VectorTombstoneLog;

constexpr boundary::U64Lenient kNonNegative{"BigInt must be non-negative"};

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(
      env, "Use NativeVectorTombstoneLog.open() to create an instance");
}

napi_value open(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  auto log = call.value(Log::open(durable::posix_file_system(), path));
  if (!log) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(env, call.self(), "open",
                                                    std::move(*log)));
}

napi_value append(napi_env env, napi_callback_info info, TombstoneKind kind) {
  Call call(env, info, 2);
  Log* log = call.receiver<Log>();
  uint64_t entity = call.arg(0, kNonNegative);
  uint64_t generation = call.arg(1, kNonNegative);
  if (call.failed()) return call.throw_error();
  return call.finish_status(log->append(kind, entity, generation));
}

napi_value append_delete(napi_env env, napi_callback_info info) {
  return append(env, info, TombstoneKind::kDelete);
}

napi_value append_resurrect(napi_env env, napi_callback_info info) {
  return append(env, info, TombstoneKind::kResurrect);
}

napi_value commit_through(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Log* log = call.receiver<Log>();
  uint64_t epoch = call.arg(0, kNonNegative);
  if (call.failed()) return call.throw_error();
  return call.finish(log->commit_through(epoch), [](napi_env e, uint64_t n) {
    return boundary::js_u32(
        e, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  });
}

napi_value trim_log(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::trim_reports_to_js(env, log->trim()));
}

napi_value deleted_ints(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64_array(env, log->deleted_ints()));
}

napi_value deleted_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_u32(env, static_cast<uint32_t>(std::min<uint64_t>(
                                log->deleted_count(), UINT32_MAX))));
}

napi_value retained_records(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  const std::vector<Tombstone> records = log->retained_records();
  return call.finish(boundary::js_array(env, records.size(), [&](size_t i) {
    const Tombstone& t = records[i];
    return boundary::ObjectWriter(env)
        .set("epoch", boundary::js_bigint_u64(env, t.epoch))
        .set("kind", boundary::js_u32(env, t.kind))
        .set("entityInt", boundary::js_bigint_u64(env, t.entity_int))
        .set("generation", boundary::js_bigint_u64(env, t.generation))
        .finish();
  }));
}

template <uint64_t (Log::*Read)() const>
napi_value bigint_reader(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, (log->*Read)()));
}

napi_value open_stats(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  const TombstoneLogOpenStats s = log->open_stats();
  return call.finish(
      boundary::ObjectWriter(env)
          .set("activeRecords", boundary::js_u32(env, s.active_records))
          .set("archiveRecovered", boundary::js_u32(env, s.archive_recovered))
          .set("archivesUnreadable",
               boundary::js_u32(env, s.archives_unreadable))
          .set("tornTailBytes", boundary::js_u32(env, s.torn_tail_bytes))
          .set("recreatedWithArchives",
               boundary::js_bool(env, s.recreated_with_archives))
          .finish());
}

napi_value file_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Log* log = call.receiver<Log>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, log->path()));
}

const boundary::ClassRegistration kTombstoneLogClass{
    boundary::ClassSpec::of<Log>()
        .constructor<construct>()
        .static_method<open>("open")
        .method<append_delete>("appendDelete")
        .method<append_resurrect>("appendResurrect")
        .method<commit_through>("commitThrough")
        .method<bigint_reader<&Log::consumed_max_generation>>(
            "consumedMaxGeneration")
        .method<bigint_reader<&Log::current_epoch>>("currentEpoch")
        .method<deleted_count>("deletedCount")
        .method<deleted_ints>("deletedInts")
        .method<file_path>("filePath")
        .method<bigint_reader<&Log::flushed_epoch>>("flushedEpoch")
        .method<bigint_reader<&Log::highest_generation>>("highestGeneration")
        .method<open_stats>("openStats")
        .method<retained_records>("retainedRecords")
        .method<trim_log>("trimLog")};

}  // namespace
}  // namespace tavrin::vector

// JavaScript class NativeLsmEngine: options, the constructor and three
// opening factories, writes, snapshots and reads, accounting, flushes and
// log settings. Converts and delegates to LsmEngine; the members over tables
// and the workloads are in lsm_engine_tables_napi.cpp and
// lsm_engine_stress_napi.cpp.
#include "metadata_index/lsm/lsm_engine_napi.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "common/text.h"

namespace tavrin::metadata_index::lsm {

using boundary::Arg;
using boundary::BoundaryError;
using boundary::Expected;
using Handle = LsmEngineHandle;

// Encodes the list with to_bytes and hands that temporary to js_buffer, so the Buffer does not
// depend on the list staying alive. It sits outside the anonymous namespace because the ToJs
// specialisation in the header and scan_row in the tables binding both call it.
Expected<napi_value> posting_list_to_js(napi_env env, const PostingList& list) {
  return boundary::js_buffer(env, list.to_bytes());
}

namespace {

// Options of every path that creates an engine; a value that is not an
// object (undefined, null, a number) gives every default.
Expected<LsmEngineConfig> read_config(napi_env env, napi_value value) {
  // Starts from the defaults of LsmEngineOptions. A value that skips the branch below therefore
  // still passes through lsm_engine_config_from_options like any other set of options.
  LsmEngineOptions o;
  const napi_valuetype kind = boundary::kind_of(env, value);
  // Functions are admitted because they can carry properties in JavaScript. An array is also a
  // napi_object, so [] is read as an options object, while 5 or null skips the reader and keeps
  // the defaults.
  if (kind == napi_object || kind == napi_function) {
    boundary::OptionReader r(env, value, "NativeLsmEngineOptions");
    r.optional("idSpace", &o.id_space, boundary::read_string)
        .optional("emitBloom", &o.emit_bloom, boundary::read_bool)
        .optional("bloomBitsPerElement", &o.bloom_bits_per_element,
                  boundary::read_u32)
        .optional("admissionThresholdRatio", &o.admission_threshold_ratio,
                  boundary::read_f64);
    // The options move into finish and come back only on success, so o must not be read between
    // this line and the assignment that refills it.
    auto read = r.finish(std::move(o));
    if (!read) return std::move(read).error();
    o = std::move(*read);
  }
  // The reader above checks only the JavaScript types; this call can still refuse the values
  // themselves. Its Status becomes a BoundaryError because read_config runs as an argument
  // converter, before the body of the constructor or factory.
  auto config = lsm_engine_config_from_options(o);
  if (!config) return BoundaryError::from_status(config.error());
  return *config;
}
using Config = Arg<read_config>;

// Moves the caller's reference into the handle, so the JavaScript object owns one share of the
// engine. Work that copies the shared_ptr, as flush_async does, can outlive that object.
std::unique_ptr<Handle> handle_of(std::shared_ptr<LsmEngine> engine) {
  return std::make_unique<Handle>(Handle{std::move(engine)});
}

// ---- Construction

// The engine over `dir` as the factory `name` opens it, after the manifest
// text, when one is given, has been read.
Result<std::unique_ptr<Handle>> open_over_dir(
    const char* name, const std::string& dir,
    const std::optional<std::string>& manifest_text,
    std::optional<BigIntWord> generation, const LsmEngineConfig& config) {
  // Both optional inputs are converted before the directory is opened. A malformed manifest or
  // generation therefore returns without LsmEngine::open having run, and when both are bad the
  // manifest error is the one reported.
  std::optional<LsmManifest> manifest;
  if (manifest_text) {
    // Manifest errors carry the factory name alone, as in "openWithDir: ...". Errors from the open
    // itself also name the directory, as in "openWithDir(/data): ...", which tells the two apart.
    auto parsed = with_prefix(deserialize_manifest(*manifest_text),
                              std::string(name) + ": ");
    if (!parsed) return parsed.error();
    manifest = std::move(*parsed);
  }
  std::optional<uint64_t> at;
  // An absent generation stays nullopt and is not turned into 0, so the engine can tell "no
  // generation given" from generation 0.
  if (generation) {
    auto g = lsm_bigint_to_u64(*generation);
    if (!g) return g.error();
    at = *g;
  }
  // The manifest is passed as a pointer into the local optional, or nullptr when no text was
  // given. The local lives until this function returns, which covers the whole open call.
  auto engine =
      LsmEngine::open(config, dir, manifest ? &*manifest : nullptr, at);
  if (!engine)
    return engine.error().with_prefix(std::string(name) + "(" + dir + "): ");
  return handle_of(std::move(*engine));
}

Result<std::unique_ptr<Handle>> open_with_dir(
    boundary::Path dir, const std::optional<std::string>& manifest,
    Config config) {
  // Shares open_over_dir with the generation variant; nullopt is the only difference in what is
  // passed on, apart from the name used in error messages.
  return open_over_dir("openWithDir", *dir, manifest, std::nullopt, *config);
}

Result<std::unique_ptr<Handle>> open_with_dir_at_generation(
    boundary::Path dir, BigIntWord generation,
    const std::optional<std::string>& manifest, Config config) {
  // The generation is a required argument of this factory and becomes an engaged optional here, so
  // the conversion step in open_over_dir runs on each call.
  return open_over_dir("openWithDirAtGeneration", *dir, manifest, generation,
                       *config);
}

Result<std::unique_ptr<Handle>> open_with_manifest(const std::string& text,
                                                   Config config) {
  // No directory is involved on this path: the engine is made from the parsed manifest and the
  // config alone. The text is a required string, unlike the optional manifest of the two directory
  // factories.
  auto manifest =
      with_prefix(deserialize_manifest(text), "openWithManifest: ");
  if (!manifest) return manifest.error();
  return handle_of(LsmEngine::create_with_manifest(*config, *manifest));
}

// ---- Writes

template <bool kInsert>
Status write_u32(Handle& h, const boundary::WellFormedString& field,
                 const boundary::WellFormedString& value, uint32_t id,
                 std::optional<BigIntWord> generation) {
  // An omitted generation reaches the engine as tag 0, the same as passing 0n. The conversion
  // comes first, so a generation that does not fit leaves the engine untouched.
  uint64_t tag = 0;
  if (generation) {
    auto g = lsm_bigint_to_u64(*generation);
    if (!g) return g.error();
    tag = *g;
  }
  // One body serves both "insert" and "delete": kInsert is fixed at compile time by the
  // registration, so the two names cannot drift apart in how they treat the generation.
  return kInsert ? h.engine->insert_one(*field, *value, id, tag)
                 : h.engine->delete_one(*field, *value, id, tag);
}

template <bool kInsert>
Status write_big(Handle& h, const boundary::WellFormedString& field,
                 const boundary::WellFormedString& value, BigIntWord id,
                 std::optional<BigIntWord> generation) {
  // Unlike write_u32, the id and the optional generation go to the engine unconverted, so range
  // checks and the meaning of an omitted generation are decided by insert_big and delete_big.
  return kInsert ? h.engine->insert_big(*field, *value, id, generation)
                 : h.engine->delete_big(*field, *value, id, generation);
}

// ---- Snapshots and reads

using Tables = std::span<const std::span<const uint8_t>>;

Result<std::unique_ptr<LsmSnapshotHandle>> take_snapshot(Handle& h,
                                                         Tables tables) {
  // Table readers are obtained before the engine is asked for a snapshot, so a table that cannot
  // be opened fails the call with no snapshot taken. Going through the reader cache lets a table
  // opened earlier be used again.
  auto readers = with_prefix(h.engine->reader_cache().get_or_open(tables),
                             "takeSnapshot.openSstable: ");
  if (!readers) return readers.error();
  // The readers move into the snapshot call, and the handle keeps the resulting shared_ptr. The
  // JavaScript snapshot object thus holds its own reference, separate from the engine handle.
  return std::make_unique<LsmSnapshotHandle>(
      LsmSnapshotHandle{h.engine->snapshot(std::move(*readers))});
}

// ---- Flushes

Expected<napi_value> flush_result(napi_env env, FlushOutput out) {
  boundary::ObjectWriter w(env);
  // The two counters are copied before the table bytes are moved out of the same struct. Only
  // out.table is given away, so the manifest entry can still be read afterwards.
  const uint64_t entries = out.entry_count;
  const uint64_t epoch = out.max_epoch;
  w.set("sstable", boundary::js_buffer(env, std::move(out.table)))
      .set("manifestEntryJson",
           boundary::js_string(
               env, lsm_sstable_manifest_entry_to_json(out.manifest_entry)))
      .set("entryCount", boundary::js_bigint_u64(env, entries))
      .set("lastDurableEpoch", boundary::js_bigint_u64(env, epoch));
  return w.finish();
}

Expected<napi_value> drain_result(napi_env env, FlushOutput out) {
  // Runs when the drain has finished and reports the path instead of the table bytes, which were
  // written to the file. The byteSize and sha256 values are the facts that
  // registerSstablePathDeferred takes for the same path, so a caller can pass them straight on.
  // Counts and sizes are BigInt; the two durations are plain numbers.
  boundary::ObjectWriter w(env);
  w.set("path", boundary::js_string(env, out.path))
      .set("manifestEntryJson",
           boundary::js_string(
               env, lsm_sstable_manifest_entry_to_json(out.manifest_entry)))
      .set("entryCount", boundary::js_bigint_u64(env, out.entry_count))
      .set("lastDurableEpoch", boundary::js_bigint_u64(env, out.max_epoch))
      .set("byteSize",
           boundary::js_bigint_u64(env, out.manifest_entry.byte_size))
      .set("sha256", boundary::js_string(env, out.manifest_entry.sha256))
      .set("serializeMs", boundary::js_number_from_u64(env, out.serialize_ms))
      .set("writeMs", boundary::js_number_from_u64(env, out.write_ms));
  return w.finish();
}

// Written by hand: rows frozen for a drain that was never queued go back.
napi_value flush_async(napi_env env, napi_callback_info info) {
  boundary::Call call(env, info, 1);
  auto* handle = call.receiver<Handle>();
  // Argument errors are collected in call and tested once below. The path is not used before that
  // test.
  std::string path = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  // A table from JavaScript never replaces one of the engine's own logs.
  Status allowed = handle->engine->check_table_destination(path, "flushAsync");
  if (!allowed.is_ok()) return call.finish_status(allowed);
  // Rows are frozen here, on the calling thread, before any work is queued. The set handed to the
  // worker is therefore fixed at the time of the call, and later writes are not part of it. The
  // path given here is also the key by which release_frozen later finds these rows.
  auto frozen = call.value(handle->engine->freeze_for_flush(path));
  if (!frozen) return call.throw_error();
  // With nothing to flush the call returns null directly instead of a promise, and no task is
  // queued.
  if (!*frozen) return call.finish(boundary::js_null(env));
  // The closure copies the engine's shared_ptr, not the handle. The JavaScript object may be
  // garbage collected while the drain runs, and this copy keeps the engine alive until the task is
  // destroyed.
  auto work = [engine = handle->engine,
               taken = *frozen]() -> Expected<FlushOutput> {
    auto out = engine->drain_frozen_to_path(taken);
    if (!out) return BoundaryError::from_status(out.error());
    return std::move(*out);
  };
  using Task = boundary::detail::AsyncTask<decltype(work),
                                           decltype(&drain_result)>;
  auto promise = boundary::detail::queue_task(
      env, std::make_unique<Task>(std::move(work), &drain_result));
  // If the task could not be queued, drain_frozen_to_path will never run for these rows, so the
  // freeze is undone here. Without this they would stay marked for a drain that nobody performs.
  // An error inside the worker takes the other path: it is returned as the task's result.
  if (!promise) handle->engine->abandon_drain(*frozen);
  return call.finish(std::move(promise));
}

Status set_log_durability(Handle& h, const std::string& text) {
  // The text is parsed before the engine is touched, so an unknown mode leaves the current setting
  // as it was. The engine can still refuse a valid mode, and that error gets the method name as
  // its prefix.
  auto mode = durable::parse_log_durability(text);
  if (!mode)
    return Status::invalid_argument(
        "setLogDurability: unknown mode " + debug_quote(text) +
        " — the two-mode law knows 'deferred' and 'at-ack' only");
  Status st = h.engine->set_log_durability(*mode);
  return st.is_ok() ? st : st.with_prefix("setLogDurability: ");
}

Status set_bulk_load(Handle& h, bool on) {
  // Bulk load is the engine's deferred sync switched on or off; no other state is changed here.
  Status st = h.engine->set_deferred_sync(on);
  return st.is_ok() ? st : st.with_prefix("setBulkLoad: ");
}

using boundary::js_u32_saturating;

// Built during static initialisation, which is how the class becomes known to the registry. Where
// a method has a second template argument, such as flush_result or js_u32_saturating, that
// function converts the result; the others use the default conversion for their return type.
const boundary::ClassRegistration kEngineClass{
    boundary::ClassSpec::of<Handle>()
        .constructor<[](Config c) {
          // Creates an engine from the options alone, with neither directory nor manifest; the
          // three static factories cover those cases.
          return handle_of(LsmEngine::create(*c));
        }>()
        .static_method<open_with_dir>("openWithDir")
        .static_method<open_with_dir_at_generation>("openWithDirAtGeneration")
        .static_method<open_with_manifest>("openWithManifest")
        .method<write_u32<true>>("insert")
        .method<write_u32<false>>("delete")
        .method<write_big<true>>("insertBig")
        .method<write_big<false>>("deleteBig")
        .method<[](Handle& h) {
          return id_space_lower_name(h.engine->id_space());
        }>("idSpace")
        .method<[](Handle& h) { return h.engine->next_epoch(); }>(
            "currentEpoch")
        .method<[](Handle& h) { return h.engine->persistent(); }>(
            "isPersistent")
        .method<take_snapshot>("takeSnapshot")
        .method<[](Handle& h, const boundary::WellFormedString& field,
                   const boundary::WellFormedString& value, Tables tables) {
          return h.engine->read_posting_list_buffers(*field, *value, tables);
        }>("readPostingList")
        // Accounting.
        .method<[](Handle& h) { return h.engine->memtable_bytes(); }>(
            "memtableBytes")
        .method<[](Handle& h) { return h.engine->memtable_held_bytes(); }>(
            "memtableHeldBytes")
        .method<[](Handle& h) { return h.engine->reserved_bytes(); }>(
            "reservedBytes")
        .method<[](Handle& h) { return h.engine->allowed_bytes(); }>(
            "allowedBytes")
        .method<[](Handle& h, EngineU64 bytes) {
          h.engine->set_allowed_bytes(*bytes);
        }>("setAllowedBytes")
        .method<[](Handle& h) { return h.engine->live_sstable_count(); },
                js_u32_saturating>("liveSstableCount")
        .method<[](Handle& h) { return h.engine->native_memory_bytes(); }>(
            "nativeMemoryBytes")
        .method<[](Handle& h) { return h.engine->memtable().entry_count(); }>(
            "memtableEntryCount")
        .method<[](Handle& h) { return h.engine->frozen_bytes(); }>(
            "frozenMemtableBytes")
        .method<[](Handle& h) { return h.engine->frozen_count(); },
                js_u32_saturating>("frozenMemtableCount")
        .method<[](Handle& h) {
          return h.engine->is_over_admission_threshold();
        }>("isOverAdmissionThreshold")
        // Flushes and log settings.
        .method<[](Handle& h) { return h.engine->flush(); }, flush_result>(
            "flush")
        .method<flush_async>("flushAsync")
        .method<[](Handle& h, EngineU64 epoch) {
          // The prefix is added to a failure only; on success the count passes through and is
          // converted with saturation, so a count above 4294967295 is reported as 4294967295 and
          // does not wrap.
          return with_prefix(h.engine->commit_flush_through(*epoch),
                             "commitFlushThrough: ");
        },
                js_u32_saturating>("commitFlushThrough")
        .method<[](Handle& h) {
          return with_prefix(h.engine->sync_dirty_logs(), "syncDirtyLogs: ");
        },
                js_u32_saturating>("syncDirtyLogs")
        .method<[](Handle& h) { return h.engine->trim_logs(); }>("trimLogs")
        .method<set_log_durability>("setLogDurability")
        .method<set_bulk_load>("setBulkLoad")};

}  // namespace
}  // namespace tavrin::metadata_index::lsm

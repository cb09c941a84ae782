// JavaScript class CanonicalReader: converts and delegates to the canonical
// reader. The asynchronous forms copy the root and their arguments into the
// work, so that the instance may be collected while it runs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "canonical/canonical_reader.h"
#include "canonical/canonical_values_napi.h"

TAVRIN_DECLARE_CLASS(tavrin::canonical::CanonicalReader, "CanonicalReader",
                     "CanonicalReaderNapi");

namespace tavrin::canonical {
namespace {

using boundary::Call;
using boundary::Expected;

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(
      env,
      "CanonicalReaderError: INVALID_ARGUMENT: use CanonicalReader.open(root) "
      "to create an instance");
}

napi_value open(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string root = call.arg(0, boundary::read_path);
  if (call.failed()) return call.throw_error();
  auto reader = CanonicalReader::open(durable::posix_file_system(), root);
  if (!reader) {
    call.fail(to_boundary_error(reader.error()));
    return call.throw_error();
  }
  return call.finish(boundary::wrap_in_new_instance(env, call.self(), "open",
                                                    std::move(reader).value()));
}

napi_value info(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  if (call.failed()) return call.throw_error();
  boundary::ObjectWriter w(env);
  w.set("root", boundary::js_string(env, reader->root()));
  if (reader->committed_generation())
    w.set("committedGeneration",
          boundary::js_f64(env, *reader->committed_generation()));
  w.set("nounShardCount", boundary::js_u32(env, reader->noun_shard_count()))
      .set("verbShardCount", boundary::js_u32(env, reader->verb_shard_count()));
  return call.finish(w.finish());
}

// The reader holds nothing between calls: close releases nothing.
napi_value close(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  call.receiver<CanonicalReader>();
  return call.finish_undefined();
}

napi_value counts(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  if (call.failed()) return call.throw_error();
  auto counts =
      to_expected(read_canonical_counts(reader->fs(), reader->root()));
  if (!counts) return call.finish(std::move(counts).error());
  return call.finish(counts_to_js(env, *counts));
}

// A page request as the three arguments give it.
struct PageArgs {
  std::optional<std::string> cursor;
  uint32_t limit = 0;
  CanonicalPageOptions options;
};

PageArgs read_page_args(Call& call) {
  PageArgs a;
  a.cursor = call.optional_arg(0, boundary::read_string);
  a.limit = call.arg(1, boundary::read_u32);
  a.options = call.arg(2, read_page_options);
  return a;
}

template <EntityKind kKind>
napi_value page(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  PageArgs a = read_page_args(call);
  if (call.failed()) return call.throw_error();
  auto page = to_expected(read_canonical_page(
      reader->fs(), reader->root(), kKind, a.cursor, a.limit, a.options));
  if (!page) return call.finish(std::move(page).error());
  return call.finish(page_to_js(env, kKind, std::move(page).value()));
}

template <EntityKind kKind>
napi_value page_async(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  PageArgs a = read_page_args(call);
  if (call.failed()) return call.throw_error();
  return boundary::queue_async(
      call,
      [fs = &reader->fs(), root = reader->root(),
       a = std::move(a)]() -> Expected<CanonicalPage> {
        return to_expected(read_canonical_page(*fs, root, kKind, a.cursor,
                                               a.limit, a.options));
      },
      [](napi_env env, CanonicalPage page) {
        return page_to_js(env, kKind, std::move(page));
      });
}

// kind and ids, the kind checked here (also for the asynchronous form).
struct BatchArgs {
  EntityKind kind = EntityKind::kNoun;
  std::vector<std::string> ids;
};

BatchArgs read_batch_args(Call& call) {
  BatchArgs a;
  std::string kind = call.arg(0, boundary::read_string);
  a.ids = call.arg(1, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  if (!call.failed()) a.kind = call.take(to_expected(parse_record_kind(kind)));
  return a;
}

napi_value metadata_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  BatchArgs a = read_batch_args(call);
  if (call.failed()) return call.throw_error();
  auto rows = to_expected(
      read_metadata_batch(reader->fs(), reader->root(), a.kind, a.ids));
  if (!rows) return call.finish(std::move(rows).error());
  return call.finish(metadata_rows_to_js(env, *rows));
}

napi_value metadata_batch_async(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  const CanonicalReader* reader = call.receiver<CanonicalReader>();
  BatchArgs a = read_batch_args(call);
  if (call.failed()) return call.throw_error();
  return boundary::queue_async(
      call,
      [fs = &reader->fs(), root = reader->root(),
       a = std::move(a)]() -> Expected<std::vector<MetadataBatchRow>> {
        return to_expected(read_metadata_batch(*fs, root, a.kind, a.ids));
      },
      [](napi_env env, std::vector<MetadataBatchRow> rows) {
        return metadata_rows_to_js(env, rows);
      });
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<CanonicalReader>()
        .constructor<construct>()
        .method<close>("close")
        .method<counts>("counts")
        .method<info>("info")
        .method<metadata_batch>("metadataBatch")
        .method<metadata_batch_async>("metadataBatchAsync")
        .method<page<EntityKind::kNoun>>("nounPage")
        .method<page_async<EntityKind::kNoun>>("nounPageAsync")
        .static_method<open>("open")
        .method<page<EntityKind::kVerb>>("verbPage")
        .method<page_async<EntityKind::kVerb>>("verbPageAsync")};

}  // namespace
}  // namespace tavrin::canonical

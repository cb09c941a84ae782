// JavaScript class CanonicalReader: converts and delegates to the canonical
// reader. The asynchronous forms copy the root and their arguments into the
// work, so that the instance may be collected while it runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/registry_napi.h"
#include "canonical/canonical_reader.h"
#include "canonical/canonical_values_napi.h"

TAVRIN_DECLARE_CLASS(tavrin::canonical::CanonicalReader, "CanonicalReader",
                     "CanonicalReaderNapi");

namespace tavrin::canonical {
namespace {

using boundary::Arg;
using boundary::async_work;
using boundary::Expected;

constexpr std::string_view kConstructorRefusal =
    "CanonicalReaderError: INVALID_ARGUMENT: use CanonicalReader.open(root) "
    "to create an instance";

using Options = Arg<read_page_options>;
using Kind = Arg<read_record_kind>;
// Ids become directory names: a lone surrogate is refused, not replaced.
using Ids = std::vector<boundary::WellFormedString>;

// The converted root is moved on to the reader. When opening fails, reader_expected turns the core
// error into a boundary error and no instance reaches JavaScript.
Expected<std::unique_ptr<CanonicalReader>> open(boundary::Path root) {
  return reader_expected(
      CanonicalReader::open(durable::posix_file_system(), std::move(*root)));
}

Expected<napi_value> info_to_js(napi_env env, const CanonicalReader& reader) {
  boundary::ObjectWriter w(env);
  w.set("root", boundary::js_string(env, reader.root()));
  // With no committed generation the property is left out altogether, so a caller tests for its
  // presence and not for zero.
  if (reader.committed_generation())
    w.set("committedGeneration",
          boundary::js_f64(env, *reader.committed_generation()));
  w.set("nounShardCount", boundary::js_u32(env, reader.noun_shard_count()))
      .set("verbShardCount", boundary::js_u32(env, reader.verb_shard_count()));
  return w.finish();
}

// The kind is a template argument, so one body serves nounPage and verbPage. The walk finishes
// inside the call, which is why the root and file system can be used by reference.
template <EntityKind kKind>
Expected<CanonicalPage> page(const CanonicalReader& r,
                             std::optional<std::string> cursor, uint32_t limit,
                             Options options) {
  return reader_expected(
      read_canonical_page(r.fs(), r.root(), kKind, cursor, limit, *options));
}

template <EntityKind kKind>
auto page_async(const CanonicalReader& r, std::optional<std::string> cursor,
                uint32_t limit, Options options) {
  // Only the file system is held by pointer, so it must outlive the work; root, cursor, limit and
  // options belong to the closure. Capturing `r` itself would leave the work with a dangling
  // reference once the instance is collected.
  return async_work([fs = &r.fs(), root = r.root(), cursor = std::move(cursor),
                     limit, options = *options]() -> Expected<CanonicalPage> {
    return reader_expected(
        read_canonical_page(*fs, root, kKind, cursor, limit, options));
  });
}

// Unwraps the checked ids by moving each string out. Order and repeats are kept, because the batch
// returns its rows in request order.
std::vector<std::string> texts_of(Ids ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(std::move(*id));
  return out;
}

Expected<std::vector<MetadataBatchRow>> metadata_batch(const CanonicalReader& r,
                                                       Kind kind, Ids ids) {
  return reader_expected(
      read_metadata_batch(r.fs(), r.root(), *kind, texts_of(std::move(ids))));
}

auto metadata_batch_async(const CanonicalReader& r, Kind kind, Ids ids) {
  // The captures are evaluated while the closure is built, so the ids are unwrapped before the
  // work starts and the closure owns plain strings.
  return async_work([fs = &r.fs(), root = r.root(), kind = *kind,
                     ids = texts_of(std::move(
                         ids))]() -> Expected<std::vector<MetadataBatchRow>> {
    return reader_expected(read_metadata_batch(*fs, root, kind, ids));
  });
}

constexpr auto kNoun = EntityKind::kNoun;
constexpr auto kVerb = EntityKind::kVerb;

// Each method with a result is registered as a callable followed by the converter for what it
// returns. A synchronous method and its Async twin name the same converter, so both give
// JavaScript the same form.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<CanonicalReader>()
        .constructor<boundary::refused_constructor<kConstructorRefusal>>()
        // The reader holds nothing between calls: close releases nothing.
        .method<[](const CanonicalReader&) {}>("close")
        .method<[](const CanonicalReader& r) {
          // The ledger is read from disk on each call, so a later call sees a ledger changed in
          // between.
          return reader_expected(read_canonical_counts(r.fs(), r.root()));
        },
                counts_to_js>("counts")
        .method<[](const CanonicalReader& r) -> const CanonicalReader& {
          // Returned by reference, so the reader is not copied; info_to_js then picks out the
          // properties.
          return r;
        },
                info_to_js>("info")
        .method<metadata_batch, metadata_rows_to_js>("metadataBatch")
        .method<metadata_batch_async, metadata_rows_to_js>("metadataBatchAsync")
        .method<page<kNoun>, page_of_kind_to_js<kNoun>>("nounPage")
        .method<page_async<kNoun>, page_of_kind_to_js<kNoun>>("nounPageAsync")
        .static_method<open>("open")
        .method<page<kVerb>, page_of_kind_to_js<kVerb>>("verbPage")
        .method<page_async<kVerb>, page_of_kind_to_js<kVerb>>("verbPageAsync")};

}  // namespace
}  // namespace tavrin::canonical

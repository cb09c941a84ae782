// JavaScript class NativeGenerationLogFactSource: converts and delegates to
// GenerationLogFactSource.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "durable/generation_log_fact_source.h"

TAVRIN_DECLARE_CLASS(tavrin::durable::GenerationLogFactSource,
                     "NativeGenerationLogFactSource",
                     "NativeGenerationLogFactSource");

namespace tavrin::durable {
namespace {

using boundary::Arg;
using boundary::Expected;
using Source = GenerationLogFactSource;

Expected<std::vector<std::string>> read_paths(napi_env env, napi_value v) {
  return boundary::read_array(env, v, boundary::read_path);
}

// Opening reads no segment, so a path that does not exist is reported by nextBatch, not by open.
std::unique_ptr<Source> open_segments(Arg<read_paths> paths) {
  return Source::open(posix_file_system(), std::move(*paths));
}

// The result only views v.words, so v must stay alive and unchanged for as long as the BigIntWords
// is used.
BigIntWords words_of(const boundary::BigIntValue& v) {
  return {v.negative, std::span<const uint64_t>(v.words)};
}

// The caller owns both BigInts for the whole call, so the views stay valid until the core has
// turned them into plain integers. No range is checked here; the core refuses negative and
// oversized values.
Status facts_from(Source& source, const boundary::BigIntValue& from,
                  const std::optional<boundary::BigIntValue>& until) {
  std::optional<BigIntWords> until_words;
  if (until) until_words = words_of(*until);
  return source.facts_from(words_of(from), until_words);
}

// Both integers go out as BigInt because a JavaScript number is exact only up to 2^53. A row
// without a vector gets no "vector" property at all, and the index passed for it is not used.
Expected<napi_value> row_to_js(napi_env env, const FactRow& row,
                               boundary::NumberArrays& vectors, size_t vector) {
  boundary::ObjectWriter w(env);
  w.set("generation", boundary::js_bigint_u64(env, row.generation))
      .set("op", boundary::js_string(env, fact_op_name(row.op)))
      .set("id", boundary::js_string(env, row.id))
      .set("denseInt", boundary::js_bigint_u64(env, row.dense_int));
  if (row.vector) w.set("vector", vectors.make(vector));
  return w.finish();
}

Expected<napi_value> rows_to_js(napi_env env,
                                const std::vector<FactRow>& rows) {
  // Every vector of the batch goes to JavaScript in one bulk copy.
  boundary::NumberArrays vectors(env);
  // Entries of rows without a vector stay 0 and are never read. The loop adds the vectors of the
  // whole batch before the first row object is built.
  std::vector<size_t> vector_index(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].vector) vector_index[i] = vectors.add(*rows[i].vector);
  return boundary::js_array(env, rows.size(), [&](size_t i) {
    return row_to_js(env, rows[i], vectors, vector_index[i]);
  });
}

// nextBatch binds the core method directly and sends its rows through rows_to_js, while factsFrom
// needs the wrapper above to turn BigInts into word views.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Source>()
        .constructor<
            boundary::refused_constructor<kFactSourceConstructorRefusal>>()
        .method<facts_from>("factsFrom")
        .method<&Source::next_batch, rows_to_js>("nextBatch")
        .static_method<open_segments>("open")};

}  // namespace
}  // namespace tavrin::durable

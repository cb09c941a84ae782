// JavaScript class NativeGenerationLogFactSource: converts and delegates to
// GenerationLogFactSource.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "durable/generation_log_fact_source.h"

TAVRIN_DECLARE_CLASS(tavrin::durable::GenerationLogFactSource,
                     "NativeGenerationLogFactSource",
                     "NativeGenerationLogFactSource");

namespace tavrin::durable {
namespace {

using boundary::Call;
using boundary::Expected;
using Source = GenerationLogFactSource;

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(env,
                                       kFactSourceConstructorRefusal.data());
}

napi_value open(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto paths = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_path);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      env, call.self(), "open",
      Source::open(posix_file_system(), std::move(paths))));
}

BigIntWords words_of(const boundary::BigIntValue& v) {
  return {v.negative, std::span<const uint64_t>(v.words)};
}

napi_value facts_from(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Source* source = call.receiver<Source>();
  boundary::BigIntValue from = call.arg(0, boundary::read_bigint);
  std::optional<boundary::BigIntValue> until;
  napi_valuetype kind = boundary::kind_of(env, call.arg_value(1));
  if (kind != napi_undefined && kind != napi_null)
    until = call.arg(1, boundary::read_bigint);
  if (call.failed()) return call.throw_error();
  std::optional<BigIntWords> until_words;
  if (until) until_words = words_of(*until);
  return call.finish_status(source->facts_from(words_of(from), until_words));
}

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

napi_value next_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Source* source = call.receiver<Source>();
  uint32_t limit = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  auto rows = source->next_batch(limit);
  if (!rows) {
    call.fail(rows.error());
    return call.throw_error();
  }
  // Every vector of the batch goes to JavaScript in one bulk copy.
  boundary::NumberArrays vectors(env);
  std::vector<size_t> vector_index(rows->size());
  for (size_t i = 0; i < rows->size(); ++i)
    if ((*rows)[i].vector) vector_index[i] = vectors.add(*(*rows)[i].vector);
  return call.finish(boundary::js_array(env, rows->size(), [&](size_t i) {
    return row_to_js(env, (*rows)[i], vectors, vector_index[i]);
  }));
}

const boundary::ClassRegistration kClass{boundary::ClassSpec::of<Source>()
                                             .constructor<construct>()
                                             .method<facts_from>("factsFrom")
                                             .method<next_batch>("nextBatch")
                                             .static_method<open>("open")};

}  // namespace
}  // namespace tavrin::durable

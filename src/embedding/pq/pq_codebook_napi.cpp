// JavaScript class NativePqCodebook: converts and delegates to PqCodebook.
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/bulk_arrays_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/pq/pq_codebook.h"
#include "embedding/pq/pq_codebook_format.h"

// Exposes PqCodebook to JavaScript as a class whose instances come from two static factories,
// train and deserialize, since its constructor only refuses. Each binding unwraps the converted
// arguments and forwards them; the checks on sizes and code bytes stay in PqCodebook and the
// format functions. Factory results pass through owned, which moves the codebook to the heap, and
// later calls work on that instance through a const reference.
TAVRIN_DECLARE_CLASS(tavrin::embedding::PqCodebook, "NativePqCodebook",
                     "NativePQCodebook");

namespace tavrin::embedding {
namespace {

using boundary::Arg;
using boundary::Expected;
using Numbers = Arg<boundary::read_f64_bulk>;
using Bytes = std::span<const uint8_t>;

constexpr std::string_view kRefusal =
    "Use NativePQCodebook.train() or NativePQCodebook.deserialize() to create "
    "a codebook";

// A codebook made by a factory, as the instance the binder creates.
Result<std::unique_ptr<PqCodebook>> owned(Result<PqCodebook> made) {
  // The error has to leave first, because *made holds a codebook only on success. The move below
  // hands over the centroid array without copying it.
  if (!made) return std::move(made).error();
  return std::make_unique<PqCodebook>(std::move(*made));
}

// Builds a new object from the four numbers on each call, so changing it in JavaScript doesn't
// touch the codebook.
Expected<napi_value> params_to_js(napi_env env, const PqParams& p) {
  boundary::ObjectWriter out(env);
  out.set("m", boundary::js_u32(env, p.m))
      .set("ksub", boundary::js_u32(env, p.ksub))
      .set("dsub", boundary::js_u32(env, p.dsub))
      .set("dim", boundary::js_u32(env, p.dim));
  return out.finish();
}

// The methods with byte results (encode, encodeBatch and serialize) name kResultBuffer as their
// result conversion, while those returning doubles use the binder's default. Lambdas taking
// Numbers pass on ->values because PqCodebook expects plain spans; decode takes a byte span
// already and is bound directly.
const boundary::ClassRegistration kPqCodebookClass{
    boundary::ClassSpec::of<PqCodebook>()
        .constructor<boundary::refused_constructor<kRefusal>>()
        .static_method<[](Numbers vectors, uint32_t dim, uint32_t m,
                          uint32_t ksub, uint32_t iterations) {
          return owned(
              PqCodebook::train(vectors->values, dim, m, ksub, iterations));
        }>("train")
        .static_method<[](Bytes bytes) {
          return owned(deserialize_pq_codebook(bytes));
        }>("deserialize")
        .method<[](const PqCodebook& cb, Numbers vector) {
          return cb.encode(vector->values);
        }, boundary::kResultBuffer>("encode")
        .method<[](const PqCodebook& cb, Numbers vectors, uint32_t dim) {
          return cb.encode_batch(vectors->values, dim);
        }, boundary::kResultBuffer>("encodeBatch")
        .method<&PqCodebook::decode>("decode")
        .getter<&PqCodebook::params, params_to_js>("params")
        .method<[](const PqCodebook& cb, Numbers query) {
          return cb.adc_table(query->values);
        }>("computeAdcTable")
        .method<[](const PqCodebook& cb, Numbers table, Bytes code) {
          return cb.distance_adc(table->values, code);
        }>("distanceAdc")
        .method<[](const PqCodebook& cb, Numbers table, Bytes codes,
                   uint32_t n) {
          return cb.distance_adc_batch(table->values, codes, n);
        }>("distanceAdcBatch")
        .method<[](const PqCodebook& cb) { return serialize_pq_codebook(cb); },
                boundary::kResultBuffer>("serialize")};

}  // namespace
}  // namespace tavrin::embedding

// JavaScript forms of the canonical reader's values: page options in, pages,
// rows, counts and metadata rows out, and its error as a JavaScript Error.
#pragma once

#include <node_api.h>

#include <vector>

#include "boundary/convert_napi.h"
#include "canonical/canonical_error.h"
#include "canonical/count_ledger.h"
#include "canonical/metadata_batch.h"
#include "canonical/page_walk.h"

namespace tavrin::canonical {

// The error as JavaScript sees it: its text, code GenericFailure.
boundary::BoundaryError to_boundary_error(const CanonicalReaderError& error);

// A core result with its error made a boundary error.
template <class T>
boundary::Expected<T> reader_expected(ReaderResult<T> r) {
  if (!r) return to_boundary_error(r.error());
  return std::move(r).value();
}

// The five required booleans of CanonicalPageOptionsJs.
boundary::Expected<CanonicalPageOptions> read_page_options(napi_env env,
                                                           napi_value value);

boundary::Expected<napi_value> page_to_js(napi_env env, EntityKind kind,
                                          CanonicalPage page);
template <EntityKind kKind>
boundary::Expected<napi_value> page_of_kind_to_js(napi_env env,
                                                  CanonicalPage page) {
  return page_to_js(env, kKind, std::move(page));
}

// "noun" or "verb", refused with INVALID_ARGUMENT otherwise (GenericFailure).
boundary::Expected<EntityKind> read_record_kind(napi_env env, napi_value value);
boundary::Expected<napi_value> counts_to_js(napi_env env,
                                            const CanonicalCounts& counts);
boundary::Expected<napi_value> metadata_rows_to_js(
    napi_env env, const std::vector<MetadataBatchRow>& rows);

}  // namespace tavrin::canonical

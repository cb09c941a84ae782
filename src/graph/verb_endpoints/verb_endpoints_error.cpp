/*
 * Turns each kind of shadow-page error into the store's own error, adding a prefix where the
 * detail text alone would not say which part failed.
 */
#include "graph/verb_endpoints/verb_endpoints_error.h"

namespace tavrin::graph {

VerbEndpointsError from_shadow_page_error(const ShadowPageError& error) {
  using K = ShadowPageError::Kind;
  switch (error.kind()) {
    case K::kIo:
      return VerbEndpointsError::io(error.io_status());
    case K::kHeadPointer:
      return VerbEndpointsError::invalid_file("head pointer: " +
                                              error.detail());
    case K::kDeltaLog:
      return VerbEndpointsError::invalid_file("delta log: " + error.detail());
    case K::kBaseStore:
      // The base's own error keeps its kind and arguments; only without one is the detail text
      // wrapped as an invalid file.
      if (const VerbEndpointsError* base = error.base_error()) return *base;
      return VerbEndpointsError::invalid_file(error.detail());
    case K::kInvariant:
      return VerbEndpointsError::invalid_file(error.detail());
  }
  return VerbEndpointsError::invalid_file(error.detail());
}

}  // namespace tavrin::graph

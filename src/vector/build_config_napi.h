// DiskAnnConfig from JavaScript. Keys are read in a fixed order (vamana and
// its six keys, pq and its four, adjacency with kind and mmapPath, mode);
// the first failure ends the read. Every key of a nested object is required
// ("Missing field `alpha`", InvalidArg); a mistyped value keeps its
// conversion's code and message, extended by " on <Type>.<key>", and a
// failure inside a nested object once more by " on DiskAnnConfig.<key>".
// No value is range-checked here (resolve_build_options and the build do).
#pragma once

#include <node_api.h>

#include <optional>

#include "boundary/binder_napi.h"
#include "vector/build_config.h"

namespace tavrin::vector {

boundary::Expected<DiskAnnConfig> read_disk_ann_config(napi_env env,
                                                       napi_value value);

}  // namespace tavrin::vector

// DiskAnnConfig as an argument of bound callables.
template <>
struct tavrin::boundary::FromJs<tavrin::vector::DiskAnnConfig>
    : FromJsBy<tavrin::vector::read_disk_ann_config> {};

namespace tavrin::vector {

// The optional configuration argument of the build methods: undefined or
// null → absent; anything else as read_disk_ann_config reads it.
inline boundary::Expected<std::optional<DiskAnnConfig>>
read_optional_disk_ann_config(napi_env env, napi_value value) {
  return boundary::FromJs<std::optional<DiskAnnConfig>>::read(env, value);
}

}  // namespace tavrin::vector

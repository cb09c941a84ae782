// The JavaScript class NativeGraphAdjacencyIndex, and what its binding files
// share. The class is registered with its construction and figures in
// graph_adjacency_napi.cpp; each other *_napi.cpp of this folder adds the
// members of one area.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "boundary/binder_napi.h"
#include "graph/adjacency/graph_adjacency_index.h"

TAVRIN_DECLARE_CLASS(tavrin::graph::GraphAdjacencyIndex,
                     "NativeGraphAdjacencyIndex", "NativeGraphAdjacencyIndex");

namespace tavrin::graph {

// Reads an entity int, verb int or generation BigInt under the graph rule
// (graph_u64): refuses a negative value ("graph_adjacency: <name> cannot be
// negative") and one of 2^64 or more ("graph_adjacency: <name> exceeds u64
// range"), GenericFailure.
template <boundary::FixedText kName>
boundary::Expected<uint64_t> read_graph_int(napi_env env, napi_value value) {
  static const std::string prefix = std::string("graph_adjacency: ") +
                                    kName.text;
  static const std::string negative = prefix + " cannot be negative";
  static const std::string too_wide = prefix + " exceeds u64 range";
  return boundary::U64Strict{negative, too_wide}(env, value);
}
template <boundary::FixedText kName>
using GraphInt = boundary::Arg<read_graph_int<kName>>;

// A TraversalResult as its JavaScript object (little-endian Buffers).
boundary::Expected<napi_value> traversal_to_js(napi_env env,
                                               TraversalResult result);

}  // namespace tavrin::graph

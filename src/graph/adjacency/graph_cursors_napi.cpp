// NativeGraphAdjacencyIndex: graph cursors (open, next, close) and the count
// of retired generations they hold.
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::graph {
namespace {

using boundary::Expected;
using Index = GraphAdjacencyIndex;

// GraphCursorOpenOptions as read, before the BigInt rule and the token.
struct CursorOpenFields {
  std::optional<std::string> direction;
  std::optional<std::string> projection;
  // Kept as raw words; the range check waits for graph_cursor_open, which skips it when the seeds
  // go unused.
  std::optional<std::vector<BigIntWord>> seeds;
  std::optional<boundary::BufferView> seeds_opaque;
  std::optional<std::string> cursor;
  std::optional<BigIntWord> generation;
};

// Reads only the shape of the options object: each absent field stays nullopt, and finish yields
// either the filled struct or the reader's error.
Expected<CursorOpenFields> read_cursor_options(napi_env env, napi_value v) {
  CursorOpenFields f;
  boundary::OptionReader r(env, v, "GraphCursorOpenOptions");
  r.optional("direction", &f.direction, boundary::read_string)
      .optional("projection", &f.projection, boundary::read_string)
      .optional("seeds", &f.seeds,
                [](napi_env e, napi_value a) {
                  return boundary::read_array(e, a, boundary::read_bigint_word);
                })
      .optional("seedsOpaque", &f.seeds_opaque, boundary::read_buffer)
      .optional("cursor", &f.cursor, boundary::read_string)
      .optional("generation", &f.generation, boundary::read_bigint_word);
  return r.finish(std::move(f));
}

// Turns the raw fields into a request for the index. Conversion errors return before the index is
// called, so a refused request registers no cursor.
Result<std::string> graph_cursor_open(
    Index& index, boundary::Arg<read_cursor_options> options) {
  CursorOpenFields& f = *options;
  GraphCursorOpenRequest request;
  request.direction = std::move(f.direction);
  request.projection = std::move(f.projection);
  // A token decides the read generation; without one the option does.
  if (f.cursor) {
    auto token = decode_cursor_token(*f.cursor);
    if (!token) return token.error();
    request.token = *token;
  } else if (f.generation) {
    // Reached only without a token, so a generation passed beside a token is not even
    // range-checked.
    auto generation = graph_u64(*f.generation, "generation");
    if (!generation) return generation.error();
    request.generation = *generation;
  }
  // A whole-graph token ignores the seed fields.
  const bool seeds_used = !request.token || request.token->seeded == 1;
  // The opaque set wins over the array, whose words then go unchecked.
  if (seeds_used && f.seeds_opaque) {
    request.seeds_opaque = f.seeds_opaque->span();
  } else if (seeds_used && f.seeds) {
    // An empty array still sets request.seeds. The index then opens a whole-graph scan if there is
    // no token, but a seeded token takes it as a seed list with nothing to walk.
    std::vector<uint64_t> seeds;
    seeds.reserve(f.seeds->size());
    for (const BigIntWord& w : *f.seeds) {
      auto seed = graph_u64(w, "seed");
      // One bad seed refuses the whole open.
      if (!seed) return seed.error();
      seeds.push_back(*seed);
    }
    request.seeds = std::move(seeds);
  }
  return index.graph_cursor_open(request);
}

Expected<napi_value> batch_to_js(napi_env env, GraphCursorBatch batch) {
  boundary::ObjectWriter out(env);
  out.set("subgraph", traversal_to_js(env, std::move(batch.subgraph)));
  // graph_cursor_next sets a token only while the walk is unfinished, so the last batch has done
  // true and no cursor property.
  if (batch.cursor) out.set("cursor", boundary::js_string(env, *batch.cursor));
  out.set("done", boundary::js_bool(env, batch.done));
  return out.finish();
}

// Open goes through the free function above because its options need converting first; next and
// close bind straight to the index, with batch_to_js shaping the batch. The count is clamped to 32
// bits rather than wrapped.
const boundary::ClassMembers kCursorMembers{
    boundary::ClassSpec::of<Index>()
        .method<graph_cursor_open>("graphCursorOpen")
        .method<&Index::graph_cursor_next, batch_to_js>("graphCursorNext")
        .method<&Index::graph_cursor_close>("graphCursorClose")
        .method<&Index::retained_generation_count,
                boundary::js_u32_saturating>("retainedGenerationCount")};

}  // namespace
}  // namespace tavrin::graph

// NativeGraphAdjacencyIndex: graph cursors (open, next, close) and the count
// of retired generations they hold.
#include <optional>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_napi.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

namespace {

// GraphCursorOpenOptions as read, before the BigInt rule and the token.
struct CursorOpenFields {
  std::optional<std::string> direction;
  std::optional<std::string> projection;
  std::optional<std::vector<BigIntWord>> seeds;
  std::optional<boundary::BufferView> seeds_opaque;
  std::optional<std::string> cursor;
  std::optional<BigIntWord> generation;
};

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

Expected<napi_value> batch_to_js(napi_env env, GraphCursorBatch batch) {
  boundary::ObjectWriter out(env);
  out.set("subgraph", traversal_to_js(env, std::move(batch.subgraph)));
  if (batch.cursor) out.set("cursor", boundary::js_string(env, *batch.cursor));
  out.set("done", boundary::js_bool(env, batch.done));
  return out.finish();
}

}  // namespace

napi_value graph_cursor_open(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  CursorOpenFields f = call.arg(0, read_cursor_options);
  if (call.failed()) return call.throw_error();
  GraphCursorOpenRequest request;
  request.direction = std::move(f.direction);
  request.projection = std::move(f.projection);
  // A token decides the read generation; without one the option does.
  if (f.cursor) {
    auto token = call.value(decode_cursor_token(*f.cursor));
    if (!token) return call.throw_error();
    request.token = *token;
  } else if (f.generation) {
    request.generation = call.take(graph_int_of(*f.generation, "generation"));
  }
  // A whole-graph token ignores the seed fields.
  const bool seeds_used = !request.token || request.token->seeded == 1;
  if (seeds_used && f.seeds_opaque) {
    request.seeds_opaque = f.seeds_opaque->span();
  } else if (seeds_used && f.seeds) {
    std::vector<uint64_t> seeds;
    seeds.reserve(f.seeds->size());
    for (const BigIntWord& w : *f.seeds) {
      if (call.failed()) break;
      seeds.push_back(call.take(graph_int_of(w, "seed")));
    }
    request.seeds = std::move(seeds);
  }
  if (call.failed()) return call.throw_error();
  return call.finish(index->graph_cursor_open(request),
                     [](napi_env e, const std::string& handle) {
                       return boundary::js_string(e, handle);
                     });
}

napi_value graph_cursor_next(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string handle = call.arg(0, boundary::read_string);
  uint32_t max_rows = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(index->graph_cursor_next(handle, max_rows), batch_to_js);
}

napi_value graph_cursor_close(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string handle = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  index->graph_cursor_close(handle);
  return call.finish_undefined();
}

napi_value retained_generation_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(js_u32_limited(env, index->retained_generation_count()));
}

}  // namespace tavrin::graph::binding

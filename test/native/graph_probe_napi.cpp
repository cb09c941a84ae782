// Probes of the test module over NativeGraphAdjacencyIndex: the durability
// of a persistent index's logs, which the benchmarks switch to measure
// adds that are durable at a later flush.
#include <string>

#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::boundary::probes {
namespace {

using Index = graph::GraphAdjacencyIndex;

// probeGraphLogDurability(index, "at-ack" | "deferred")
napi_value graph_log_durability(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.recover<Index>(0);
  std::string mode = call.arg(1, read_string);
  if (call.failed()) return call.throw_error();
  auto parsed = durable::parse_log_durability(mode);
  if (!parsed) {
    call.fail(BoundaryError::generic("unknown log durability: " + mode));
    return call.throw_error();
  }
  return call.finish_status(index->set_log_durability(*parsed));
}

// probeGraphFlushLogs(index): syncs what deferred adds left pending.
napi_value graph_flush_logs(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.recover<Index>(0);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->flush_logs());
}

const auto kDurability =
    register_probe<graph_log_durability>("probeGraphLogDurability");
const auto kFlush = register_probe<graph_flush_logs>("probeGraphFlushLogs");

}  // namespace
}  // namespace tavrin::boundary::probes

// Reads arbitrary bytes as an aggregate definition, as defineAggregate does.
// A definition that reads and compiles must then key and accumulate an
// entity without failing, and its groups must write and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aggregation/engine/aggregation_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::aggregation;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AggregationEngine engine;
  const tavrin::Status defined = engine.define_aggregate(bytes);
  if (!defined.is_ok()) {
    if (defined.message().empty()) std::abort();
    return 0;
  }
  auto def = parse_definition(bytes);
  if (!def.is_ok()) std::abort();
  auto built = engine.rebuild_aggregate(
      bytes, R"([{"metadata":{"a":1,"t":[1,"x"]},"type":"a","service":"shop"}])");
  if (!built.is_ok()) std::abort();
  // The definition's own text as an entity (refused only when the array
  // around it nests too deep).
  std::string entities = "[";
  entities.append(bytes);
  entities.append("]");
  auto own = engine.rebuild_aggregate(bytes, entities);
  if (!own.is_ok() &&
      !own.error().message().starts_with("Invalid entities JSON: "))
    std::abort();
  const std::string state = engine.serialize_state();
  AggregationEngine copy;
  if (copy.restore_state(state).format != "envelope-v1") std::abort();
  if (copy.serialize_state() != state) std::abort();
  return 0;
}

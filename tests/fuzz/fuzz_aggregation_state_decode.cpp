// Reads arbitrary bytes as an aggregation state document into an engine.
// Whatever an engine holds must write an envelope that a fresh engine reads
// whole, with every aggregate restored, and writes back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aggregation/engine/aggregation_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::aggregation;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AggregationEngine first;
  const RestoreReport report = first.restore_state(bytes);
  if (report.format == "discarded") {
    if (report.discarded.size() != 1 || !report.restored.empty()) std::abort();
    if (first.serialize_state() != AggregationEngine().serialize_state())
      std::abort();
    return 0;
  }
  const std::string text = first.serialize_state();
  AggregationEngine second;
  const RestoreReport again = second.restore_state(text);
  if (again.format != "envelope-v1" || !again.discarded.empty()) std::abort();
  if (again.source_generation != first.watermark()) std::abort();
  if (second.serialize_state() != text) std::abort();
  return 0;
}

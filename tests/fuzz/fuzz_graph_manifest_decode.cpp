// Reads arbitrary text as a graph manifest; whatever is accepted must write
// back and read again to the same resolved state.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/graph_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::graph::ManifestDataWire;
  auto m = ManifestDataWire::deserialize(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const double t = m->resolved_last_compaction();
  const std::string text = ManifestDataWire::serialize(
      m->sstables, t, m->resolved_total_relationships());
  auto back = ManifestDataWire::deserialize(text);
  if (!back || back->sstables != m->sstables ||
      back->resolved_total_relationships() !=
          m->resolved_total_relationships())
    std::abort();
  if (std::isfinite(t) && !(back->resolved_last_compaction() == t ||
                            (t == 0 && back->resolved_last_compaction() == 0)))
    std::abort();
  return 0;
}

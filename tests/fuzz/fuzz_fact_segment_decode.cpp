// Fuzzes the fact segment reader end to end: header checks, CRC-32C framing,
// the MessagePack reader, fact and record decoding and the projection walk.
// Also feeds the raw input to the MessagePack reader alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/wire_reader.h"
#include "durable/fact_projection.h"
#include "durable/fact_segment_reader.h"

using namespace tavrin::codecs;
using namespace tavrin::durable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);

  auto last = decode_fact_segment(file, /*is_last=*/true);
  auto sealed = decode_fact_segment(file, /*is_last=*/false);
  // A segment that reads whole when sealed reads the same when last.
  if (sealed.is_ok() && (!last.is_ok() || last->size() != sealed->size()))
    __builtin_trap();
  if (!last.is_ok()) {
    (void)last.error().message();
  } else {
    ProjectionWalk walk;
    walk.reset(std::nullopt);
    std::vector<FactRow> rows;
    auto done = walk.walk(*last, &rows);
    if (done.is_ok() && rows.size() > last->size()) __builtin_trap();
  }

  WireReader reader(file);
  auto value = read_wire_value(reader);
  if (value.is_ok()) {
    if (reader.position > size) __builtin_trap();
    (void)wire_debug_text(*value);
  }
  return 0;
}

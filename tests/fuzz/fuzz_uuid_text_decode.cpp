// Parses arbitrary bytes as UUID text; whatever parses must format and parse
// back to the same 16 bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "durable/uuid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::durable;
  auto bytes = parse_uuid_hex(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bytes.is_ok()) return 0;
  auto back = parse_uuid_hex(format_uuid(*bytes));
  if (!back.is_ok() || *back != *bytes) std::abort();
  return 0;
}

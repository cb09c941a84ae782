// Parses arbitrary bytes as UUID text; whatever parses must format and parse
// back to the same 16 bytes, and the canonical parser must agree with the
// lenient one on every text it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "durable/uuid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::durable;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto canonical = parse_canonical_uuid(text);
  auto bytes = parse_uuid_hex(text);
  if (canonical && (!bytes.is_ok() || *bytes != *canonical)) std::abort();
  if (!bytes.is_ok()) return 0;
  auto back = parse_uuid_hex(format_uuid(*bytes));
  if (!back.is_ok() || *back != *bytes) std::abort();
  auto canonical_back = parse_canonical_uuid(format_uuid(*bytes));
  if (!canonical_back || *canonical_back != *bytes) std::abort();
  return 0;
}

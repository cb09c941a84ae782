// Decodes arbitrary bytes as a pointer file. Whatever decodes must render to
// text that decodes to the same map (values with a '\r' excepted: a trailing
// one at the end of the file is not followed by a newline on input).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "durable/pointer_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::durable::PointerFile;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = PointerFile::parse(text);
  if (!map.is_ok()) {
    if (map.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& [key, value] : *map) {
    if (value.find('\r') != std::string::npos) return 0;
    if (!key.empty() && key.front() == '#') std::abort();
    if (key.find_first_of("=\n") != std::string::npos) std::abort();
  }
  auto again = PointerFile::parse(PointerFile::render(*map));
  if (!again.is_ok() || *again != *map) std::abort();
  return 0;
}

// Decodes arbitrary bytes as a family stamp. Whatever decodes must encode to
// a text that decodes to the same stamp and encodes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vector/family_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::vector;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto stamp = decode_family_stamp(bytes);
  if (!stamp.is_ok()) {
    if (stamp.error().message().find(" at line ") == std::string::npos)
      std::abort();
    return 0;
  }
  const std::string text = encode_family_stamp(*stamp);
  auto again = decode_family_stamp(text);
  if (!again.is_ok() || !(*again == *stamp)) std::abort();
  if (encode_family_stamp(*again) != text) std::abort();
  return 0;
}

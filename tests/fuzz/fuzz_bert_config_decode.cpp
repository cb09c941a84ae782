// Reads arbitrary text as a model configuration: it is accepted or refused
// with a message, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "embedding/model/bert_config_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = tavrin::embedding::parse_bert_config(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config && config.error().message().empty()) std::abort();
  return 0;
}

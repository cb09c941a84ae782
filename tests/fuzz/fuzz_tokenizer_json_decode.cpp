// Reads arbitrary text as a tokenizer description; a tokenizer that is
// built must encode a few texts (its own description among them) into
// encodings whose three sequences have one length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::embedding;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokenizer = Tokenizer::from_json(text);
  if (!tokenizer) return 0;
  const std::vector<std::string> texts = {
      "Hello, World! Café 中文 [MASK] unaffable", "", std::string(text.substr(0, 256))};
  auto batch = (*tokenizer)->encode_batch(texts, true);
  if (!batch) return 0;
  for (const Encoding& e : *batch)
    if (e.ids.size() != e.type_ids.size() || e.ids.size() != e.attention_mask.size())
      std::abort();
  return 0;
}

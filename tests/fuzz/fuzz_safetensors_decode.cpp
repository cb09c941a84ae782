// Reads arbitrary bytes as a safetensors document. Whatever is accepted
// must name tensors that lie inside the input with the size their dtype and
// shape give, convert (for the float dtypes) without reading outside them,
// and write back to a document that reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "embedding/model/safetensors_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::embedding;
  const auto input = std::as_bytes(std::span<const uint8_t>(data, size));
  auto view = SafetensorsView::parse(input);
  if (!view) return 0;
  std::vector<TensorToWrite> writes;
  for (const TensorView& t : view->tensors()) {
    if (t.bytes.data() < input.data() ||
        t.bytes.data() + t.bytes.size() > input.data() + input.size() ||
        t.bytes.size() != t.element_count * dtype_size(t.dtype))
      std::abort();
    if (t.element_count <= 4096) {
      std::vector<float> out(t.element_count);
      (void)convert_to_f32(t, out);
    }
    writes.push_back({t.name, t.dtype, t.shape, t.bytes});
  }
  const std::string again = encode_safetensors(writes, view->metadata());
  auto back = SafetensorsView::parse(std::as_bytes(std::span(again)));
  if (!back || back->tensors().size() != view->tensors().size()) std::abort();
  for (size_t i = 0; i < writes.size(); ++i) {
    const TensorView* t = back->find(writes[i].name);
    if (!t || t->shape != writes[i].shape || t->dtype != writes[i].dtype ||
        !std::equal(t->bytes.begin(), t->bytes.end(), writes[i].bytes.begin(),
                    writes[i].bytes.end()))
      std::abort();
  }
  return 0;
}

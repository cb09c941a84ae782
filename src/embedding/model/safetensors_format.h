// The safetensors weights document (docs/formats/safetensors.md): a
// little-endian u64 header length, a JSON header naming every tensor's
// dtype, shape and byte range, then the tensors' bytes back to back.
//
// parse_safetensors checks the whole header against the document before any
// tensor byte is touched: every length and offset with overflow-safe
// arithmetic, each tensor's range inside the data section and of the size
// its dtype and shape give, and the ranges tiling the data section with no
// gap or overlap. Views stay valid while the parsed bytes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

enum class TensorDtype : uint8_t {
  kBool,
  kU8,
  kI8,
  kF8E4M3,
  kF8E5M2,
  kI16,
  kU16,
  kF16,
  kBF16,
  kI32,
  kU32,
  kF32,
  kF64,
  kI64,
  kU64,
};

// Bytes per element.
size_t dtype_size(TensorDtype dtype);
// The dtype's name in the header ("F32", "BF16", ...).
std::string_view dtype_name(TensorDtype dtype);

// One tensor of a parsed document.
struct TensorView {
  std::string name;
  TensorDtype dtype = TensorDtype::kF32;
  std::vector<uint64_t> shape;  // empty for a scalar
  uint64_t element_count = 1;
  std::span<const std::byte> bytes;  // in the parsed document, unaligned
};

// The largest header accepted (the format's own limit).
inline constexpr uint64_t kMaxSafetensorsHeader = 100u << 20;

// A parsed document: its tensors in header order, its free-form metadata.
class SafetensorsView {
 public:
  // Failure: a description of the first fault ("header length 4096 exceeds
  // the 100 bytes after it", "tensor \"x\": shape [2, 3] of F32 is 24 bytes
  // but its data_offsets span 20", ...).
  static Result<SafetensorsView> parse(std::span<const std::byte> document);

  const std::vector<TensorView>& tensors() const { return tensors_; }
  // The tensor named `name`, or nullptr.
  const TensorView* find(std::string_view name) const;
  // The "__metadata__" entries (text to text), in header order.
  const std::vector<std::pair<std::string, std::string>>& metadata() const {
    return metadata_;
  }

 private:
  std::vector<TensorView> tensors_;  // header order
  std::vector<uint32_t> by_name_;    // indexes of tensors_, sorted by name
  std::vector<std::pair<std::string, std::string>> metadata_;
};

// Converts a tensor of F32, F16, BF16 or F64 into `out` (one float per
// element, F64 rounded to nearest). Fails for other dtypes.
// REQUIRES: out.size() == tensor.element_count.
Status convert_to_f32(const TensorView& tensor, std::span<float> out);

// Half-precision helpers (round to nearest even; NaN stays NaN).
float f16_to_f32(uint16_t bits);
uint16_t f32_to_f16(float value);
float bf16_to_f32(uint16_t bits);
uint16_t f32_to_bf16(float value);

// A tensor to write: its bytes must be element_count * dtype_size long.
struct TensorToWrite {
  std::string name;
  TensorDtype dtype = TensorDtype::kF32;
  std::vector<uint64_t> shape;
  std::span<const std::byte> bytes;
};

// The document of `tensors` (data in the order given), its header padded
// with spaces so that the data section starts 8-byte aligned.
std::string encode_safetensors(
    std::span<const TensorToWrite> tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata = {});

}  // namespace tavrin::embedding

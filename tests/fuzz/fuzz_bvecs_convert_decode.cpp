// Feeds arbitrary bytes to the byte-vector conversion as the input file,
// with dim and count taken from the first bytes, then checks the outcome:
// on success the side file holds exactly count * dim floats, each a whole
// number from 0 to 255, and maps as a vector file of count vectors; on
// failure the error has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "durable/file_system.h"
#include "fuzz_scratch.h"
#include "vector/build/vector_file.h"

using namespace tavrin;
using namespace tavrin::vector;
using namespace tavrin::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t dim = data[0] % 9;  // 0 (refused) to 8
  const uint64_t count = data[1] % 17;
  const std::string& dir = scratch_dir("bvecs-convert");
  clear_dir(dir);
  write_file(dir + "/in.bvecs", data + 2, size - 2);
  auto& fs = durable::posix_file_system();
  auto error =
      convert_bvecs_to_f32(fs, dir + "/in.bvecs", dim, count, dir + "/side");
  if (error) {
    if (error->message().empty()) abort();
    return 0;
  }
  auto side = read_file(fs, dir + "/side");
  if (!side || side->size() != count * dim * 4) abort();
  for (size_t i = 0; i < side->size(); i += 4) {
    float f;
    __builtin_memcpy(&f, side->data() + i, 4);
    if (!(f >= 0.0f && f <= 255.0f) || f != static_cast<float>(int(f))) abort();
  }
  auto mapped = map_vector_file(fs, dir + "/side", 0, dim);
  if (count == 0) {
    if (mapped.is_ok()) abort();
  } else if (!mapped.is_ok() || (*mapped)->count() != count) {
    abort();
  }
  return 0;
}

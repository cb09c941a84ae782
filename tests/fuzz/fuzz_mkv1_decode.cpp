// Opens arbitrary bytes as an MKV1 file, then reads and writes it: open must
// classify or refuse anything malformed, and whatever it accepts must answer
// gets, iterate, count and take a put without touching memory outside the
// mapping.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "id_mapping/mmap_kv/mmap_kv.h"

namespace {

const std::string& scratch_path() {
  static const std::string path =
      tavrin::fuzzing::scratch_dir("mkv1") + "/input.mkv";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::id_mapping::MmapKv;
  const std::string& path = scratch_path();
  tavrin::fuzzing::write_file(path, data, size);
  auto opened = MmapKv::open(tavrin::durable::posix_file_system(), path);
  if (!opened.is_ok()) {
    (void)opened.error().message();
    return 0;
  }
  MmapKv& kv = **opened;
  const size_t key_size = kv.geometry().key_size;
  const size_t val_size = kv.geometry().val_size;

  // Keys: the first few stored ones, one cut from the input's tail, zeros.
  std::vector<std::vector<uint8_t>> keys;
  auto it = kv.iter();
  for (int n = 0; n < 8 && it.next(); ++n)
    keys.emplace_back(it.key().begin(), it.key().end());
  std::vector<uint8_t> tail(key_size, 0);
  for (size_t i = 0; i < key_size && i < size; ++i)
    tail[i] = data[size - 1 - i];
  keys.push_back(tail);
  keys.emplace_back(key_size, 0);

  std::vector<uint8_t> value(val_size);
  for (const auto& k : keys) (void)kv.get(k, value);
  (void)kv.len();
  while (it.next()) {
  }

  for (size_t i = 0; i < val_size; ++i)
    value[i] = static_cast<uint8_t>(i + size);
  if (kv.put(tail, value).is_ok()) {
    auto got = kv.get(tail, value);
    if (!got.is_ok() || !*got) std::abort();  // a put that returned is found
  }
  for (const auto& k : keys) (void)kv.get(k, value);
  return 0;
}

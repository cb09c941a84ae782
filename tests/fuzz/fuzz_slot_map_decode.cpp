// Slot maps from arbitrary bytes: opened as forward and reverse maps and
// read where they answer; and, the other way round, the input's numbers
// written as both maps, reopened and checked against each other.
//
// Input: byte 0 bit 0 clear: the rest is a map file. Set: the rest is a
// list of little-endian u64 entity ints (each cut to 20 bits, so the
// reverse map stays small) for the writers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/coding.h"
#include "fuzz_scratch.h"
#include "vector/slot_map/slot_map.h"

namespace {

using namespace tavrin;
using namespace tavrin::vector;

durable::FileSystem& fs() { return durable::posix_file_system(); }

void read_maps(const std::string& path, const uint8_t* data, size_t size) {
  fuzzing::write_file(path, data, size);
  const uint64_t count = size >= 16 ? load_u64(data + 8) : 0;
  if (auto map = SlotMap::open(fs(), path, count)) {
    uint64_t sum = 0;
    for (uint64_t v : map->entries()) sum += v;
    if (map->count() > 0 && !map->int_of(map->count() - 1)) std::abort();
    if (map->int_of(map->count())) std::abort();
    (void)sum;
  }
  if (auto rev = SlotRev::open(fs(), path)) {
    (void)rev->slot_of(0);
    (void)rev->slot_of(rev->count() - 1);
    if (rev->slot_of(rev->count())) std::abort();
  }
}

void write_maps(const std::string& dir, const uint8_t* data, size_t size) {
  std::vector<uint64_t> ints(size / 8);
  for (size_t i = 0; i < ints.size(); ++i)
    ints[i] = load_u64(data + 8 * i) & 0xFFFFF;
  const std::string forward = dir + "/m.slotmap", reverse = dir + "/m.slotrev";
  if (write_slot_map(fs(), forward, ints) ||
      write_slot_rev(fs(), reverse, ints))
    std::abort();
  auto map = SlotMap::open(fs(), forward, ints.size());
  auto rev = SlotRev::open(fs(), reverse);
  if (!map || !rev) std::abort();
  // Every int maps back to the last slot that holds it.
  for (size_t s = 0; s < ints.size(); ++s) {
    if (map->int_of(s) != ints[s]) std::abort();
    const auto back = rev->slot_of(ints[s]);
    if (!back || *back < s || ints[*back] != ints[s]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dir = fuzzing::scratch_dir("slot_map");
  if (data[0] & 1) {
    write_maps(dir, data + 1, size - 1);
  } else {
    read_maps(dir + "/input.map", data + 1, size - 1);
  }
  return 0;
}

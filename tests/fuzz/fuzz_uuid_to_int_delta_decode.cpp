// Feeds arbitrary frames to the uuid_to_int store as its delta log (behind a
// valid "MKVL" header whose committed-through sequence the input sets),
// opens the store over it and checks that the replayed state reads back
// consistently, survives a second replay unchanged, and takes a new write.
//
// Input: flags u8 | committed u64 | frame bytes. Flags bit 0: 8-byte values
// (else 4); bit 1: the log lies under an archive name, as a crash between
// the two renames of a rotation leaves it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/coding.h"
#include "durable/log_format.h"
#include "fuzz_scratch.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

using namespace tavrin::id_mapping;
using tavrin::durable::posix_file_system;
using namespace tavrin::fuzzing;

namespace {

using Contents = std::map<UuidBytes, std::vector<uint8_t>>;

Contents live_contents(const ShadowPageMmapKv& store) {
  Contents out;
  store.for_each_live(
      [&](ShadowPageMmapKv::Key key, std::span<const uint8_t> value) {
        UuidBytes k;
        std::memcpy(k.data(), key.data(), 16);
        if (!out.emplace(k, std::vector<uint8_t>(value.begin(), value.end()))
                 .second)
          abort();  // a key listed twice
      });
  return out;
}

std::unique_ptr<ShadowPageMmapKv> open_store(uint32_t val_size) {
  auto opened = ShadowPageMmapKv::open_or_create(
      posix_file_system(), scratch_dir("u2i"), {1 << 20, 16, val_size, 16, 8});
  if (!opened.is_ok()) {
    (void)opened.error().message();
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > (1 << 16)) return 0;
  const uint8_t flags = data[0];
  const uint64_t committed = tavrin::load_u64(data + 1);
  const uint32_t val_size = (flags & 1) ? 8 : 4;
  data += 9;
  size -= 9;

  const std::string& dir = scratch_dir("u2i");
  clear_dir(dir);
  {
    std::ofstream head(dir + "/head", std::ios::binary);
    head << "# tavrin pointer file\nbase=base-0.mkv\ncurrent_generation=0\n"
            "delta=delta-1.log\n";
  }
  std::vector<uint8_t> file(tavrin::durable::kLogHeaderSize + size);
  tavrin::durable::write_log_header(tavrin::durable::LogUse::kUuidToInt, false,
                                    std::as_writable_bytes(std::span(file)),
                                    committed, file.size());
  std::memcpy(file.data() + tavrin::durable::kLogHeaderSize, data, size);
  const std::string log_name =
      (flags & 2) ? "delta-1.log.7.archive" : "delta-1.log";
  {
    std::ofstream log(dir + "/" + log_name, std::ios::binary);
    log.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }

  Contents first;
  uint64_t sequence = 0;
  {
    auto store = open_store(val_size);
    if (!store) return 0;
    first = live_contents(*store);
    for (const auto& [key, value] : first) {
      auto got = store->get(key);
      if (!got.is_ok() || !got->has_value() || **got != value) abort();
      if (store->delta_state(key) != DeltaState::kValue) abort();
    }
    if (store->approx_len() < first.size()) abort();
    sequence = store->last_sequence();
    // Numbered above the committed point (which an archive's header does
    // not set: a recreated live file starts from 0).
    if (!(flags & 2) && sequence < committed) abort();
  }
  // A second replay of the same files gives the same state.
  auto store = open_store(val_size);
  if (!store) abort();
  if (live_contents(*store) != first || store->last_sequence() != sequence)
    abort();
  UuidBytes fresh{};
  fresh[0] = 0xA5;
  const std::vector<uint8_t> value(val_size, 0x42);
  if (!store->put(fresh, value).is_ok()) {
    if (sequence != UINT64_MAX) abort();
    return 0;
  }
  auto got = store->get(fresh);
  if (!got.is_ok() || !got->has_value() || **got != value) abort();
  if (store->last_sequence() != sequence + 1) abort();
  return 0;
}

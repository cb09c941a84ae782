// Opens an int_to_uuid store whose base file holds arbitrary bytes, then
// reads it: the open must heal, classify or refuse anything malformed, and
// whatever it accepts must answer each int exactly as the slot bytes say,
// without touching memory outside the mapping.
//
// Input: byte 0 picks the head's generation (even: 0, where a torn base is
// moved aside and recreated; odd: 1, where it is refused); the rest is the
// base file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "durable/rotating_log.h"
#include "fuzz_scratch.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"

namespace {

using tavrin::id_mapping::ShadowPageI2uStore;

const std::string& store_dir() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = tavrin::fuzzing::scratch_dir("iuid");
    // Empty delta logs for both generations, kept across inputs (a store of
    // generation 1 refuses to open without its log).
    for (const char* name : {"/delta-1.log", "/delta-2.log"}) {
      auto log = tavrin::durable::RotatingLog::open_fixed_log(
          tavrin::durable::posix_file_system(), d + name,
          tavrin::durable::LogUse::kIntToUuid);
      if (!log.is_ok()) std::abort();
    }
    return d;
  }();
  return dir;
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dir = store_dir();
  const bool generation_zero = (data[0] & 1) == 0;
  const uint8_t* file = data + 1;
  const size_t length = size - 1;

  // Each input starts from a clean directory: head, base, empty delta logs.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (!e.path().filename().string().starts_with("delta-"))
      std::filesystem::remove(e.path());
  const std::string base = generation_zero ? "base-0.bin" : "base-1.bin";
  const std::string head =
      "base=" + base + "\ncurrent_generation=" + (generation_zero ? "0" : "1") +
      "\ndelta=delta-" + (generation_zero ? "1" : "2") + ".log\n";
  tavrin::fuzzing::write_file(dir + "/head",
                              reinterpret_cast<const uint8_t*>(head.data()),
                              head.size());
  tavrin::fuzzing::write_file(dir + "/" + base, file, length);

  auto opened = ShadowPageI2uStore::open_or_create(
      tavrin::durable::posix_file_system(), dir, 4096 + 24 * 4,
      tavrin::IdSpace::kU32);
  if (!opened.is_ok()) {
    (void)opened.error().message();
    return 0;
  }
  ShadowPageI2uStore& store = **opened;

  // What the input's own bytes say, unless the open moved the base aside
  // as torn and made a new, empty one (4 slots).
  bool kept = true;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".torn-") != std::string::npos)
      kept = false;
  if (kept && (length < 4096 || std::memcmp(file, "IUID", 4) != 0))
    std::abort();  // accepted as it stands, yet no header
  const bool wide = kept && le(file + 4, 4) == 2 && file[36] == 1;
  const uint64_t capacity = kept ? le(file + (wide ? 24 : 16), 8) : 4;
  const uint64_t live = kept ? le(file + (wide ? 16 : 12), wide ? 8 : 4) : 0;
  if (store.len() != live) std::abort();

  auto check = [&](uint64_t i) {
    const auto got = store.get(i);
    const auto then = store.get_at_generation(i, i);
    if (got != then) std::abort();  // no history: both read the base
    bool slot_live = false;
    if (kept && i < capacity) slot_live = file[4096 + 24 * i] == 1;
    if (got.has_value() != slot_live) std::abort();
    if (got && std::memcmp(got->data(), file + 4096 + 24 * i + 1, 16) != 0)
      std::abort();
  };
  for (uint64_t i = 0; i < 64; ++i) check(i);
  for (uint64_t i : {capacity - 1, capacity, store.next_int_value(),
                     store.next_int_value() - 1, uint64_t{UINT64_MAX}})
    check(i);
  if (length >= 8) check(le(file + length - 8, 8) % (capacity + 1));
  return 0;
}

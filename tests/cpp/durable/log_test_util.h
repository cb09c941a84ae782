// Byte-level helpers for the rotating-log tests: crafted headers and frames,
// and whole files written without going through RotatingLog.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "common/coding.h"
#include "durable/log_format.h"

namespace tavrin::testing {}

namespace tavrin::durable::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

// A 4096-byte header page.
inline std::string header_page(LogUse use, uint64_t committed, uint64_t next,
                               bool u64 = false) {
  std::string page(kLogHeaderSize, '\0');
  write_log_header(use, u64,
                   std::as_writable_bytes(std::span(page.data(), page.size())),
                   committed, next);
  return page;
}

inline std::string fixed_frame(uint64_t sequence, uint8_t fill = 0xAB,
                               uint8_t kind = 0) {
  FixedRecord r;
  r.sequence = sequence;
  r.kind = kind;
  r.second_byte = fill;
  r.first_field.fill(fill);
  r.second_field.fill(static_cast<uint8_t>(fill + 1));
  std::string out(kFixedFrameSize, '\0');
  encode_fixed_frame(reinterpret_cast<std::byte*>(out.data()), r);
  return out;
}

inline std::string tombstone_frame(uint64_t sequence, uint64_t first,
                                   uint64_t second, uint8_t kind = 0) {
  std::string out(kTombstoneFrameSize, '\0');
  encode_tombstone_frame(reinterpret_cast<std::byte*>(out.data()), sequence,
                         kind, first, second);
  return out;
}

inline std::string kv_frame(uint64_t sequence, std::string_view key,
                            std::string_view value, uint64_t first = 0,
                            uint64_t second = 0, uint8_t kind = 0) {
  std::string out(kv_payload_size(key.size(), value.size()) + kFrameOverhead,
                  '\0');
  encode_kv_frame(reinterpret_cast<std::byte*>(out.data()), sequence, kind, key,
                  value, first, second);
  return out;
}

// A whole log file: header (next offset = end of the frames unless given),
// frames, then zeros up to `length` (when longer).
inline std::string log_file(LogUse use, uint64_t committed,
                            const std::string& frames, uint64_t length = 0,
                            bool u64 = false, uint64_t next = 0) {
  if (next == 0) next = kLogHeaderSize + frames.size();
  std::string out = header_page(use, committed, next, u64) + frames;
  if (out.size() < length) out.resize(length, '\0');
  return out;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline uint64_t header_u64(const std::string& file, size_t at) {
  return load_u64(file.data() + at);
}

}  // namespace tavrin::durable::testing

// Helpers of the verb-endpoints store tests: raw files and heads.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/coding.h"
#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::testing {}

namespace tavrin::graph::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A VEPT file of `length` bytes whose header declares `capacity` slots.
inline std::string vept_bytes(uint64_t length, uint64_t capacity) {
  std::string bytes(length, '\0');
  if (length >= vept::kHeaderSize) {
    std::array<std::byte, vept::kHeaderSize> page;
    vept::encode_header(page, capacity);
    std::memcpy(bytes.data(), page.data(), page.size());
  } else {
    std::memcpy(bytes.data(), "VEPT", std::min<uint64_t>(length, 4));
  }
  return bytes;
}

// A head file as the store writes it, with the lines given.
inline std::string head_text(const std::vector<std::string>& lines) {
  std::string text = "# tavrin pointer file\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace tavrin::graph::testing

// Hand-built roaring portable bytes for tests: well-formed and hostile ones.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <utility>
#include <vector>

#include "common/coding.h"

namespace tavrin::testing {

struct RawContainer {
  uint16_t key = 0;
  uint32_t cardinality = 1;   // as the header states it (1..65536)
  bool run = false;           // flagged as a run container
  std::vector<uint8_t> body;  // the container's stored bytes
};

inline void append_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
inline void append_u32(std::vector<uint8_t>* out, uint32_t v) {
  append_u16(out, static_cast<uint16_t>(v));
  append_u16(out, static_cast<uint16_t>(v >> 16));
}
inline void append_u64(std::vector<uint8_t>* out, uint64_t v) {
  append_u32(out, static_cast<uint32_t>(v));
  append_u32(out, static_cast<uint32_t>(v >> 32));
}

inline std::vector<uint8_t> array_body(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) append_u16(&out, v);
  return out;
}

inline std::vector<uint8_t> bitset_body(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out(8192, 0);
  for (uint16_t v : values) out[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
  return out;
}

// Runs as (start, length - 1) pairs, as stored.
inline std::vector<uint8_t> run_body(
    const std::vector<std::pair<uint16_t, uint16_t>>& runs) {
  std::vector<uint8_t> out;
  append_u16(&out, static_cast<uint16_t>(runs.size()));
  for (auto [start, extra] : runs) {
    append_u16(&out, start);
    append_u16(&out, extra);
  }
  return out;
}

// The portable layout of `containers`, in the given order, with correct
// offsets; `run_cookie` selects the cookie that carries run flags.
inline std::vector<uint8_t> build_portable(
    const std::vector<RawContainer>& containers, bool run_cookie) {
  const uint32_t n = static_cast<uint32_t>(containers.size());
  std::vector<uint8_t> out;
  if (run_cookie) {
    append_u32(&out, 12347u | ((n - 1) << 16));
    std::vector<uint8_t> flags((n + 7) / 8, 0);
    for (uint32_t k = 0; k < n; ++k) {
      if (containers[k].run)
        flags[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    out.insert(out.end(), flags.begin(), flags.end());
  } else {
    append_u32(&out, 12346u);
    append_u32(&out, n);
  }
  for (const RawContainer& c : containers) {
    append_u16(&out, c.key);
    append_u16(&out, static_cast<uint16_t>(c.cardinality - 1));
  }
  if (!run_cookie || n >= 4) {
    size_t offset = out.size() + 4 * size_t{n};
    for (const RawContainer& c : containers) {
      append_u32(&out, static_cast<uint32_t>(offset));
      offset += c.body.size();
    }
  }
  for (const RawContainer& c : containers) {
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  return out;
}

// CRoaring's own portable bytes of `bitmap`.
inline std::vector<uint8_t> croaring_bytes(const Roaring& bitmap) {
  std::vector<uint8_t> out(bitmap.getSizeInBytes(true));
  bitmap.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

}  // namespace tavrin::testing

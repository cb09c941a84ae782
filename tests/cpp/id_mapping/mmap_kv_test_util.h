// Helpers shared by the MKV1 tests: keys, values, raw file patches, and a
// structural check through the public interface.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "id_mapping/mmap_kv/mmap_kv.h"

namespace tavrin::testing {}

namespace tavrin::id_mapping::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

using Key = std::array<uint8_t, 16>;

// A 16-byte key derived from `i` (distinct for distinct i in practice).
inline Key key_of(uint64_t i) {
  Key k;
  uint64_t a = mix(i), b = mix(i ^ 0xA5A5A5A5A5A5A5A5ULL);
  std::memcpy(k.data(), &a, 8);
  std::memcpy(k.data() + 8, &b, 8);
  return k;
}

inline std::array<uint8_t, 8> value_of(uint64_t v) {
  std::array<uint8_t, 8> out;
  std::memcpy(out.data(), &v, 8);
  return out;
}

inline uint64_t as_u64(std::span<const uint8_t> v) {
  uint64_t out = 0;
  std::memcpy(&out, v.data(), std::min<size_t>(v.size(), 8));
  return out;
}

inline MmapKvGeometry geometry(uint32_t capacity, uint32_t depth, uint64_t size,
                               uint32_t key_size = 16, uint32_t val_size = 8) {
  return MmapKvGeometry{size, key_size, val_size, capacity, depth};
}

// Raw access to a file's bytes, beside any mapping of it (writes reach a
// shared mapping through the page cache).
inline void patch(const std::string& path, uint64_t offset, const void* data,
                  size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(offset)),
            static_cast<ssize_t>(n));
  ::close(fd);
}
inline void patch_u32(const std::string& path, uint64_t offset, uint32_t v) {
  patch(path, offset, &v, 4);
}
inline void patch_u64(const std::string& path, uint64_t offset, uint64_t v) {
  patch(path, offset, &v, 8);
}
inline uint64_t read_raw(const std::string& path, uint64_t offset, size_t n) {
  uint64_t v = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, &v, n, static_cast<off_t>(offset)),
            static_cast<ssize_t>(n));
  ::close(fd);
  return v;
}
inline void truncate_file(const std::string& path, uint64_t length) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0);
}

// Every iterated entry is found by get with the same value, no key repeats,
// and the iteration count is len(). Returns the keys seen.
inline std::set<Key> expect_consistent(const MmapKv& kv) {
  std::set<Key> seen;
  auto it = kv.iter();
  while (it.next()) {
    Key k;
    std::memcpy(k.data(), it.key().data(), 16);
    EXPECT_TRUE(seen.insert(k).second) << "a key is stored twice";
    auto got = kv.get(k);
    EXPECT_TRUE(got.is_ok());
    if (got.is_ok()) {
      EXPECT_TRUE(got->has_value()) << "an iterated key is not found by get";
      if (got->has_value()) {
        EXPECT_EQ(as_u64(**got), as_u64(it.value()));
      }
    }
  }
  EXPECT_EQ(seen.size(), kv.len());
  return seen;
}

}  // namespace tavrin::id_mapping::testing

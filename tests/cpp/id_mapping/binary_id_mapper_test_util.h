// Helpers of the id mapper tests: UUIDs by number, small store parameters,
// and direct access to the two store directories, through which a test
// writes one half of a pair as a stop between a write's two halves leaves
// it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "test_util.h"

namespace tavrin::id_mapping::mapper_testing {

inline durable::FileSystem& fs() { return durable::posix_file_system(); }

// A distinct UUID per number, spread over all 16 bytes.
inline UuidBytes uuid(uint64_t n) {
  UuidBytes out;
  const uint64_t a = (n + 1) * 0x9E3779B97F4A7C15ull;
  const uint64_t b = n ^ 0xA5A5'5A5A'0F0F'F0F0ull;
  std::memcpy(out.data(), &a, 8);
  std::memcpy(out.data() + 8, &b, 8);
  return out;
}

// Small stores: a 1 MiB uuid_to_int base of depth 8 and a 64-slot
// int_to_uuid base, in "u2i" and "i2u" under `root`.
inline BinaryIdMapperParams small_params(const std::string& root,
                                         IdSpace space = IdSpace::kU32) {
  BinaryIdMapperParams p =
      BinaryIdMapperParams::for_paths(root + "/u2i", root + "/i2u", space);
  p.uuid_to_int_size = 1 << 20;
  p.max_global_depth = 8;
  p.int_to_uuid_size = 4096 + 24 * 64;
  return p;
}

inline std::shared_ptr<BinaryIdMapper> open_mapper(
    const BinaryIdMapperParams& params, bool verify = true,
    durable::FileSystem& file_system = fs()) {
  auto opened = verify ? BinaryIdMapper::open_existing(file_system, params)
                       : BinaryIdMapper::open_or_create(file_system, params);
  EXPECT_TRUE(opened.is_ok()) << opened.error().message();
  return opened.is_ok() ? std::move(*opened) : nullptr;
}

// The bare stores of a closed mapper, for writing half pairs.
inline std::unique_ptr<ShadowPageMmapKv> open_uuid_to_int(
    const BinaryIdMapperParams& p) {
  auto store = ShadowPageMmapKv::open_or_create(
      fs(), p.uuid_to_int_path,
      MmapKvGeometry{p.uuid_to_int_size, p.key_size, p.value_size,
                     p.bucket_capacity, p.max_global_depth});
  EXPECT_TRUE(store.is_ok()) << store.error().message();
  return store.is_ok() ? std::move(*store) : nullptr;
}

inline std::unique_ptr<ShadowPageI2uStore> open_int_to_uuid(
    const BinaryIdMapperParams& p) {
  auto store = ShadowPageI2uStore::open_or_create(
      fs(), p.int_to_uuid_path, p.int_to_uuid_size, p.id_space);
  EXPECT_TRUE(store.is_ok()) << store.error().message();
  return store.is_ok() ? std::move(*store) : nullptr;
}

// The int as the uuid_to_int store keeps it for `p`'s id space.
inline std::vector<uint8_t> int_value(const BinaryIdMapperParams& p,
                                      uint64_t v) {
  std::vector<uint8_t> out(p.value_size);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

// get_int() that expects no error; -1 for no int.
inline int64_t int_of(const BinaryIdMapper& mapper, const UuidBytes& u) {
  auto got = mapper.get_int(u);
  EXPECT_TRUE(got.is_ok()) << got.error().message();
  if (!got.is_ok() || !got->has_value()) return -1;
  return static_cast<int64_t>(**got);
}

// The ints below next_int() that name a UUID, each checked to map back to
// the int that names it: no int serves two UUIDs.
inline uint64_t live_ints_mapping_back(const BinaryIdMapper& mapper) {
  uint64_t live = 0;
  for (uint64_t i = 0; i < mapper.next_int(); ++i) {
    const auto u = mapper.get_uuid(i);
    if (!u) continue;
    EXPECT_EQ(int_of(mapper, *u), int64_t(i)) << "int " << i;
    ++live;
  }
  return live;
}

// After a crash and reopen: exactly `count` whole pairs, each int mapping
// back to its UUID, and no torn pair left for the consistency scan.
inline void expect_whole_pairs(const BinaryIdMapper& mapper, uint64_t count) {
  EXPECT_EQ(live_ints_mapping_back(mapper), count);
  auto scan = mapper.consistency_scan();
  ASSERT_OK(scan);
  EXPECT_TRUE(scan->torn.empty());
  EXPECT_EQ(scan->forward, count);
  EXPECT_EQ(scan->reverse, count);
}

// Standard error lines written while `f` runs.
template <class F>
std::vector<std::string> stderr_lines(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tavrin::id_mapping::mapper_testing

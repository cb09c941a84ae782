// Helpers for the uuid_to_int store tests: UUIDs, 4-byte values, and store
// directories laid out by hand (head, base, delta records) as a compaction
// or a crash would leave them.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "durable/rotating_log.h"
#include "durable/shadow_store/store_files.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "id_mapping/uuid_to_int/uuid_to_int_delta_format.h"
#include "test_util.h"

namespace tavrin::testing {}

namespace tavrin::id_mapping::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

inline durable::FileSystem& real_fs() { return durable::posix_file_system(); }

// A distinct UUID per number (the number spread over both halves).
inline UuidBytes uuid(uint64_t n) {
  UuidBytes out;
  const uint64_t a = n * 0x9E3779B97F4A7C15ULL + 1;
  const uint64_t b = ~n ^ (n << 17);
  std::memcpy(out.data(), &a, 8);
  std::memcpy(out.data() + 8, &b, 8);
  return out;
}

inline Bytes value32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// The geometry of a U32 mapper with a small base.
inline MmapKvGeometry small_geometry(uint32_t val_size = 4) {
  return MmapKvGeometry{1 << 20, 16, val_size, 16, 8};
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_head(const std::string& dir, const std::string& base,
                       const std::string& delta,
                       const std::string& generation) {
  write_text(dir + "/head", "# tavrin pointer file\nbase=" + base +
                                "\ncurrent_generation=" + generation +
                                "\ndelta=" + delta + "\n");
}

// An MKV1 base holding `entries` (4-byte values), as a compaction writes it.
inline void write_base(
    const std::string& path,
    const std::vector<std::pair<uint64_t, uint32_t>>& entries,
    const MmapKvGeometry& geometry = small_geometry()) {
  auto kv = MmapKv::create(real_fs(), path, geometry);
  ASSERT_TRUE(kv.is_ok()) << kv.error().message();
  for (auto [n, v] : entries) {
    Bytes value = value32(v);
    value.resize(geometry.val_size);
    ASSERT_TRUE((*kv)->put(uuid(n), value).is_ok());
  }
  ASSERT_TRUE((*kv)->sync().is_ok());
}

inline DeltaRecord put_record(uint64_t sequence, uint64_t n, uint64_t value,
                              uint64_t tag = 0) {
  DeltaRecord r;
  r.sequence = sequence;
  r.kind = DeltaKind::kPut;
  r.key = uuid(n);
  r.value = value;
  r.generation_tag = tag;
  return r;
}

inline DeltaRecord tombstone_record(uint64_t sequence, uint64_t n,
                                    uint64_t tag = 0) {
  DeltaRecord r;
  r.sequence = sequence;
  r.kind = DeltaKind::kTombstone;
  r.key = uuid(n);
  r.generation_tag = tag;
  return r;
}

// Appends records to the "MKVL" log at `path` (created when missing).
inline void append_records(const std::string& path,
                           const std::vector<DeltaRecord>& records) {
  auto log = durable::RotatingLog::open_fixed_log(real_fs(), path,
                                                  durable::LogUse::kUuidToInt);
  ASSERT_TRUE(log.is_ok()) << log.error().message();
  for (const DeltaRecord& r : records)
    ASSERT_TRUE(log->log.append_fixed_record(encode_delta_record(r)).is_ok());
}

// A store directory at generation `g`: head, base-g.mkv with `base` and
// delta-(g+1).log with `delta`.
inline void write_store(const std::string& dir, uint64_t g,
                        const std::vector<std::pair<uint64_t, uint32_t>>& base,
                        const std::vector<DeltaRecord>& delta) {
  const std::string base_name = "base-" + std::to_string(g) + ".mkv";
  const std::string delta_name = "delta-" + std::to_string(g + 1) + ".log";
  write_head(dir, base_name, delta_name, std::to_string(g));
  write_base(dir + "/" + base_name, base);
  append_records(dir + "/" + delta_name, delta);
}

// A store in `dir` opened with the small geometry (nullptr on failure,
// which is reported).
inline std::unique_ptr<ShadowPageMmapKv> open_store(
    const std::string& dir, durable::FileSystem& fs = real_fs()) {
  auto store = ShadowPageMmapKv::open_or_create(fs, dir, small_geometry());
  EXPECT_TRUE(store.is_ok()) << store.error().message();
  return store.is_ok() ? std::move(*store) : nullptr;
}

// The value of uuid(n) as a number, or -1 when absent.
inline int64_t lookup(const ShadowPageMmapKv& store, uint64_t n) {
  auto got = store.get(uuid(n));
  EXPECT_TRUE(got.is_ok()) << got.error().message();
  if (!got.is_ok() || !got->has_value()) return -1;
  return static_cast<int64_t>(decode_int_value(false, **got));
}

inline int64_t lookup_at(const ShadowPageMmapKv& store, uint64_t n,
                         uint64_t g) {
  auto got = store.get_at_generation(uuid(n), g);
  EXPECT_TRUE(got.is_ok()) << got.error().message();
  if (!got.is_ok() || !got->has_value()) return -1;
  return static_cast<int64_t>(decode_int_value(false, **got));
}

}  // namespace tavrin::id_mapping::testing

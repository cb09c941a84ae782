// Small rebuilds for the vector tests: requests over generated vectors, a
// family made from new vectors alone, and what a family holds on disk.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "durable/file_system.h"
#include "test_util.h"
#include "vector/family_stamp.h"
#include "vector/index_file/dkan_file.h"
#include "vector/rebuild/rebuild.h"
#include "vector/slot_map/slot_map.h"

namespace tavrin::vector::rebuild_fixture {

inline constexpr uint32_t kDim = 4;

// n vectors of kDim floats, distinct per `salt`.
inline std::vector<float> vectors(uint32_t n, float salt) {
  std::vector<float> v(size_t{n} * kDim);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = std::sin(static_cast<float>(i) * 0.37f + salt) * 10 + salt;
  return v;
}

inline std::span<const uint8_t> bytes_of(const std::vector<float>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4};
}
inline std::span<const uint8_t> bytes_of(const std::vector<uint64_t>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 8};
}

// In-memory mode (no PQ) with a small graph, for fast builds.
inline DiskAnnConfig small_config() {
  DiskAnnConfig c;
  c.vamana = DiskAnnVamanaConfig{8, 16, 1.2, BigIntWord{}, false, 64};
  c.vamana->seed.low = 7;
  c.mode = "in-memory";
  return c;
}

// A request that keeps `live` of `existing` and adds `delta` (kDim each).
// The vectors and ids must outlive the request.
inline RebuildRequest request(std::optional<std::string> existing,
                              std::vector<uint32_t> live,
                              const std::vector<float>& delta,
                              const std::string& output,
                              const std::vector<uint64_t>* ids = nullptr) {
  RebuildRequest r;
  r.existing_path = std::move(existing);
  r.live_old_slots = std::move(live);
  r.delta_vectors = bytes_of(delta);
  r.delta_count = static_cast<uint32_t>(delta.size() / kDim);
  r.dim = kDim;
  r.output_path = output;
  r.config = small_config();
  if (ids) r.slot_ids = bytes_of(*ids);
  return r;
}

inline ValidatedRebuildParams validated(const RebuildRequest& r) {
  auto p = validate_rebuild_params(r);
  EXPECT_TRUE(p.is_ok()) << p.error().message();
  return std::move(p).value();
}

// Rebuilds from `r` and opens the result.
inline Result<std::unique_ptr<DiskAnnIndex>> run(durable::FileSystem& fs,
                                                 const RebuildRequest& r) {
  auto p = validate_rebuild_params(r);
  if (!p) return p.error();
  RebuildTask task(std::move(p).value());
  return task.run(fs);
}

// A family at `path` of `delta` alone with ints `ids` (no slot maps when
// empty), recording `generation` as its source generation.
inline void make_family(const std::string& path,
                        const std::vector<float>& delta,
                        const std::vector<uint64_t>& ids, uint64_t generation) {
  RebuildRequest r =
      request(std::nullopt, {}, delta, path, ids.empty() ? nullptr : &ids);
  r.source_generation = BigIntWord{false, generation, true};
  auto index = run(durable::posix_file_system(), r);
  ASSERT_TRUE(index.is_ok()) << index.error().message();
}

// What the files under a family's final names hold.
struct FamilyOnDisk {
  std::vector<float> vectors;                // the index's, slot order
  std::vector<uint64_t> slot_ints;           // the forward map's, when it opens
  std::optional<uint64_t> stamp_generation;  // the stamp's sourceGeneration
  uint64_t family_generation = 0;
};

inline FamilyOnDisk read_family(const std::string& path) {
  auto& fs = durable::posix_file_system();
  FamilyOnDisk out;
  auto file = DkanFile::open(fs, path, DiskAnnMode::kAuto);
  EXPECT_TRUE(file.is_ok()) << file.error().message();
  if (!file) return out;
  const uint32_t n = file->header().n;
  out.vectors.resize(size_t{n} * file->header().dim);
  for (uint32_t s = 0; s < n; ++s)
    file->copy_vector(s, out.vectors.data() + size_t{s} * file->header().dim);
  auto map = SlotMap::open(fs, slot_map_path(path), n);
  if (map) out.slot_ints.assign(map->entries().begin(), map->entries().end());
  auto stamp = read_family_stamp(fs, family_stamp_path(path));
  if (stamp && stamp->has_value()) {
    out.stamp_generation = (*stamp)->source_generation;
    out.family_generation = (*stamp)->generation;
  }
  return out;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  auto names = durable::posix_file_system().list_dir(dir);
  EXPECT_TRUE(names.is_ok());
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::vector::rebuild_fixture

// Helpers of the maintenance tests: one adapter per id store, so that the
// behaviour both stores share runs as typed tests over a model map
// (key number -> value number), and a fake clock pair.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "durable/fault_file_system.h"
#include "i2u_store_test_util.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "durable/shadow_store/maintenance_pass.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "shadow_store_test_util.h"

namespace tavrin::id_mapping::maintenance_testing {

using durable::MaintenanceOutcome;
// A pass's outcome, or the error's text.
using PassResult = Result<MaintenanceOutcome, std::string>;
using Model = std::map<uint64_t, uint64_t>;

template <class R>
PassResult as_pass_result(R&& r) {
  if (r.is_ok()) return std::move(*r);
  return r.error().message();
}

// The uuid_to_int store: key n is testing::uuid(n), value v a 4-byte int.
struct UuidToIntAdapter {
  static constexpr const char* kLabel = "uuid_to_int";
  static constexpr const char* kBaseExtension = "mkv";
  std::unique_ptr<ShadowPageMmapKv> store;

  static UuidToIntAdapter open(durable::FileSystem& fs,
                               const std::string& dir) {
    return {testing::open_store(dir, fs)};
  }
  void put(uint64_t n, uint64_t v) {
    ASSERT_OK(store->put(testing::uuid(n),
                         testing::value32(static_cast<uint32_t>(v))));
  }
  void remove(uint64_t n) { ASSERT_OK(store->remove(testing::uuid(n))); }
  int64_t get(uint64_t n) const { return testing::lookup(*store, n); }
  PassResult maintain(bool force,
                      std::chrono::nanoseconds budget = kMaxBuildBudget) {
    return as_pass_result(store->maintain(budget, force));
  }
  MaintenanceReport report(bool force) {
    return store->maintenance_report(kMaxBuildBudget, force);
  }
};

// The int_to_uuid store: key n is the int n, value v the UUID uuid_of(v).
struct IntToUuidAdapter {
  static constexpr const char* kLabel = "int_to_uuid";
  static constexpr const char* kBaseExtension = "bin";
  std::unique_ptr<ShadowPageI2uStore> store;

  static IntToUuidAdapter open(durable::FileSystem& fs,
                               const std::string& dir) {
    auto r = ShadowPageI2uStore::open_or_create(
        fs, dir, i2u_testing::kSmallBase, IdSpace::kU32);
    EXPECT_TRUE(r.is_ok()) << ::tavrin::testing::error_text(r);
    return {r.is_ok() ? std::move(*r) : nullptr};
  }
  void put(uint64_t n, uint64_t v) {
    ASSERT_OK(store->put(n, i2u_testing::uuid_of(v)));
  }
  void remove(uint64_t n) { ASSERT_OK(store->remove(n)); }
  int64_t get(uint64_t n) const {
    auto got = store->get(n);
    if (!got) return -1;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t((*got)[i]) << (8 * i);
    return static_cast<int64_t>(v);
  }
  PassResult maintain(bool force, std::chrono::nanoseconds = kMaxBuildBudget) {
    return as_pass_result(store->maintain(force));
  }
  MaintenanceReport report(bool force) {
    return store->maintenance_report(force);
  }
};

// Checks every key below `keys` against the model (absent: -1).
template <class Adapter>
void expect_model(const Adapter& a, const Model& model, uint64_t keys) {
  for (uint64_t n = 0; n < keys; ++n) {
    auto it = model.find(n);
    const int64_t want = it == model.end() ? -1 : int64_t(it->second);
    EXPECT_EQ(a.get(n), want) << "key " << n;
  }
}

// Clocks that move only when told.
struct FakeClocks {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  MaintenanceHooks hooks() {
    MaintenanceHooks h;
    h.clock = clock;
    return h;
  }
};

inline bool file_exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// A pin on the store's generation `g`, which must be granted.
template <class Store>
durable::PinGuard take_pin(Store& store, uint64_t g) {
  auto pin = store.pin(g);
  EXPECT_TRUE(pin.is_ok()) << ::tavrin::testing::error_text(pin);
  return std::move(pin).value();
}

template <class T>
const T* outcome_as(const PassResult& r) {
  if (!r.is_ok()) return nullptr;
  return std::get_if<T>(&r->value);
}

}  // namespace tavrin::id_mapping::maintenance_testing

// Power cuts at every sync of an id store that takes writes, runs a forced
// maintenance pass, and takes more writes: the reopened store answers every
// acknowledged write, and the write in flight either way.
#include <functional>
#include <optional>
#include <vector>

#include "maintenance_test_util.h"
#include "support/power_cut.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_power_cut_test {

using namespace ::tavrin::id_mapping::maintenance_testing;

constexpr uint64_t kKeys = 24;
constexpr uint64_t kWrites = 60;

// Write i of a run: puts over a small key set, every fifth a remove.
struct Op {
  uint64_t key;
  std::optional<uint64_t> value;  // none: a remove
};
Op op_at(uint64_t i) {
  const uint64_t key = (i * 7) % kKeys;
  if (i % 5 == 4) return {key, std::nullopt};
  return {key, i + 1};
}

// Opens without reporting a failure: a cut may fail the opening.
UuidToIntAdapter open_quietly(UuidToIntAdapter*, durable::FileSystem& fs,
                              const std::string& dir) {
  auto r = ShadowPageMmapKv::open_or_create(fs, dir, testing::small_geometry());
  return {r.is_ok() ? std::move(*r) : nullptr};
}
IntToUuidAdapter open_quietly(IntToUuidAdapter*, durable::FileSystem& fs,
                              const std::string& dir) {
  auto r = ShadowPageI2uStore::open_or_create(fs, dir, i2u_testing::kSmallBase,
                                              IdSpace::kU32);
  return {r.is_ok() ? std::move(*r) : nullptr};
}

bool apply(UuidToIntAdapter& a, const Op& op) {
  if (!op.value) return a.store->remove(testing::uuid(op.key)).is_ok();
  return a.store
      ->put(testing::uuid(op.key),
            testing::value32(static_cast<uint32_t>(*op.value)))
      .is_ok();
}
bool apply(IntToUuidAdapter& a, const Op& op) {
  if (!op.value) return a.store->remove(op.key).is_ok();
  return a.store->put(op.key, i2u_testing::uuid_of(*op.value)).is_ok();
}

template <class Adapter>
class IdStorePowerCut : public ::testing::Test {};

using Adapters = ::testing::Types<UuidToIntAdapter, IntToUuidAdapter>;
TYPED_TEST_SUITE(IdStorePowerCut, Adapters);

TYPED_TEST(IdStorePowerCut, AcknowledgedWritesSurviveEveryCut) {
  // Acknowledgements: the numbers of the writes, in order.
  auto work = [](durable::FileSystem& fs, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    TypeParam a = open_quietly(static_cast<TypeParam*>(nullptr), fs, dir);
    if (!a.store) return;
    for (uint64_t i = 0; i < kWrites; ++i) {
      // The pass takes the first 30 writes into a new base and log.
      if (i == 30) (void)a.maintain(/*force=*/true);
      if (!apply(a, op_at(i))) return;
      ack(i);
    }
  };
  auto check = [](const std::vector<uint64_t>& acks, const std::string& dir) {
    Model want;
    for (uint64_t i : acks) {
      const Op op = op_at(i);
      if (op.value) {
        want[op.key] = *op.value;
      } else {
        want.erase(op.key);
      }
    }
    TypeParam a = TypeParam::open(durable::posix_file_system(), dir);
    ASSERT_NE(a.store, nullptr);
    // The write in flight may have landed.
    const uint64_t next = acks.empty() ? 0 : acks.back() + 1;
    if (next < kWrites) {
      const Op op = op_at(next);
      const int64_t landed = op.value ? int64_t(*op.value) : -1;
      if (a.get(op.key) == landed) {
        if (op.value) {
          want[op.key] = *op.value;
        } else {
          want.erase(op.key);
        }
      }
    }
    expect_model(a, want, kKeys);
  };
  ::tavrin::testing::for_each_power_cut<uint64_t>(work, check);
}

}  // namespace id_store_power_cut_test
}  // namespace
}  // namespace tavrin::id_mapping

// Power cuts at every sync while the mapper mints: the verified reopening
// keeps every acknowledged UUID on its int, completes or drops the mint in
// flight whole, and never lets one int serve two UUIDs.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "support/power_cut.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_power_cut_test {

using namespace mapper_testing;

constexpr uint64_t kMints = 40;

// Mints `mints` new UUIDs one by one; acknowledgements: the int minted for
// uuid(0), uuid(1), ...
::tavrin::testing::PowerCutWork<uint64_t> mint_one_by_one(uint64_t mints) {
  return [mints](durable::FileSystem& file_system, const std::string& dir,
                 const std::function<void(const uint64_t&)>& ack) {
    auto opened =
        BinaryIdMapper::open_or_create(file_system, small_params(dir));
    if (!opened) return;
    for (uint64_t n = 0; n < mints; ++n) {
      auto minted = (*opened)->get_or_assign(uuid(n));
      if (!minted) return;
      ack(*minted);
    }
  };
}

// The verified reopening holds every acknowledged mint on its int, the mint
// in flight whole or not at all, and nothing torn.
void check_mints(const std::vector<uint64_t>& acked, const std::string& dir) {
  const BinaryIdMapperParams params = small_params(dir);
  std::shared_ptr<BinaryIdMapper> mapper;
  (void)stderr_lines([&] {
    // The verified opening completes a mint cut between its two writes.
    auto opened = BinaryIdMapper::open_existing(fs(), params);
    if (!opened && acked.empty()) {  // the cut came before the first mint
      opened = BinaryIdMapper::open_or_create(fs(), params);
    }
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    mapper = std::move(*opened);
  });
  ASSERT_TRUE(mapper);
  for (uint64_t n = 0; n < acked.size(); ++n)
    ASSERT_EQ(int_of(*mapper, uuid(n)), int64_t(acked[n])) << "uuid " << n;
  uint64_t count = acked.size();
  const int64_t in_flight = int_of(*mapper, uuid(acked.size()));
  if (in_flight >= 0) {
    EXPECT_EQ(mapper->get_uuid(in_flight), uuid(acked.size()));
    ++count;
  }
  expect_whole_pairs(*mapper, count);
}

TEST(BinaryIdMapperPowerCut, AcknowledgedMintsSurviveEveryCut) {
  ::tavrin::testing::for_each_power_cut<uint64_t>(mint_one_by_one(kMints),
                                                  check_mints);
}

// A cut inside any sync of the mints, keeping any subset of the pages it
// writes in the log it syncs (header page, frame page, both, none).
TEST(BinaryIdMapperPowerCut, MintsSurviveACutInsideEverySync) {
  ::tavrin::testing::for_each_torn_sync<uint64_t>(mint_one_by_one(4),
                                                  check_mints);
}

// Several threads minting at-ack at once, their syncs in flight together:
// a cut at any sync keeps every mint some thread had been answered, on its
// int, and each mint still in flight whole or not at all.
struct ThreadMint {
  uint64_t n;  // uuid(n)
  uint64_t entity_int;
};

TEST(BinaryIdMapperPowerCut, ConcurrentCallersReturnOnlyOnceDurable) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 8;
  auto work = [](durable::FileSystem& file_system, const std::string& dir,
                 const std::function<void(const ThreadMint&)>& ack) {
    auto opened =
        BinaryIdMapper::open_or_create(file_system, small_params(dir));
    if (!opened) return;
    BinaryIdMapper& mapper = **opened;
    std::mutex ack_mu;
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t k = 0; k < kPerThread; ++k) {
          const uint64_t n = t * 1000 + k;
          auto minted = mapper.get_or_assign(uuid(n));
          if (!minted) return;
          std::lock_guard lock(ack_mu);
          ack(ThreadMint{n, *minted});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Concurrent callers share syncs as they meet, so a run may make fewer
    // syncs than the counting run did: its cut then comes at the end.
    auto& faults = dynamic_cast<durable::FaultFileSystem&>(file_system);
    if (!faults.powered_off()) (void)faults.power_cut();
  };
  auto check = [](const std::vector<ThreadMint>& acked,
                  const std::string& dir) {
    const BinaryIdMapperParams params = small_params(dir);
    std::shared_ptr<BinaryIdMapper> mapper;
    (void)stderr_lines([&] {
      auto opened = BinaryIdMapper::open_existing(fs(), params);
      if (!opened && acked.empty())
        opened = BinaryIdMapper::open_or_create(fs(), params);
      ASSERT_TRUE(opened.is_ok()) << opened.error().message();
      mapper = std::move(*opened);
    });
    ASSERT_TRUE(mapper);
    std::map<uint64_t, uint64_t> acked_int;  // n -> int
    for (const ThreadMint& m : acked) {
      acked_int[m.n] = m.entity_int;
      ASSERT_EQ(int_of(*mapper, uuid(m.n)), int64_t(m.entity_int))
          << "acknowledged uuid " << m.n;
    }
    // Every UUID a thread asked for maps whole or not at all, and no int
    // serves two UUIDs.
    std::set<uint64_t> ints;
    for (uint64_t t = 0; t < kThreads; ++t) {
      for (uint64_t k = 0; k < kPerThread; ++k) {
        const int64_t i = int_of(*mapper, uuid(t * 1000 + k));
        if (i < 0) continue;
        EXPECT_EQ(mapper->get_uuid(uint64_t(i)), uuid(t * 1000 + k));
        EXPECT_TRUE(ints.insert(uint64_t(i)).second) << "int " << i;
      }
    }
    EXPECT_GE(ints.size(), acked_int.size());
    auto scan = mapper->consistency_scan();
    ASSERT_OK(scan);
    EXPECT_TRUE(scan->torn.empty());
    EXPECT_EQ(scan->forward, ints.size());
    EXPECT_EQ(scan->reverse, ints.size());
  };
  ::tavrin::testing::for_each_power_cut<ThreadMint>(work, check);
}

}  // namespace binary_id_mapper_power_cut_test
}  // namespace
}  // namespace tavrin::id_mapping

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "durable/fault_file_system.h"
#include "test_util.h"
#include "vector/mmap_adjacency.h"
#include "vector/ram_adjacency.h"

namespace tavrin::vector {
namespace {
namespace neighbor_rows_test {

using Kind = TryAddOutcome::Kind;
using Ids = std::vector<uint32_t>;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> le_words(const Ids& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
  return out;
}

// Both backends through the one interface.
class NeighborRowsTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<NeighborRows> make(uint64_t n, uint64_t max_degree) {
    if (!GetParam()) return std::move(RamAdjacency::create(n, max_degree)).value();
    auto rows = create_neighbor_rows_file(durable::posix_file_system(),
                                          dir_.file("rows.bin"), n, max_degree);
    EXPECT_TRUE(rows.is_ok());
    return std::move(rows).value();
  }
  Ids read(const NeighborRows& rows, uint32_t r) {
    Ids out = {12345};  // read_row clears what was there
    rows.read_row(r, out);
    return out;
  }
  testing::TempDir dir_;
};

TEST_P(NeighborRowsTest, TryAddReplaceAndRead) {
  auto rows = make(10, 4);
  EXPECT_EQ(read(*rows, 3), Ids{});
  for (uint32_t id : {5u, 7u, 9u}) EXPECT_EQ(rows->try_add_neighbor(3, id).kind, Kind::kAdded);
  EXPECT_EQ(rows->try_add_neighbor(3, 7).kind, Kind::kAlreadyPresent);
  EXPECT_EQ(read(*rows, 3), (Ids{5, 7, 9}));
  // max_degree - 1 ids: one more is added and fills the row.
  EXPECT_EQ(rows->try_add_neighbor(3, 1).kind, Kind::kAdded);
  // The last slot is still searched for an equal id.
  EXPECT_EQ(rows->try_add_neighbor(3, 1).kind, Kind::kAlreadyPresent);
  const TryAddOutcome full = rows->try_add_neighbor(3, 2);
  EXPECT_EQ(full.kind, Kind::kFull);
  EXPECT_EQ(full.row, (Ids{5, 7, 9, 1}));
  EXPECT_EQ(read(*rows, 3), (Ids{5, 7, 9, 1}));

  rows->replace_row(3, Ids{8, 6});
  EXPECT_EQ(read(*rows, 3), (Ids{8, 6}));
  rows->replace_row(3, Ids{0, 1, 2, 4});
  EXPECT_EQ(read(*rows, 3), (Ids{0, 1, 2, 4}));
  rows->replace_row(3, Ids{});
  EXPECT_EQ(read(*rows, 3), Ids{});
  // Other rows, same stripe or not, are untouched.
  for (uint32_t r = 0; r < 10; ++r) {
    if (r != 3) {
      EXPECT_EQ(read(*rows, r), Ids{}) << r;
    }
  }
}

TEST_P(NeighborRowsTest, ConcurrentWritersNeverTearAnId) {
  // Four rows (two in one stripe of the mapped backend), writers alternating
  // try_add and replace with ids from a fixed set, readers checking that
  // every id they see is one of them and that a row never holds one twice
  // once it is quiet.
  constexpr uint32_t n = 70000, degree = 8;
  auto rows = make(n, degree);
  uint32_t same_stripe = 1;
  while (MmapAdjacency::stripe_of(same_stripe) != MmapAdjacency::stripe_of(0)) ++same_stripe;
  const Ids hot = {0, 1, same_stripe, 2};
  // Ids whose bytes all differ, so a torn word is never one of them.
  Ids valid;
  for (uint32_t k = 1; k <= 12; ++k) valid.push_back(k * 0x01010101u % n);
  const std::set<uint32_t> valid_set(valid.begin(), valid.end());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int it = 0; it < 20000; ++it) {
        const uint32_t r = hot[(it + w) % hot.size()];
        if (it % 5 == 0) {
          const size_t len = (it + w) % (degree + 1);
          Ids list(valid.begin() + w, valid.begin() + w + len);
          rows->replace_row(r, list);
        } else {
          rows->try_add_neighbor(r, valid[(it * 7 + w) % valid.size()]);
        }
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      Ids out;
      while (!stop.load()) {
        for (uint32_t r : hot) {
          rows->read_row(r, out);
          if (out.size() > degree) bad++;
          for (uint32_t id : out)
            if (!valid_set.count(id)) bad++;
        }
      }
    });
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0u);
  for (uint32_t r : hot) {
    const Ids row = read(*rows, r);
    EXPECT_EQ(std::set<uint32_t>(row.begin(), row.end()).size(), row.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, NeighborRowsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mmap" : "Ram"; });

TEST(RamAdjacency, ReservesNoMoreThanTheNodesCanFill) {
  // A degree of four billion over three nodes reserves three slots a row and
  // still accepts every other node.
  auto rows = RamAdjacency::create(3, 0xFFFFFFFEull);
  ASSERT_OK(rows);
  EXPECT_EQ((*rows)->try_add_neighbor(0, 1).kind, Kind::kAdded);
  EXPECT_EQ((*rows)->try_add_neighbor(0, 2).kind, Kind::kAdded);
  Ids out;
  (*rows)->read_row(0, out);
  EXPECT_EQ(out, (Ids{1, 2}));
  // A request no machine can serve is refused, not fatal.
  auto huge = RamAdjacency::create(0xFFFFFFFFull, 0xFFFFFFFEull);
  ASSERT_FALSE(huge.is_ok());
  EXPECT_EQ(huge.error().message(), "Cannot allocate memory (os error 12)");
}

TEST(MmapAdjacency, RowsFileBytes) {
  testing::TempDir dir;
  const std::string one = dir.file("deep/er/one.rows");
  {
    auto rows = create_neighbor_rows_file(durable::posix_file_system(), one, 1, 1);
    ASSERT_OK(rows);
    EXPECT_EQ(file_bytes(one), le_words({kEmptySlot}));
    Ids out = {1};
    (*rows)->read_row(0, out);
    EXPECT_EQ(out, Ids{});
  }
  const std::string path = dir.file("rows.bin");
  {
    std::ofstream(path) << std::string(100000, 'x');  // truncated, not kept
  }
  auto rows = create_neighbor_rows_file(durable::posix_file_system(), path, 3, 4);
  ASSERT_OK(rows);
  EXPECT_EQ(file_bytes(path), std::vector<uint8_t>(48, 0xFF));
  (*rows)->replace_row(1, Ids{1, 2, 3, 4});
  (*rows)->replace_row(1, Ids{5, 7});
  (*rows)->try_add_neighbor(2, 0x01020304u);
  EXPECT_EQ(file_bytes(path),
            le_words({kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,  //
                      5, 7, kEmptySlot, kEmptySlot,                    //
                      0x01020304u, kEmptySlot, kEmptySlot, kEmptySlot}));

  // An id behind an empty slot (as a concurrent replace can leave it) is
  // still found, and a new id goes to the first empty slot.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto words = le_words({kEmptySlot, 9, kEmptySlot, kEmptySlot});
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(words.data()), words.size());
  }
  EXPECT_EQ((*rows)->try_add_neighbor(0, 9).kind, Kind::kAlreadyPresent);
  EXPECT_EQ((*rows)->try_add_neighbor(0, 6).kind, Kind::kAdded);
  const std::vector<uint8_t> bytes = file_bytes(path);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
            le_words({6, 9, kEmptySlot, kEmptySlot}));
}

TEST(MmapAdjacency, LinkAtRowsPathIsReplacedNotFollowed) {
  testing::TempDir dir;
  const std::string victim = dir.file("victim");
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir.file("rows.bin"));
  auto rows = create_neighbor_rows_file(durable::posix_file_system(),
                                        dir.file("rows.bin"), 2, 2);
  ASSERT_OK(rows);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("rows.bin")));
  EXPECT_EQ(file_bytes(dir.file("rows.bin")), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(file_bytes(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
}

TEST(MmapAdjacency, RefusalsInOrder) {
  testing::TempDir dir;
  const std::string path = dir.file("sub/rows.bin");
  struct Case {
    uint64_t n, max_degree;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "max_degree must be > 0"},
      {5, 0, "max_degree must be > 0"},
      {0, 5, "n must be > 0"},
      {1ull << 31, 1ull << 31,
       "size overflow: n=2147483648 max_degree=2147483648 would exceed SSIZE_MAX"},
      {1ull << 40, 1ull << 30,
       "size overflow: n=1099511627776 max_degree=1073741824 would exceed "
       "SSIZE_MAX"},
  };
  for (const Case& c : cases) {
    auto rows = create_neighbor_rows_file(durable::posix_file_system(), path,
                                          c.n, c.max_degree);
    ASSERT_FALSE(rows.is_ok());
    EXPECT_EQ(rows.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub")));
}

TEST(MmapAdjacency, FullDiskIsAnErrorBeforeTheMapIsWritten) {
  testing::TempDir dir;
  durable::FaultFileSystem fs;
  // The only length change is the block reservation.
  fs.fail(durable::FaultOp::kSetLength, "rows.bin", 1, ENOSPC);
  const std::string path = dir.file("rows.bin");
  auto rows = create_neighbor_rows_file(fs, path, 1000, 64);
  ASSERT_FALSE(rows.is_ok());
  EXPECT_EQ(rows.error().message(), "i/o: No space left on device (os error 28)");
  EXPECT_TRUE(std::filesystem::exists(path));  // closed and left on disk
  EXPECT_EQ(fs.calls(durable::FaultOp::kMap), 0u);
}

}  // namespace neighbor_rows_test
}  // namespace
}  // namespace tavrin::vector

// The int_to_uuid store under threads: mints never share an int, readers
// beside a writer see only acknowledged writes, and a writer's at-ack log
// sync never holds readers up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "id_mapping/i2u_store_test_util.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_i2u_concurrency_test {

using namespace i2u_testing;
using ::tavrin::testing::TempDir;

// Drives one store from several threads and checks what the callers see: mints, reads beside a
// writer, and reads while a writer is stuck in its log sync. The first two tests run on stores
// from open_store. The last one opens its store through GatedFileSystem, which wraps the files and
// mappings it hands out so that a sync of a delta log mapping can be stopped on demand. There the
// order is fixed: arm, start the writer, wait until it is held, read, release, join.
TEST(ShadowPageI2uConcurrency, ConcurrentMintsGetDistinctInts) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  // Leaves 4001 ints, 4294963294 to 4294967294 inclusive. The threads mint until allocate_int
  // fails, so running out of ints is what ends them.
  store->raise_next_int(4294967294ull - 4000);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (;;) {
        auto r = store->allocate_int();
        if (!r.is_ok()) return;
        // Each thread appends to its own inner vector, and the outer one was sized beforehand, so
        // no lock is needed.
        got[t].push_back(*r);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 4001u);
  // After sorting, the ints must run without a break: a duplicate or a skipped int shifts a later
  // element and fails here.
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], 4294967294ull - 4000 + i);
  EXPECT_EQ(store->next_int_value(), 4294967295ull);
}

TEST(ShadowPageI2uConcurrency, ReadersRunBesideWriters) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  std::atomic<bool> wrong{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 20000; ++i) {
      if (!store->put(i, uuid_of(i)).is_ok()) wrong = true;
      // Published after put returns; the release pairs with the readers' acquire, so a reader that
      // loads n knows the puts of 0 to n - 1 have returned. It advances even after a failed put,
      // or the readers would spin forever.
      written.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (written.load(std::memory_order_acquire) < 20000) {
        const uint64_t n = written.load(std::memory_order_acquire);
        // With nothing written yet, n - 1 would wrap around to the largest uint64_t.
        if (n == 0) continue;
        const uint64_t i = n - 1;
        if (store->get(i) != uuid_of(i)) wrong = true;
        // The writer may have moved on since n was loaded, so len() may be larger than n but not
        // smaller.
        if (store->len() < n) wrong = true;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(store->len(), 20000u);
}

// Forwards to the real file system; while armed, a sync of a mapping of the
// delta log waits until released, so a test can hold a writer inside its
// at-ack sync.
class GatedFileSystem final : public durable::FileSystem {
 public:
  void arm() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  void wait_until_held() {
    std::unique_lock l(mu_);
    // The predicate also covers a writer that reached the gate before this wait began. held_ is
    // not cleared again, so one instance serves a single hold.
    cv_.wait(l, [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    armed_ = false;
    cv_.notify_all();
  }

  Result<std::unique_ptr<durable::File>> open(const std::string& path,
                                              durable::OpenMode mode) override {
    auto f = base_.open(path, mode);
    if (!f) return f;
    return std::unique_ptr<durable::File>(new GatedFile(*this, std::move(*f)));
  }
  Result<durable::FileInfo> stat(const std::string& p) override {
    return base_.stat(p);
  }
  Status rename(const std::string& a, const std::string& b) override {
    return base_.rename(a, b);
  }
  Status remove(const std::string& p) override { return base_.remove(p); }
  Status create_dir(const std::string& p, bool parents) override {
    return base_.create_dir(p, parents);
  }
  Status sync_dir(const std::string& p) override { return base_.sync_dir(p); }
  Result<std::vector<std::string>> list_dir(const std::string& p) override {
    return base_.list_dir(p);
  }

 private:
  // Called before the real sync. It passes straight through for other paths and while unarmed;
  // otherwise it reports the hold and sleeps until release() clears armed_. The wait gives up mu_,
  // without which release() could not get in.
  void gate(const std::string& path) {
    if (path.find("delta") == std::string::npos) return;
    std::unique_lock l(mu_);
    if (!armed_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !armed_; });
  }

  class GatedRegion final : public durable::MappedRegion {
   public:
    // The base class takes the real mapping's address and size, so loads and stores go straight to
    // it and sync is the one call intercepted. Base classes are initialized before members, so
    // base is still valid there and moved from last.
    GatedRegion(GatedFileSystem& fs, std::string path,
                std::unique_ptr<durable::MappedRegion> base)
        : MappedRegion(base->data(), base->size()),
          fs_(fs),
          path_(std::move(path)),
          base_(std::move(base)) {}
    Status sync(size_t offset, size_t length) override {
      fs_.gate(path_);
      return base_->sync(offset, length);
    }

   private:
    GatedFileSystem& fs_;
    std::string path_;
    std::unique_ptr<durable::MappedRegion> base_;
  };

  class GatedFile final : public durable::File {
   public:
    GatedFile(GatedFileSystem& fs, std::unique_ptr<durable::File> base)
        : fs_(fs), base_(std::move(base)) {}
    const std::string& path() const override { return base_->path(); }
    Result<uint64_t> size() override { return base_->size(); }
    Result<size_t> read_at(uint64_t o, std::span<std::byte> out) override {
      return base_->read_at(o, out);
    }
    Status write_at(uint64_t o, std::span<const std::byte> b) override {
      return base_->write_at(o, b);
    }
    Status set_length(uint64_t n) override { return base_->set_length(n); }
    Status allocate(uint64_t n) override { return base_->allocate(n); }
    Status sync() override { return base_->sync(); }
    // Wraps the mapping together with the file's path, which gate() needs to pick out the delta
    // log.
    Result<std::unique_ptr<durable::MappedRegion>> map(uint64_t o, size_t n,
                                                       bool w) override {
      auto r = base_->map(o, n, w);
      if (!r) return r;
      return std::unique_ptr<durable::MappedRegion>(
          new GatedRegion(fs_, path(), std::move(*r)));
    }

   private:
    GatedFileSystem& fs_;
    std::unique_ptr<durable::File> base_;
  };

  durable::FileSystem& base_ = durable::posix_file_system();
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
};

// Readers never wait for a writer's at-ack sync, and they do not see the
// write until it is acknowledged.
TEST(ShadowPageI2uConcurrency, ReadersDoNotWaitForAWritersLogSync) {
  TempDir dir;
  GatedFileSystem gated;
  auto opened = ShadowPageI2uStore::open_or_create(gated, dir.path(),
                                                   kSmallBase, IdSpace::kU32);
  ASSERT_OK(opened);
  ShadowPageI2uStore& store = **opened;
  // Put before arm(), so its sync passes the gate and int 1 is there to read later.
  ASSERT_OK(store.put(1, uuid_of(1)));

  gated.arm();
  std::thread writer([&] { EXPECT_OK(store.put(2, uuid_of(2))); });
  gated.wait_until_held();  // the writer is inside its sync
  // If readers did wait for the writer, this call would hang instead of failing, since release()
  // comes after it.
  EXPECT_EQ(store.get(1), uuid_of(1));
  EXPECT_EQ(store.get(2), std::nullopt);  // not acknowledged yet
  EXPECT_EQ(store.len(), 1u);
  gated.release();
  writer.join();
  EXPECT_EQ(store.get(2), uuid_of(2));
  EXPECT_EQ(store.len(), 2u);
}

}  // namespace shadow_page_i2u_concurrency_test
}  // namespace
}  // namespace tavrin::id_mapping

// Lookups in the uuid_to_int store with 10M random UUIDs folded into its
// base (built directly with MmapKv, as a compaction writes it: 8-byte
// values, bucket capacity 16), from 1 and 8 threads. Beside it: the bare
// MKV1 base (the store's own cost is the difference), LMDB's mdb_get over
// the same pairs, and an std::unordered_map as the in-memory ceiling. Every
// mapping is faulted in before timing, so page faults are not measured.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "durable/pointer_file.h"
#include "durable/rotating_log.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"

namespace {

using tavrin::durable::posix_file_system;
using tavrin::id_mapping::MmapKv;
using tavrin::id_mapping::MmapKvErrorKind;
using tavrin::id_mapping::MmapKvGeometry;
using tavrin::id_mapping::ShadowPageMmapKv;
using Key = std::array<uint8_t, 16>;

// Compares lookups of the same ten million pairs in the shadow-page store, in its bare base file,
// in LMDB and in a hash map. The Fixture draws the keys, writes the store's files by hand, loads
// LMDB and the map, and then reads through the mapped structures once to warm them. Each value is
// the index of its key. The timed loops share this fixture across threads and only read from it,
// with each thread following its own sequence of keys from next_index.
constexpr uint64_t kKeys = 10'000'000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "uuid_to_int_store_bench: %s\n", what);
  std::abort();
}

void check_mdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    die("lmdb");
  }
}

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h;
    std::memcpy(&h, k.data(), 8);  // random bytes: any 8 of them will do
    return h;
  }
};

struct Fixture {
  std::vector<Key> keys;
  std::string dir;
  std::shared_ptr<MmapKv> base;  // the same file the store serves
  std::unique_ptr<ShadowPageMmapKv> store;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::unordered_map<Key, uint64_t, KeyHash> map;

  Fixture() {
    std::mt19937_64 rng(42);
    keys.resize(kKeys);
    for (Key& k : keys) {
      uint64_t a = rng(), b = rng();
      std::memcpy(k.data(), &a, 8);
      std::memcpy(k.data() + 8, &b, 8);
    }
    dir =
        (std::filesystem::temp_directory_path() / "tavrin-u2i-bench").string();
    // A run that ends in die aborts without running destructors, so its files can still be here.
    // Old LMDB contents would make the appending load fail, because its keys must come after those
    // already stored.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/store");
    build_store();
    build_lmdb();
    map.reserve(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) map.emplace(keys[i], i);
    warm_up();
  }

  // One lookup of every key in each structure, so that every page of every
  // mapping is faulted in before anything is timed.
  void warm_up() {
    // The eight threads split the keys by stride: thread 3 reads keys 3, 11, 19 and so on. Each
    // opens its own read transaction, since an LMDB transaction must not be used by several
    // threads at once.
    std::vector<std::thread> threads;
    constexpr unsigned kThreads = 8;
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        MDB_txn* txn;
        check_mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "read txn");
        std::array<uint8_t, 8> value;
        for (uint64_t i = t; i < kKeys; i += kThreads) {
          if (!store->get(keys[i], value).is_ok()) die("warm store");
          if (!base->get(keys[i], value).is_ok()) die("warm base");
          MDB_val k{16, keys[i].data()};
          MDB_val v;
          if (mdb_get(txn, dbi, &k, &v) != MDB_SUCCESS) die("warm lmdb");
        }
        // A read transaction has nothing to commit, so aborting it is the plain way to end it. It
        // has to end before the environment is closed.
        mdb_txn_abort(txn);
      });
    }
    for (auto& thread : threads) thread.join();
  }

  ~Fixture() {
    // The handles are let go before the directory they use is removed. Members would otherwise be
    // destroyed only after this body, when the files are already gone.
    store.reset();
    base.reset();
    if (env != nullptr) mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }

  // Generation 1: base-1.mkv holding every key, an empty delta-2.log and
  // the head naming both.
  void build_store() {
    const std::string store_dir = dir + "/store";
    MmapKvGeometry g =
        MmapKv::plan_geometry({0, 16, 8, 16, 12}, 12, 8 << 20, kKeys);
    // Each pass creates a file and loads it from key 0. If a put is refused for lack of room, the
    // pass ends, its handle is destroyed and the next pass tries a larger geometry.
    for (;;) {
      auto created =
          MmapKv::create(posix_file_system(), store_dir + "/base-1.mkv", g);
      if (!created.is_ok()) die("create base");
      bool refused = false;
      for (uint64_t i = 0; i < kKeys && !refused; ++i) {
        auto put = (*created)->put(
            keys[i],
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&i), 8));
        if (!put.is_ok()) {
          if (put.error().kind() != MmapKvErrorKind::kDirectoryFull &&
              put.error().kind() != MmapKvErrorKind::kDimensionOverflow)
            die("put");
          refused = true;
        }
      }
      if (!refused) {
        // The base is synced before the head that names it is written, so the head does not point
        // at data still waiting to reach the disk.
        if (!(*created)->sync().is_ok()) die("sync base");
        break;
      }
      g.max_global_depth += 1;
      g.sparse_file_size *= 2;
    }
    // Opening the log creates it, and the returned handle is dropped at once. The file must exist
    // under the name that the head gives as delta.
    if (!tavrin::durable::RotatingLog::open_fixed_log(
             posix_file_system(), store_dir + "/delta-2.log",
             tavrin::durable::LogUse::kUuidToInt)
             .is_ok())
      die("delta log");
    tavrin::durable::PointerFile head(store_dir + "/head");
    head.set("base", "base-1.mkv");
    head.set("delta", "delta-2.log");
    head.set("current_generation", "1");
    if (!head.write_atomic(posix_file_system()).is_ok()) die("head");

    // The head is in place by now, so this opens the generation just written. The numbers repeat
    // those given to plan_geometry above.
    auto opened = ShadowPageMmapKv::open_or_create(
        posix_file_system(), store_dir, {8 << 20, 16, 8, 16, 12});
    if (!opened.is_ok()) die(opened.error().message().c_str());
    store = std::move(*opened);
    // A second, separate opening of the same file lets BM_BareBaseGet skip the store's own layer
    // while reading identical data.
    auto bare = MmapKv::open(posix_file_system(), store_dir + "/base-1.mkv");
    if (!bare.is_ok()) die("open base");
    base = std::move(*bare);
  }

  // The same pairs in LMDB, loaded in key order.
  void build_lmdb() {
    const std::string path = dir + "/lmdb";
    std::filesystem::create_directories(path);
    check_mdb(mdb_env_create(&env), "mdb_env_create");
    // The map size is the upper limit for the database and is set before the environment is
    // opened. The raw pairs take 240 MB, so 4 GiB leaves ample room for page overhead.
    check_mdb(mdb_env_set_mapsize(env, size_t{4} << 30), "mdb_env_set_mapsize");
    // With MDB_NOSYNC the commits do not flush to disk, which speeds up the load; the forced
    // mdb_env_sync at the end does it once.
    check_mdb(mdb_env_open(env, path.c_str(), MDB_NOTLS | MDB_NOSYNC, 0644),
              "mdb_env_open");
    // Sorting indices leaves keys in place, which matters because a key's position is its value.
    // If the smallest key is keys[7], the first pair written has the value 7.
    std::vector<uint32_t> order(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    constexpr uint64_t kBatch = 1'000'000;
    for (uint64_t from = 0; from < kKeys; from += kBatch) {
      MDB_txn* txn;
      check_mdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      // The database handle is opened in the first transaction and stays valid after its commit,
      // so the other nine batches and all readers use the same dbi.
      if (from == 0)
        check_mdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
      for (uint64_t j = from; j < std::min(kKeys, from + kBatch); ++j) {
        uint64_t value = order[j];
        MDB_val k{16, keys[order[j]].data()};
        MDB_val v{8, &value};
        // MDB_APPEND skips the search for the insert position and demands keys in rising order. A
        // key that is out of order or repeated returns an error and ends the run.
        check_mdb(mdb_put(txn, dbi, &k, &v, MDB_APPEND), "mdb_put");
      }
      check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
    }
    check_mdb(mdb_env_sync(env, 1), "mdb_env_sync");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A random-looking walk over all keys, different per thread.
uint64_t next_index(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  // The shift drops the low 11 bits before the remainder picks an index. The state lives in the
  // caller, so threads share nothing here.
  return (state >> 11) % kKeys;
}

void BM_StoreGet(benchmark::State& state) {
  Fixture& f = fixture();
  // Start values lie 7919 apart: 12345 for thread 0, 20264 for thread 1. The other benchmarks use
  // the same formula, so a given thread visits the same keys in each.
  uint64_t walk = 12345 + state.thread_index() * 7919;
  std::array<uint8_t, 8> value;
  for (auto _ : state) {
    auto got = f.store->get(f.keys[next_index(walk)], value);
    // Every probed key was loaded, so a miss is as wrong as an error, and either one stops the
    // run.
    if (!got.is_ok() || !*got) die("store get");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareBaseGet(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  std::array<uint8_t, 8> value;
  for (auto _ : state) {
    auto got = f.base->get(f.keys[next_index(walk)], value);
    if (!got.is_ok() || !*got) die("base get");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBaseGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_LmdbGet(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  MDB_txn* txn;
  // One transaction per thread serves the whole loop, so its start and end are not part of the
  // timed lookups.
  check_mdb(mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn), "read txn");
  for (auto _ : state) {
    MDB_val k{16, f.keys[next_index(walk)].data()};
    MDB_val v;
    if (mdb_get(txn, f.dbi, &k, &v) != MDB_SUCCESS) die("mdb_get");
    // LMDB sets v to point into its map and copies no value, whereas the store and base lookups
    // are handed a buffer.
    benchmark::DoNotOptimize(v);
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedMapGet(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t walk = 12345 + state.thread_index() * 7919;
  for (auto _ : state) {
    auto it = f.map.find(f.keys[next_index(walk)]);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Durable minting through the id mapper: every iteration is get_or_assign of
// a UUID never seen before (a lookup, then an int_to_uuid and a uuid_to_int
// append), at-ack (each mint synced before it returns) and deferred with a
// flush every 1000 mints. Beside it, LMDB doing the same work per mint (a
// write transaction that looks the UUID up and puts both directions), with
// sync on (each commit synced) and off (an env sync every 1000 commits).
// Files live under the system's temporary directory; set TMPDIR to measure
// another disk.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "durable/file_system.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace {

using tavrin::id_mapping::BinaryIdMapper;
using tavrin::id_mapping::BinaryIdMapperParams;
using tavrin::id_mapping::UuidBytes;

constexpr uint64_t kFlushEvery = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "binary_id_mapper_bench: %s\n", what.c_str());
  std::abort();
}

void check_mdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(std::string(what) + ": " + mdb_strerror(rc));
}

// A fresh directory for one run.
std::string fresh_dir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The n-th UUID of a run: random-looking, distinct.
UuidBytes uuid_of(uint64_t n) {
  UuidBytes u;
  const uint64_t a = (n + 1) * 0x9E3779B97F4A7C15ull;
  const uint64_t b = a ^ (a >> 29) ^ n;
  std::memcpy(u.data(), &a, 8);
  std::memcpy(u.data() + 8, &b, 8);
  return u;
}

void mapper_mints(benchmark::State& state, bool deferred) {
  const std::string dir = fresh_dir("tavrin-mapper-bench");
  auto opened = BinaryIdMapper::open_or_create(
      tavrin::durable::posix_file_system(),
      BinaryIdMapperParams::for_paths(dir + "/u2i", dir + "/i2u"));
  if (!opened) die(opened.error().message());
  BinaryIdMapper& mapper = **opened;
  if (deferred &&
      !mapper.set_log_durability(tavrin::durable::LogDurability::kDeferred))
    die("set_log_durability");
  uint64_t n = 0;
  for (auto _ : state) {
    auto minted = mapper.get_or_assign(uuid_of(n));
    if (!minted) die(minted.error().message());
    if (deferred && ++n % kFlushEvery == 0 && !mapper.flush()) die("flush");
    if (!deferred) ++n;
  }
  if (deferred && !mapper.flush()) die("flush");
  state.SetItemsProcessed(state.iterations());
  opened->reset();
  std::filesystem::remove_all(dir);
}

void BM_MapperMintAtAck(benchmark::State& state) { mapper_mints(state, false); }
BENCHMARK(BM_MapperMintAtAck)->UseRealTime();

void BM_MapperMintDeferredFlushEvery1000(benchmark::State& state) {
  mapper_mints(state, true);
}
BENCHMARK(BM_MapperMintDeferredFlushEvery1000)->UseRealTime();

void lmdb_mints(benchmark::State& state, bool sync) {
  const std::string dir = fresh_dir("tavrin-mapper-bench-lmdb");
  MDB_env* env;
  check_mdb(mdb_env_create(&env), "mdb_env_create");
  check_mdb(mdb_env_set_maxdbs(env, 2), "mdb_env_set_maxdbs");
  check_mdb(mdb_env_set_mapsize(env, size_t{4} << 30), "mdb_env_set_mapsize");
  check_mdb(mdb_env_open(env, dir.c_str(), sync ? 0 : MDB_NOSYNC, 0644),
            "mdb_env_open");
  MDB_dbi forward, reverse;
  {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    check_mdb(mdb_dbi_open(txn, "u2i", MDB_CREATE, &forward), "dbi u2i");
    check_mdb(mdb_dbi_open(txn, "i2u", MDB_CREATE | MDB_INTEGERKEY, &reverse),
              "dbi i2u");
    check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  uint64_t next_int = 0;
  for (auto _ : state) {
    UuidBytes u = uuid_of(next_int);
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val key{16, u.data()};
    MDB_val found;
    if (mdb_get(txn, forward, &key, &found) != MDB_NOTFOUND) die("mapped");
    uint64_t value = next_int++;
    MDB_val int_key{8, &value};
    MDB_val uuid_value{16, u.data()};
    check_mdb(mdb_put(txn, reverse, &int_key, &uuid_value, MDB_APPEND),
              "put i2u");
    MDB_val int_value{8, &value};
    check_mdb(mdb_put(txn, forward, &key, &int_value, 0), "put u2i");
    check_mdb(mdb_txn_commit(txn), "mdb_txn_commit");
    if (!sync && next_int % kFlushEvery == 0)
      check_mdb(mdb_env_sync(env, 1), "mdb_env_sync");
  }
  if (!sync) check_mdb(mdb_env_sync(env, 1), "mdb_env_sync");
  state.SetItemsProcessed(state.iterations());
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}

void BM_LmdbMintSyncOn(benchmark::State& state) { lmdb_mints(state, true); }
BENCHMARK(BM_LmdbMintSyncOn)->UseRealTime();

void BM_LmdbMintSyncOffEvery1000(benchmark::State& state) {
  lmdb_mints(state, false);
}
BENCHMARK(BM_LmdbMintSyncOffEvery1000)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

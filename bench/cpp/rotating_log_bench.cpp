// Rotating log: append throughput by durability mode, at-ack latency (with
// the bytes it sends to the device, beside the same durability by pwrite and
// fdatasync), and the open scan, each beside the plain-C floor it cannot
// beat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "durable/log_format.h"
#include "durable/rotating_log.h"

namespace {

using namespace tavrin::durable;

constexpr uint64_t kRecordBytes = kFixedFrameSize;  // 52

// A fresh directory on the same disk as the test temp files.
class BenchDir {
 public:
  BenchDir() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("tavrin-bench-" + std::to_string(rd())))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

FixedRecord make_record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.first_field.fill(static_cast<uint8_t>(sequence));
  r.second_field.fill(static_cast<uint8_t>(sequence >> 8));
  return r;
}

RotatingLog open_log(const std::string& path) {
  auto opened = RotatingLog::open_fixed_log(posix_file_system(), path,
                                            LogUse::kUuidToInt);
  if (!opened) std::abort();
  return std::move(opened->log);
}

void BM_AppendDeferred(benchmark::State& state) {
  BenchDir dir;
  RotatingLog log = open_log(dir.file("d.log"));
  if (!log.set_durability(LogDurability::kDeferred).is_ok()) std::abort();
  uint64_t seq = 0;
  for (auto _ : state) {
    if (!log.append_fixed_record(make_record(++seq)).is_ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(seq * kRecordBytes));
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
BENCHMARK(BM_AppendDeferred);

// One iteration = a batch of 1024 appends closed by one at-ack range sync.
void BM_AppendBatch1024(benchmark::State& state) {
  BenchDir dir;
  RotatingLog log = open_log(dir.file("b.log"));
  uint64_t seq = 0;
  for (auto _ : state) {
    log.begin_batch();
    for (int i = 0; i < 1024; ++i)
      if (!log.append_fixed_record(make_record(++seq)).is_ok()) std::abort();
    if (!log.sync_dirty_range().is_ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(seq * kRecordBytes));
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
BENCHMARK(BM_AppendBatch1024)->UseRealTime();

// The floor of an append: copy 52 bytes and checksum 48 of them.
void BM_MemcpyCrc32Record(benchmark::State& state) {
  std::vector<std::byte> arena(64 << 20);
  uint64_t seq = 0, at = 0;
  std::byte frame[kRecordBytes];
  encode_fixed_frame(frame, make_record(1));
  for (auto _ : state) {
    ++seq;
    if (at + kRecordBytes > arena.size()) at = 0;
    std::memcpy(frame + 4, &seq, 8);
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(frame), 48);
    std::memcpy(frame + 48, &crc, 4);
    std::memcpy(arena.data() + at, frame, kRecordBytes);
    at += kRecordBytes;
    benchmark::DoNotOptimize(arena.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(seq * kRecordBytes));
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
BENCHMARK(BM_MemcpyCrc32Record);

// Bytes this process has sent to the block device (writeback it caused).
uint64_t device_bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

void BM_AppendAtAck(benchmark::State& state) {
  BenchDir dir;
  RotatingLog log = open_log(dir.file("a.log"));
  uint64_t seq = 0;
  const uint64_t written = device_bytes_written();
  for (auto _ : state) {
    if (!log.append_fixed_record(make_record(++seq)).is_ok()) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(seq));
  state.counters["device_bytes_per_op"] =
      benchmark::Counter(static_cast<double>(device_bytes_written() - written),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AppendAtAck)->UseRealTime()->MinTime(3.0);

// The floor of a durable append: pwrite the 52 bytes, fdatasync.
void BM_PwriteFdatasync(benchmark::State& state) {
  BenchDir dir;
  int fd = ::open(dir.file("p.log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::byte frame[kRecordBytes];
  encode_fixed_frame(frame, make_record(1));
  uint64_t seq = 0;
  off_t at = 0;
  for (auto _ : state) {
    ++seq;
    if (::pwrite(fd, frame, kRecordBytes, at) !=
        static_cast<ssize_t>(kRecordBytes))
      std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    at += kRecordBytes;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}
BENCHMARK(BM_PwriteFdatasync)->UseRealTime()->MinTime(3.0);

// The at-ack append's durability by write calls instead of the mapping: on
// a file reserved as the log's is (fallocate), pwrite the frame, fdatasync,
// pwrite the header's next offset, fdatasync (the frame durable before the
// header names it, as the two msyncs of an append order them).
void BM_PwriteFrameThenHeader(benchmark::State& state) {
  BenchDir dir;
  int fd = ::open(dir.file("h.log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::fallocate(fd, 0, 0, kLogMinFileSize) != 0) std::abort();
  if (::fdatasync(fd) != 0) std::abort();
  std::byte frame[kRecordBytes];
  encode_fixed_frame(frame, make_record(1));
  uint64_t seq = 0;
  uint64_t at = kLogHeaderSize;
  const uint64_t written = device_bytes_written();
  for (auto _ : state) {
    ++seq;
    if (at + kRecordBytes > kLogMinFileSize) at = kLogHeaderSize;
    if (::pwrite(fd, frame, kRecordBytes, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(kRecordBytes))
      std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    at += kRecordBytes;
    if (::pwrite(fd, &at, 8, 24) != 8) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(seq));
  state.counters["device_bytes_per_op"] =
      benchmark::Counter(static_cast<double>(device_bytes_written() - written),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PwriteFrameThenHeader)->UseRealTime()->MinTime(3.0);

// A 256 MB log of fixed records, written once per process.
class ScanFixture {
 public:
  static ScanFixture& get() {
    static ScanFixture fixture;
    return fixture;
  }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }
  const std::vector<std::byte>& image() const { return image_; }

 private:
  ScanFixture() : path_(dir_.file("scan.log")) {
    RotatingLog log = open_log(path_);
    if (!log.set_deferred_sync(true).is_ok()) std::abort();
    const uint64_t records = (256ull << 20) / kRecordBytes;
    for (uint64_t s = 1; s <= records; ++s)
      if (!log.append_fixed_record(make_record(s)).is_ok()) std::abort();
    if (!log.set_deferred_sync(false).is_ok()) std::abort();
    bytes_ = log.write_position() - kLogHeaderSize;
    image_.resize(bytes_);
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, image_.data(), bytes_, kLogHeaderSize) !=
                      static_cast<ssize_t>(bytes_))
      std::abort();
    ::close(fd);
  }
  BenchDir dir_;
  std::string path_;
  uint64_t bytes_ = 0;
  std::vector<std::byte> image_;
};

void BM_OpenScan256MB(benchmark::State& state) {
  ScanFixture& f = ScanFixture::get();
  for (auto _ : state) {
    auto opened = RotatingLog::open_fixed_log(posix_file_system(), f.path(),
                                              LogUse::kUuidToInt);
    if (!opened || opened->records.size() != f.bytes() / kRecordBytes)
      std::abort();
    benchmark::DoNotOptimize(opened->records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}
BENCHMARK(BM_OpenScan256MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crc32Whole256MB(benchmark::State& state) {
  ScanFixture& f = ScanFixture::get();
  for (auto _ : state) {
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(f.image().data()),
                        static_cast<uInt>(f.bytes()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}
BENCHMARK(BM_Crc32Whole256MB)->Unit(benchmark::kMillisecond);

// The same bytes checksummed frame by frame, as the scan must.
void BM_Crc32PerFrame256MB(benchmark::State& state) {
  ScanFixture& f = ScanFixture::get();
  for (auto _ : state) {
    uLong acc = 0;
    const auto* p = reinterpret_cast<const Bytef*>(f.image().data());
    for (uint64_t at = 0; at + kRecordBytes <= f.bytes(); at += kRecordBytes)
      acc ^= ::crc32(0, p + at, kRecordBytes - 4);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
}
BENCHMARK(BM_Crc32PerFrame256MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

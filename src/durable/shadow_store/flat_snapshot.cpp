/*
 * Keeps fixed-size records in one anonymous mapping that is filled by push(), ordered by sort()
 * and searched by find(). create() fixes the capacity for good, since the mapping does not grow.
 * The calls must come in that order, because find() is a binary search over the sorted bytes.
 * Sorting and searching read the key as big-endian words, so both follow the same order.
 */
#include "durable/shadow_store/flat_snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "common/coding.h"
#include "common/fatal.h"

namespace tavrin::durable::shadow_store {
namespace {

struct Record {
  uint8_t bytes[kSnapshotRecordSize];
};
// sort() lays Record over the mapped bytes, so padding would shift each record after the first.
static_assert(sizeof(Record) == kSnapshotRecordSize);

// Word i of a record as a big-endian number: comparing the four words in
// order is comparing the 32 bytes.
inline uint64_t word(const uint8_t* record, size_t i) {
  return load_be64(record + 8 * i);
}

// Strict ordering as std::sort requires: equal records give false both ways.
inline bool record_less(const Record& a, const Record& b) {
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t x = word(a.bytes, i);
    const uint64_t y = word(b.bytes, i);
    if (x != y) return x < y;
  }
  return false;
}

// Compares the first `words` words of a record with a key.
inline int compare_key(const uint8_t* record, const uint64_t* key,
                       size_t words) {
  for (size_t i = 0; i < words; ++i) {
    const uint64_t x = word(record, i);
    if (x != key[i]) return x < key[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

Result<FlatSnapshot> FlatSnapshot::create(uint64_t capacity, bool prefault) {
  FlatSnapshot snapshot;
  if (capacity == 0) return snapshot;
  uint64_t bytes;
  // Checked before mapping, since a wrapped product would map too little for the capacity: 2^59
  // records of 32 bytes already reach 2^64.
  if (__builtin_mul_overflow(capacity, uint64_t{kSnapshotRecordSize}, &bytes))
    return Status::io_error("FlatSnapshot: " + std::to_string(capacity) +
                            " records overflow the address space");
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0),
                   -1, 0);
  if (p == MAP_FAILED) {
    // errno is saved before the message is built, because string allocation may change it.
    const Status cause = Status::from_errno(errno);
    return Status::io_error("FlatSnapshot: mapping " + std::to_string(bytes) +
                                " bytes for " + std::to_string(capacity) +
                                " records: " + cause.message(),
                            cause.os_error());
  }
  snapshot.data_ = static_cast<uint8_t*>(p);
  snapshot.capacity_ = capacity;
  return snapshot;
}

FlatSnapshot::FlatSnapshot(FlatSnapshot&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

FlatSnapshot& FlatSnapshot::operator=(FlatSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FlatSnapshot::~FlatSnapshot() { release(); }

// Unmaps by capacity_, the length that was mapped, not by size_. The fields are reset so that a
// further call does nothing.
void FlatSnapshot::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_ * kSnapshotRecordSize);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

void FlatSnapshot::push(const SnapshotRecord& record) {
  if (size_ >= capacity_)
    fatal("FlatSnapshot overflow: capacity " + std::to_string(capacity_) +
          " records, push #" + std::to_string(size_ + 1));
  std::memcpy(data_ + size_ * kSnapshotRecordSize, record.data(),
              kSnapshotRecordSize);
  ++size_;
}

void FlatSnapshot::sort() {
  if (size_ < 2) return;
  Record* first = reinterpret_cast<Record*>(data_);
  std::sort(first, first + size_, record_less);
}

// An 8-byte key compares one word and a 16-byte key two, which is all that k has room for. A
// tombstone is returned like a value, so the caller has to test the present byte.
const uint8_t* FlatSnapshot::find(std::span<const uint8_t> key) const {
  const size_t words = key.size() / 8;
  uint64_t k[2] = {0, 0};
  for (size_t i = 0; i < words; ++i) k[i] = load_be64(key.data() + 8 * i);
  uint64_t lo = 0;
  uint64_t hi = size_;
  // The match, if there is one, lies in [lo, hi). With 5 records the first probe is 2; a smaller
  // key leaves [0, 2), a larger one [3, 5).
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compare_key(record(mid), k, words);
    if (c == 0) return record(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace tavrin::durable::shadow_store

// Reads and writes of MKV1 files: the lock-free get, put, iteration and the
// entry count. Splits are in mmap_kv_split.cpp.
#include "id_mapping/mmap_kv/mmap_kv.h"

#include <algorithm>
#include <cstring>

#include "common/fatal.h"
#include "common/prefetch.h"
#include "durable/mapped_words.h"
#include "id_mapping/mmap_kv/mmap_kv_slot.h"

namespace tavrin::id_mapping {
namespace {

using mkv1::SlotImage;
using mkv1::SlotState;

// Rounds get() may spend on misses during which the key's route changed.
constexpr int kGetAttempts = 64;
// Rounds of put(): one is spent when the route changes before the shard mutex is held, and one on
// each split of a full bucket.
constexpr int kPutAttempts = 32;
// Tries at a stable directory sequence before the reader takes the directory lock instead.
constexpr uint32_t kDirectoryTries = 65536;
// Tries at one bucket's sequence before the reader takes its shard mutex instead.
constexpr uint32_t kBucketSpinBudget = 65536;

// The first slot word an occupied slot holding the key must have, and the
// bits of it that the state byte and the key cover.
struct KeyPrefix {
  uint64_t expect = 0;
  uint64_t mask = 0;

  // A 16-byte key gives n = 7: the state byte and seven key bytes fill the word and the mask is
  // all ones. A 3-byte key gives n = 3 and the mask 0xFFFFFFFF, so the value bytes that follow it
  // in the word are ignored.
  explicit KeyPrefix(std::span<const uint8_t> key) {
    uint8_t bytes[8] = {static_cast<uint8_t>(SlotState::kOccupied)};
    size_t n = std::min<size_t>(key.size(), 7);
    std::memcpy(bytes + 1, key.data(), n);
    std::memcpy(&expect, bytes, 8);
    // A shift by 64 bits is undefined, so the full word has a branch of its own.
    mask = (n + 1 == 8) ? ~uint64_t{0} : ((uint64_t{1} << (8 * (n + 1))) - 1);
  }
};

}  // namespace

// Reads the global depth and the hash's directory entry as one matching pair. The pair counts only
// when the directory sequence is even and the same before and after the read; otherwise a depth
// from before a doubling could be combined with an entry from after it.
MmapKv::Snapshot MmapKv::directory_snapshot(uint64_t hash) const {
  const std::byte* seq = header(mkv1::kOffDirectorySeq);
  const std::byte* depth = header(mkv1::kOffGlobalDepth);
  auto read = [&] {
    // Clamped, so that no depth found in the header yields an index beyond what the geometry's
    // largest depth allows.
    const uint32_t g =
        std::min(durable::mapped::load32(depth, std::memory_order_acquire),
                 geometry_.max_global_depth);
    const uint32_t b =
        durable::mapped::load32(directory_entry(mkv1::directory_index(hash, g)),
                                std::memory_order_acquire);
    return Snapshot{b, g};
  };
  durable::mapped::SpinWait wait;
  for (uint32_t tries = 0; tries < kDirectoryTries; ++tries) {
    const uint64_t s = durable::mapped::load64(seq, std::memory_order_acquire);
    if ((s & 1) == 0) {
      const Snapshot snap = read();
      if (durable::mapped::load64(seq, std::memory_order_acquire) == s)
        return snap;
    }
    wait.pause();
  }
  // A long doubling (or a sequence frozen odd by someone else): every
  // writer of the directory holds the directory lock, so a read under it is
  // exact. An unvalidated read could route a key to the wrong bucket.
  MutexLock directory(&directory_lock_);
  return read();
}

// Looks for the key in bucket b without a lock at first. A scan counts only if the bucket's
// sequence was even and nonzero before it and unchanged after it. The value reaches value_out on a
// hit alone; kUnreadable comes with *reason set.
MmapKv::ReadOutcome MmapKv::read_bucket(uint32_t b,
                                        std::span<const uint8_t> key,
                                        uint8_t* value_out,
                                        const char** reason) const {
  // Checked before any address is formed from b, since the entry comes from the file.
  if (b >= bucket_room_) {
    *reason = "directory names a bucket beyond the end of the file";
    return ReadOutcome::kUnreadable;
  }
  const std::byte* bp = bucket(b);
  const std::byte* seq = bp + mkv1::kBucketSeq;
  // The whole bucket is read: ask for all its lines at once, so that the
  // slots arrive beside the header rather than one line after another.
  for (uint64_t line = 0; line < layout_.bucket_size; line += 64)
    prefetch_for_read(bp + line);
  const KeyPrefix prefix(key);
  const size_t ks = key.size();
  const size_t vs = geometry_.val_size;
  // The leading 1 is the state byte, and the 7 rounds up to whole words. A 16-byte key with an
  // 8-byte value gives key_words = 24 / 8 = 3 and all_words = 32 / 8 = 4.
  const size_t key_words = (1 + ks + 7) / 8;
  const size_t all_words = (1 + ks + vs + 7) / 8;
  SlotImage img;
  // The scan copies into this buffer, and finish() passes it on only once the sequence is
  // confirmed, so a half-written value never reaches the caller. It has room for a val_size of up
  // to 256.
  uint8_t value[256];
  auto scan = [&] {
    for (uint32_t j = 0; j < geometry_.bucket_capacity; ++j) {
      const std::byte* s = slot(const_cast<std::byte*>(bp), j);
      img.words[0] = mkv1::load_slot_word0(s);
      // One comparison settles the state and up to seven key bytes, so a slot that differs there
      // costs a single load.
      if ((img.words[0] & prefix.mask) != prefix.expect) continue;
      mkv1::load_slot(s, img, 1, key_words);
      // Byte 8 of the image is key byte 7, because the state byte comes first; the seven before it
      // were compared above.
      if (ks > 7 && std::memcmp(img.bytes() + 8, key.data() + 7, ks - 7) != 0)
        continue;
      // The word where the key ends may already hold the first value bytes; it was loaded with the
      // key, so loading goes on from key_words.
      mkv1::load_slot(s, img, key_words, all_words);
      std::memcpy(value, img.bytes() + 1 + ks, vs);
      return true;
    }
    return false;
  };
  auto finish = [&](bool hit) {
    if (hit) std::memcpy(value_out, value, vs);
    return hit ? ReadOutcome::kHit : ReadOutcome::kMiss;
  };
  const char* const kZero =
      "bucket seq is 0 (directory routes into the untouched sparse region)";

  durable::mapped::SpinWait wait;
  for (uint32_t spins = 0; spins < kBucketSpinBudget; ++spins) {
    const uint64_t t = durable::mapped::load64(seq, std::memory_order_acquire);
    // Tested before the parity: zero is even, and would otherwise pass for a stable bucket and
    // turn an unwritten one into a plain miss.
    if (t == 0) {
      *reason = kZero;
      return ReadOutcome::kUnreadable;
    }
    if ((t & 1) == 0) {
      const bool hit = scan();
      if (durable::mapped::load64(seq, std::memory_order_acquire) == t)
        return finish(hit);
      continue;  // changed under the scan: look again at once
    }
    wait.pause();
  }
  // The budget is spent. Every writer of the bucket holds its shard mutex
  // while the sequence is odd, so under that mutex an odd sequence has no
  // live writer behind it, and an even one cannot move.
  MutexLock writers(&shards_[mkv1::shard_of(b)]);
  const uint64_t t = durable::mapped::load64(seq, std::memory_order_acquire);
  if (t == 0) {
    *reason = kZero;
    return ReadOutcome::kUnreadable;
  }
  if (t & 1) {
    *reason =
        "SeqLock spin budget exhausted with seq frozen odd (no live writer "
        "exists to resolve it)";
    return ReadOutcome::kUnreadable;
  }
  return finish(scan());
}

// Tells whether the key is present, with its value in value_out. Without a frozen directory, a
// miss or an unreadable bucket is believed only if the route was the same before and after the
// scan, because a split in between may have moved the key. A key of another length is simply
// absent.
Result<bool, MmapKvError> MmapKv::get(std::span<const uint8_t> key,
                                      std::span<uint8_t> value_out) const {
  if (key.size() != geometry_.key_size) return false;
  TAVRIN_CHECK(value_out.size() >= geometry_.val_size,
               "MmapKv::get: value buffer shorter than val_size");
  const uint64_t hash = mkv1::key_hash(key);
  const char* reason = nullptr;
  if (!frozen_directory_.empty()) {
    // No writer: the copied directory is exact, and no key moves.
    const uint32_t b =
        frozen_directory_[mkv1::directory_index(hash, frozen_depth_)];
    const ReadOutcome r = read_bucket(b, key, value_out.data(), &reason);
    if (r == ReadOutcome::kUnreadable)
      return unreadable_bucket(reason, b, frozen_depth_);
    return r == ReadOutcome::kHit;
  }
  for (int attempt = 0; attempt < kGetAttempts; ++attempt) {
    const Snapshot before = directory_snapshot(hash);
    ReadOutcome r = read_bucket(before.bucket, key, value_out.data(), &reason);
    // A hit needs no second snapshot: the key itself was matched under a confirmed sequence.
    if (r == ReadOutcome::kHit) return true;
    const Snapshot after = directory_snapshot(hash);
    if (after != before) continue;  // the key may have moved: look again
    if (r == ReadOutcome::kMiss) return false;
    return unreadable_bucket(reason, before.bucket, before.global_depth);
  }
  // An error rather than false: the key may well be present.
  return MmapKvError::store_unreadable(
      "get() retry budget exhausted under sustained directory churn in " +
      path_);
}

MmapKvError MmapKv::unreadable_bucket(const char* reason, uint32_t bucket,
                                      uint32_t global_depth) const {
  return MmapKvError::store_unreadable(
      std::string(reason) + " — bucket " + std::to_string(bucket) +
      " via a stable directory snapshot (global_depth " +
      std::to_string(global_depth) + ") in " + path_);
}

// Copies the directory into memory, after which get() routes through the copy without sequence
// checks and put() stops at its check. Call it only once nothing writes the file any more.
void MmapKv::freeze_directory() {
  frozen_depth_ =
      std::min(durable::mapped::load32(header(mkv1::kOffGlobalDepth),
                                       std::memory_order_acquire),
               geometry_.max_global_depth);
  // At least 1, even at depth 0, so a frozen directory is never empty and empty() can tell whether
  // the freeze took place.
  const uint64_t entries = uint64_t{1} << frozen_depth_;
  // From a quarter of a huge page up, the copy takes a whole one: a lookup
  // then routes without a TLB miss.
  constexpr uint64_t kHugeEntries = kLargeBlockBytes / sizeof(uint32_t);
  // The capacity is rounded up to a multiple of kHugeEntries: a quarter or a half takes one whole
  // block, twice kHugeEntries takes exactly two. Reserving first means the resize below does not
  // allocate again.
  if (entries >= kHugeEntries / 4)
    frozen_directory_.reserve((entries + kHugeEntries - 1) / kHugeEntries *
                              kHugeEntries);
  frozen_directory_.resize(entries);
  // Nothing writes the file any more: a plain copy.
  std::memcpy(frozen_directory_.data(), directory_entry(0),
              entries * sizeof(uint32_t));
}

// Finds the entry that routes the key, in the frozen copy or in the file. It checks no sequence,
// so during a doubling the entry may be out of date: good enough for a prefetch, not for an
// answer.
const std::byte* MmapKv::route_entry(std::span<const uint8_t, 16> key) const {
  if (!frozen_directory_.empty())
    return reinterpret_cast<const std::byte*>(
        &frozen_directory_[mkv1::directory_index(mkv1::key_hash(key),
                                                 frozen_depth_)]);
  const uint32_t g =
      std::min(durable::mapped::load32(header(mkv1::kOffGlobalDepth),
                                       std::memory_order_relaxed),
               geometry_.max_global_depth);
  return directory_entry(mkv1::directory_index(mkv1::key_hash(key), g));
}

// Run this well before prefetch_bucket() for the same key: that one has to load the entry, and
// would wait for the line asked for here.
void MmapKv::prefetch_route(std::span<const uint8_t, 16> key) const {
  prefetch_for_read(route_entry(key));
}

void MmapKv::prefetch_bucket(std::span<const uint8_t, 16> key) const {
  const uint32_t b =
      durable::mapped::load32(route_entry(key), std::memory_order_relaxed);
  // Only a hint, so a bad entry is passed over in silence; the lookup itself reports it.
  if (b >= bucket_room_) return;
  const std::byte* bp = bucket(b);
  for (uint64_t line = 0; line < layout_.bucket_size; line += 64)
    prefetch_for_read(bp + line);
}

Result<std::optional<Bytes>, MmapKvError> MmapKv::get(
    std::span<const uint8_t> key) const {
  // Sized to val_size, as the check in the other overload demands.
  Bytes value(geometry_.val_size);
  auto found = get(key, value);
  if (!found) return found.error();
  if (!*found) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(value));
}

// Inserts the key or overwrites its value, returning the old value, or none for a new key. It
// routes without a lock, takes the bucket's shard mutex and checks the route again; a full bucket
// is split and the put starts over.
Result<std::optional<Bytes>, MmapKvError> MmapKv::put(
    std::span<const uint8_t> key, std::span<const uint8_t> value) {
  TAVRIN_CHECK(frozen_directory_.empty(),
               "MmapKv::put: the file's directory was frozen");
  if (key.size() != geometry_.key_size)
    return MmapKvError::invalid_file("key length " +
                                     std::to_string(key.size()) +
                                     " doesn't match configured key_size " +
                                     std::to_string(geometry_.key_size));
  if (value.size() != geometry_.val_size)
    return MmapKvError::invalid_file("val length " +
                                     std::to_string(value.size()) +
                                     " doesn't match configured val_size " +
                                     std::to_string(geometry_.val_size));

  const uint64_t hash = mkv1::key_hash(key);
  const size_t ks = key.size();
  const size_t nwords = slot_words();
  const size_t key_words = (1 + ks + 7) / 8;
  SlotImage img;
  for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
    const uint32_t b = directory_snapshot(hash).bucket;
    MutexLock shard(&shards_[mkv1::shard_of(b)]);
    // A split may have moved the hash to another bucket before the mutex was held. Written here,
    // the key would lie where no lookup goes.
    if (directory_snapshot(hash).bucket != b) continue;
    if (b >= bucket_room_)
      return MmapKvError::recovery_corruption("directory names bucket " +
                                              std::to_string(b) +
                                              " beyond the end of the file");

    std::byte* bp = bucket(b);
    std::byte* seq = bp + mkv1::kBucketSeq;
    // A sequence of 0 is a bucket never written, and one past 2^63 no store
    // reaches; writing there would wrap the count to 0 and lose the put to
    // every later read, so the put fails as the read would.
    if (const uint64_t t =
            durable::mapped::load64(seq, std::memory_order_acquire);
        t == 0 || t >= (uint64_t{1} << 63))
      return MmapKvError::recovery_corruption(
          "bucket " + std::to_string(b) + " has sequence " +
          std::to_string(t) + ", which no write leaves (directory routes "
          "into an untouched or damaged bucket)");
    // Free slots are only noted during the scan: the key may still sit in a later slot, and
    // filling the first gap at once would store it twice.
    int64_t first_deleted = -1;
    int64_t first_empty = -1;
    for (uint32_t j = 0; j < geometry_.bucket_capacity; ++j) {
      std::byte* s = slot(bp, j);
      img.words[0] = mkv1::load_slot_word0(s);
      const uint8_t state = img.state();
      if (state == static_cast<uint8_t>(SlotState::kOccupied)) {
        mkv1::load_slot(s, img, 1, key_words);
        if (std::memcmp(img.bytes() + 1, key.data(), ks) != 0) continue;
        mkv1::load_slot(s, img, key_words, nwords);
        // Copied out now, because fill() reuses the same image for the new value.
        Bytes old(img.value(ks, value.size()).begin(),
                  img.value(ks, value.size()).end());
        // From here to seq_leave the sequence is odd, so a reader whose scan overlaps the store
        // throws its result away and looks again.
        durable::mapped::seq_enter(seq);
        img.fill(key, value, nwords);
        mkv1::store_slot(s, img, nwords);
        durable::mapped::seq_leave(seq);
        return std::optional<Bytes>(std::move(old));
      }
      if (state == static_cast<uint8_t>(SlotState::kDeleted)) {
        if (first_deleted < 0) first_deleted = j;
      } else if (state == static_cast<uint8_t>(SlotState::kEmpty)) {
        if (first_empty < 0) first_empty = j;
      } else {
        // Returned before this bucket is changed.
        return MmapKvError::recovery_corruption(
            "unknown slot state " + std::to_string(state) + " in bucket " +
            std::to_string(b) + " slot " + std::to_string(j));
      }
    }

    if (first_deleted >= 0 || first_empty >= 0) {
      // A deleted slot is preferred, and was counted in kBucketUsed when it was first filled, so
      // only an empty one adds to that count. From used 5 and live 3, reuse gives 5 and 4, an
      // empty slot 6 and 4.
      const bool reuse = first_deleted >= 0;
      std::byte* s =
          slot(bp, static_cast<uint32_t>(reuse ? first_deleted : first_empty));
      durable::mapped::seq_enter(seq);
      img.fill(key, value, nwords);
      mkv1::store_slot(s, img, nwords);
      if (!reuse) durable::mapped::add32(bp + mkv1::kBucketUsed, 1);
      durable::mapped::add32(bp + mkv1::kBucketLive, 1);
      durable::mapped::seq_leave(seq);
      return std::optional<Bytes>();
    }

    // Full: the sequence moves by two with nothing changed, then the bucket
    // splits and the put looks again.
    durable::mapped::seq_enter(seq);
    durable::mapped::seq_leave(seq);
    // The next round routes and locks afresh, since after the split the key may belong to a
    // different bucket and shard.
    shard.unlock();
    if (auto split_done = split(b, hash); !split_done)
      return split_done.error();
  }
  return MmapKvError::inconsistent_header(
      "put exceeded retry budget — possible split storm");
}

// Adds up the live counters of the stable buckets, without scanning slots. No lock is held, so
// under concurrent writes the sum need not match any single moment.
uint64_t MmapKv::len() const {
  // Bounded by the room in the file, so that a header count too large does not lead beyond it.
  const uint32_t count = std::min<uint64_t>(bucket_count(), bucket_room_);
  uint64_t live = 0;
  for (uint32_t b = 0; b < count; ++b) {
    const std::byte* bp = bucket(b);
    if (durable::mapped::load32(bp + mkv1::kBucketState) ==
        static_cast<uint32_t>(mkv1::BucketState::kStable))
      live += durable::mapped::load32(bp + mkv1::kBucketLive);
  }
  return live;
}

MmapKvIterator MmapKv::iter() const { return MmapKvIterator(*this); }

MmapKvIterator MmapKv::iter_buckets(uint32_t first, uint32_t end) const {
  return MmapKvIterator(*this, first, end);
}

uint32_t MmapKv::iterable_buckets() const {
  return static_cast<uint32_t>(std::min<uint64_t>(bucket_count(), bucket_room_));
}

MmapKvIterator::MmapKvIterator(const MmapKv& kv)
    : kv_(kv), bucket_count_(kv.iterable_buckets()) {}

// Covers the buckets [first, end), with end cut to those that exist; a first at or past it yields
// nothing.
MmapKvIterator::MmapKvIterator(const MmapKv& kv, uint32_t first, uint32_t end)
    : kv_(kv),
      bucket_count_(std::min(end, kv.iterable_buckets())),
      next_bucket_(first) {}

// Replaces the buffered entries with copies of bucket b's occupied slots. The bucket's sequence is
// not checked, so an entry is sure to be whole only if no put writes the bucket meanwhile.
void MmapKvIterator::load_bucket(uint32_t b) {
  const size_t ks = kv_.geometry_.key_size;
  const size_t vs = kv_.geometry_.val_size;
  const size_t nwords = kv_.slot_words();
  const std::byte* bp = kv_.bucket(b);
  entries_.clear();
  count_ = 0;
  position_ = 0;
  // A bucket in another state leaves the count at 0, and next() goes on to the following one.
  if (durable::mapped::load32(bp + mkv1::kBucketState) !=
      static_cast<uint32_t>(mkv1::BucketState::kStable))
    return;
  SlotImage img;
  for (uint32_t j = 0; j < kv_.geometry_.bucket_capacity; ++j) {
    const std::byte* s = kv_.slot(const_cast<std::byte*>(bp), j);
    img.words[0] = mkv1::load_slot_word0(s);
    if (img.state() != static_cast<uint8_t>(SlotState::kOccupied)) continue;
    mkv1::load_slot(s, img, 1, nwords);
    // Key and value are packed without the state byte, in steps of ks + vs: with 16 and 8 bytes
    // the third entry starts at byte 48.
    entries_.insert(entries_.end(), img.bytes() + 1, img.bytes() + 1 + ks + vs);
    ++count_;
  }
}

bool MmapKvIterator::next() {
  // A loop, not a single test, because several buckets in a row may hold no entries.
  while (position_ >= count_) {
    if (next_bucket_ >= bucket_count_) return false;
    load_bucket(next_bucket_++);
  }
  // position_ is one past the current entry's index, which is why key() and value() subtract 1.
  ++position_;
  return true;
}

// Valid only after next() returned true; before that, position_ - 1 names no entry. The span
// points into entries_, which a later next() may refill, so copy the bytes to keep them.
std::span<const uint8_t> MmapKvIterator::key() const {
  const size_t stride = kv_.geometry_.key_size + kv_.geometry_.val_size;
  return {entries_.data() + (position_ - 1) * stride, kv_.geometry_.key_size};
}

// The same conditions as for key() apply; the value follows its key directly.
std::span<const uint8_t> MmapKvIterator::value() const {
  const size_t stride = kv_.geometry_.key_size + kv_.geometry_.val_size;
  return {entries_.data() + (position_ - 1) * stride + kv_.geometry_.key_size,
          kv_.geometry_.val_size};
}

}  // namespace tavrin::id_mapping

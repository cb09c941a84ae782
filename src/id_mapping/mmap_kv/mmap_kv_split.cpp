// Bucket splits and directory doublings of MKV1 files.
//
// A split copies the moving entries into the new bucket before it touches
// the old one, publishes the new bucket, redirects the directory and only
// then drops the moved entries from the old bucket. A journal in the header
// names the split (or the doubling) while it runs, so that the next open can
// roll a stopped one forward (mmap_kv_recovery.cpp); nothing that a put
// acknowledged is lost when the process dies inside a split.
#include <atomic>
#include <mutex>
#include <string>

#include "durable/mapped_words.h"
#include "common/mutex.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/mmap_kv/mmap_kv_slot.h"

namespace tavrin::id_mapping {
namespace {

using mkv1::BucketState;
using mkv1::JournalOp;
using mkv1::SlotImage;
using mkv1::SlotState;

std::atomic<MmapKvProbe> g_probe{nullptr};

void probe(MmapKvProbePoint point) {
  if (MmapKvProbe p = g_probe.load(std::memory_order_relaxed)) p(point);
}

bool moves(uint64_t hash, uint32_t depth) { return (hash >> (63 - depth)) & 1; }

}  // namespace

void MmapKv::probe_at(MmapKvProbePoint point) { probe(point); }

void set_mmap_kv_probe_for_testing(MmapKvProbe p) {
  g_probe.store(p, std::memory_order_relaxed);
}

void MmapKv::clear_journal() {
  durable::mapped::store32(header(mkv1::kOffJournalOp),
                           static_cast<uint32_t>(JournalOp::kNone));
  durable::mapped::store32(header(mkv1::kOffJournalA), 0);
  durable::mapped::store32(header(mkv1::kOffJournalB), 0);
  durable::mapped::store32(header(mkv1::kOffJournalC), 0);
  durable::mapped::store64(header(mkv1::kOffJournalProgress), 0);
}

void MmapKv::double_directory(uint32_t old_depth, uint64_t from_entry) {
  // Entries 2i and 2i + 1 take old entry i, from the top down, so that entry
  // i is still unchanged when it is read; redoing a step is harmless.
  std::byte* progress = header(mkv1::kOffJournalProgress);
  // The probe fires once the lower half of the old directory is being
  // overwritten in place.
  const uint64_t quarter = (uint64_t{1} << old_depth) / 4;
  for (uint64_t i = from_entry; i-- > 0;) {
    const uint32_t e = durable::mapped::load32(directory_entry(i));
    durable::mapped::store32(directory_entry(2 * i + 1), e);
    durable::mapped::store32(directory_entry(2 * i), e);
    durable::mapped::store64(progress, i);
    if (i == quarter) probe(MmapKvProbePoint::kDoubling);
  }
  durable::mapped::store32(header(mkv1::kOffGlobalDepth), old_depth + 1);
  probe(MmapKvProbePoint::kDoubled);
}

Result<uint32_t, MmapKvError> MmapKv::allocate_bucket() {
  std::byte* head = header(mkv1::kOffFreeHead);
  const uint32_t count = bucket_count();
  const uint32_t n = durable::mapped::load32(head);
  if (n != mkv1::kNoBucket) {
    // Links come from the file: a damaged list must not hand out a bucket
    // that is in use or outside the file.
    const uint32_t state =
        n < count ? durable::mapped::load32(bucket(n) + mkv1::kBucketState)
                  : 0xFFFFFFFF;
    if (state != static_cast<uint32_t>(BucketState::kFree))
      return MmapKvError::recovery_corruption(
          "free list names bucket " + std::to_string(n) +
          (n < count ? " in state " + std::to_string(state)
                     : " beyond bucket_count " + std::to_string(count)));
    durable::mapped::store32(
        head, durable::mapped::load32(bucket(n) + mkv1::kBucketNextFree));
    std::byte* free_count = header(mkv1::kOffFreeCount);
    if (durable::mapped::load32(free_count) > 0)
      durable::mapped::sub32(free_count, 1);
    return n;
  }
  const uint64_t end = layout_.bucket_region_offset +
                       (uint64_t{count} + 1) * layout_.bucket_size;
  if (end > geometry_.sparse_file_size || count == mkv1::kNoBucket)
    return MmapKvError::dimension_overflow(
        "bucket region exhausted: new bucket would reach offset " +
        std::to_string(end) + ", file size " +
        std::to_string(geometry_.sparse_file_size));
  if (Status s = reserve_through(end); !s.is_ok()) return MmapKvError::io(s);
  durable::mapped::add32(header(mkv1::kOffBucketCount), 1);
  return count;
}

void MmapKv::redirect_entries(uint32_t from, uint32_t to, uint32_t depth,
                              uint32_t global_depth, uint64_t first,
                              uint64_t count) {
  const uint32_t bit = global_depth - depth - 1;
  bool first_done = false;
  for (uint64_t i = first; i < first + count; ++i) {
    std::byte* e = directory_entry(i);
    if (durable::mapped::load32(e) != from || ((i >> bit) & 1) == 0) continue;
    durable::mapped::store32(e, to);
    if (!first_done) {
      first_done = true;
      probe(MmapKvProbePoint::kSplitRedirecting);
    }
  }
}

void MmapKv::drop_moved_slots(uint32_t b, uint32_t depth) {
  std::byte* bp = bucket(b);
  const size_t ks = geometry_.key_size;
  const size_t key_words = (1 + ks + 7) / 8;
  SlotImage img;
  bool first_done = false;
  for (uint32_t j = 0; j < geometry_.bucket_capacity; ++j) {
    std::byte* s = slot(bp, j);
    img.words[0] = mkv1::load_slot_word0(s);
    if (img.state() != static_cast<uint8_t>(SlotState::kOccupied)) continue;
    mkv1::load_slot(s, img, 1, key_words);
    if (!moves(mkv1::key_hash(img.key(ks)), depth)) continue;
    mkv1::set_slot_state(s, SlotState::kEmpty);
    if (!first_done) {
      first_done = true;
      probe(MmapKvProbePoint::kSplitCleaning);
    }
  }
  durable::mapped::store32(bp + mkv1::kBucketLocalDepth, depth + 1);
}

MmapKvStatus MmapKv::split(uint32_t b, uint64_t hash) {
  MutexLock split_guard(&split_lock_);
  std::byte* bp = bucket(b);
  // Taken and dropped per pass: a unique_lock, which the analysis does not
  // follow.
  std::unique_lock<Mutex> shard;
  uint32_t d = 0;
  uint32_t g = 0;
  const uint32_t passes = geometry_.max_global_depth + 4;
  for (uint32_t pass = 0;; ++pass) {
    if (pass == passes)
      return MmapKvError::inconsistent_header(
          "split exceeded retry budget while waiting for directory doublings");
    shard = std::unique_lock(shards_[mkv1::shard_of(b)]);
    d = durable::mapped::load32(bp + mkv1::kBucketLocalDepth);
    g = global_depth();
    if (d < g) break;
    if (d > g)
      return MmapKvError::recovery_corruption(
          "bucket " + std::to_string(b) + " has local_depth " +
          std::to_string(d) + " above global_depth " + std::to_string(g));
    shard.unlock();
    MutexLock directory(&directory_lock_);
    if (g >= geometry_.max_global_depth)
      return MmapKvError::directory_full(geometry_.max_global_depth);
    durable::mapped::store32(header(mkv1::kOffJournalA), g);
    durable::mapped::store64(header(mkv1::kOffJournalProgress),
                             uint64_t{1} << g);
    durable::mapped::store32(header(mkv1::kOffJournalOp),
                             static_cast<uint32_t>(JournalOp::kDoubling));
    durable::mapped::seq_enter(header(mkv1::kOffDirectorySeq));
    double_directory(g, uint64_t{1} << g);
    clear_journal();
    durable::mapped::seq_leave(header(mkv1::kOffDirectorySeq));
  }

  MutexLock directory(&directory_lock_);
  auto allocated = allocate_bucket();
  if (!allocated) return allocated.error();
  const uint32_t n = *allocated;
  init_bucket(n, BucketState::kUnpublished, d + 1);
  durable::mapped::store32(header(mkv1::kOffJournalA), b);
  durable::mapped::store32(header(mkv1::kOffJournalB), n);
  durable::mapped::store32(header(mkv1::kOffJournalC), d);
  durable::mapped::store32(header(mkv1::kOffJournalOp),
                           static_cast<uint32_t>(JournalOp::kSplit));
  probe(MmapKvProbePoint::kSplitAllocated);

  // Copy the entries whose hash has bit (63 - d) set; the old bucket is not
  // changed yet, so readers keep finding them there.
  std::byte* np = bucket(n);
  const size_t ks = geometry_.key_size;
  const size_t nwords = slot_words();
  SlotImage img;
  uint32_t moved = 0;
  for (uint32_t j = 0; j < geometry_.bucket_capacity; ++j) {
    std::byte* s = slot(bp, j);
    img.words[0] = mkv1::load_slot_word0(s);
    if (img.state() != static_cast<uint8_t>(SlotState::kOccupied)) continue;
    mkv1::load_slot(s, img, 1, nwords);
    if (!moves(mkv1::key_hash(img.key(ks)), d)) continue;
    mkv1::store_slot(slot(np, moved), img, nwords);
    ++moved;
  }
  durable::mapped::store32(np + mkv1::kBucketUsed, moved);
  durable::mapped::store32(np + mkv1::kBucketLive, moved);
  probe(MmapKvProbePoint::kSplitCopied);
  durable::mapped::store32(np + mkv1::kBucketState,
                           static_cast<uint32_t>(BucketState::kStable));
  probe(MmapKvProbePoint::kSplitPublished);

  // From here until the moved entries are gone from b, b reads as busy.
  std::byte* seq = bp + mkv1::kBucketSeq;
  durable::mapped::seq_enter(seq);
  const uint64_t i0 = mkv1::directory_index(hash, g);
  if (durable::mapped::load32(directory_entry(i0)) == b) {
    const uint64_t block = uint64_t{1} << (g - d);
    redirect_entries(b, n, d, g, i0 & ~(block - 1), block);
  } else {
    redirect_entries(b, n, d, g, 0, uint64_t{1} << g);
  }
  drop_moved_slots(b, d);
  durable::mapped::sub32(bp + mkv1::kBucketUsed, moved);
  durable::mapped::sub32(bp + mkv1::kBucketLive, moved);
  probe(MmapKvProbePoint::kSplitDone);
  clear_journal();
  durable::mapped::seq_leave(seq);
  return mmap_kv_ok();
}

}  // namespace tavrin::id_mapping

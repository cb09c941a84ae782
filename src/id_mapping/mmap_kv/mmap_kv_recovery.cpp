// What an MKV1 open checks and repairs before the file is used: header counts
// that must lie inside the file, an interrupted split or doubling (rolled
// forward from the header journal), buckets a stopped split never published,
// sequences a stopped writer left odd, and directory entries.
#include <string>

#include "durable/mapped_words.h"
#include "common/mutex.h"
#include "id_mapping/mmap_kv/mmap_kv.h"
#include "id_mapping/mmap_kv/mmap_kv_slot.h"

namespace tavrin::id_mapping {
namespace {

using mkv1::BucketState;
using mkv1::JournalOp;
using mkv1::SlotState;

std::string str(uint64_t v) { return std::to_string(v); }

}  // namespace

// Only reads, and runs before all other recovery steps, because they index buckets by bucket_count
// and walk 2^global_depth directory entries.
MmapKvStatus MmapKv::check_header_bounds() const {
  const uint32_t depth = global_depth();
  if (depth > geometry_.max_global_depth)
    return MmapKvError::inconsistent_header("global_depth " + str(depth) +
                                            " exceeds max_global_depth " +
                                            str(geometry_.max_global_depth));
  const uint32_t count = bucket_count();
  // A count equal to the room is allowed, as the highest bucket number is count - 1.
  if (count > bucket_room_)
    return MmapKvError::inconsistent_header(
        "bucket_count " + str(count) + " needs " +
        str(layout_.bucket_region_offset + count * layout_.bucket_size) +
        " bytes but the file is " + str(geometry_.sparse_file_size) + " bytes");
  const uint32_t head = durable::mapped::load32(header(mkv1::kOffFreeHead));
  // kNoBucket stands for an empty list. Only the head is checked here; allocate_bucket checks each
  // further link when it comes to the front.
  if (head != mkv1::kNoBucket && head >= count)
    return MmapKvError::inconsistent_header("free list head " + str(head) +
                                            " is not below bucket_count " +
                                            str(count));
  return mmap_kv_ok();
}

// Rebuilds both counts from the slot states, so it can be repeated with the same result. Five
// occupied, two deleted and one empty slot give used 7 and live 5. It neither locks nor enters the
// bucket's sequence, which suits an open that nobody shares yet.
void MmapKv::recount_bucket(uint32_t b) {
  std::byte* bp = bucket(b);
  uint32_t used = 0;
  uint32_t live = 0;
  for (uint32_t j = 0; j < geometry_.bucket_capacity; ++j) {
    // The state is the low byte of the first word; the cast drops the key bytes above it.
    const auto state = static_cast<uint8_t>(mkv1::load_slot_word0(slot(bp, j)));
    if (state == static_cast<uint8_t>(SlotState::kOccupied)) ++live;
    if (state == static_cast<uint8_t>(SlotState::kOccupied) ||
        state == static_cast<uint8_t>(SlotState::kDeleted))
      ++used;
  }
  durable::mapped::store32(bp + mkv1::kBucketUsed, used);
  durable::mapped::store32(bp + mkv1::kBucketLive, live);
}

// Finishes or abandons the one operation that the header journal can name. The journal is cleared
// only after the work is done, so an open that is itself stopped here repeats it, and each step
// tolerates being repeated. On an error the journal stays as it was.
MmapKvStatus MmapKv::roll_journal_forward() {
  const uint32_t op = durable::mapped::load32(header(mkv1::kOffJournalOp));
  const uint32_t a = durable::mapped::load32(header(mkv1::kOffJournalA));
  const uint32_t b = durable::mapped::load32(header(mkv1::kOffJournalB));
  const uint32_t c = durable::mapped::load32(header(mkv1::kOffJournalC));
  const uint64_t progress =
      durable::mapped::load64(header(mkv1::kOffJournalProgress));
  const uint32_t count = bucket_count();
  const uint32_t depth = global_depth();

  switch (static_cast<JournalOp>(op)) {
    case JournalOp::kNone:
      // split writes the arguments before the op, and clear_journal resets the op before the
      // arguments. A stop in between leaves arguments without an op, and there is nothing to redo.
      if (a != 0 || b != 0 || c != 0 || progress != 0) clear_journal();
      return mmap_kv_ok();

    case JournalOp::kSplit: {
      const uint32_t parent = a, child = b, parent_depth = c;
      // Checked before bucket() is called with either number.
      if (parent >= count || child >= count || parent == child)
        return MmapKvError::recovery_corruption(
            "split journal names buckets " + str(parent) + " and " +
            str(child) + " of " + str(count));
      const uint32_t child_state =
          durable::mapped::load32(bucket(child) + mkv1::kBucketState);
      if (child_state != static_cast<uint32_t>(BucketState::kStable)) {
        // Stopped before it published the new bucket: the old one is whole,
        // and the new one is reclaimed below as Unpublished.
        clear_journal();
        return mmap_kv_ok();
      }
      const uint32_t parent_state =
          durable::mapped::load32(bucket(parent) + mkv1::kBucketState);
      if (parent_state != static_cast<uint32_t>(BucketState::kStable))
        return MmapKvError::recovery_corruption("split journal names bucket " +
                                                str(parent) + " in state " +
                                                str(parent_state));
      // split starts only once the bucket's depth is below the global depth. redirect_entries
      // relies on that too: its bit number, global depth - depth - 1, would wrap otherwise.
      if (parent_depth >= depth)
        return MmapKvError::recovery_corruption(
            "split journal depth " + str(parent_depth) +
            " is not below global_depth " + str(depth));
      // The journal holds no hash, so the whole directory is scanned. With depth 3 and
      // parent_depth 1 the bit is 1: of entries 0 to 3 naming the parent, 2 and 3 go to the child.
      // Entries already redirected no longer name the parent and are skipped. The depth comes from
      // the journal because drop_moved_slots may already have raised the one in the bucket.
      redirect_entries(parent, child, parent_depth, depth, 0,
                       uint64_t{1} << depth);
      // Comes after the redirect, as in split: dropping first would leave entries that lead to the
      // parent for keys it no longer holds.
      drop_moved_slots(parent, parent_depth);
      // split subtracts the number moved, but here it is unknown whether that had happened, so the
      // counts are taken afresh.
      recount_bucket(parent);
      clear_journal();
      return mmap_kv_ok();
    }

    case JournalOp::kDoubling: {
      const uint32_t old_depth = a;
      // The target depth must be allowed, global_depth must be the old depth or one more, and
      // progress cannot pass the 2^old_depth entries there were.
      if (old_depth >= geometry_.max_global_depth ||
          (depth != old_depth && depth != old_depth + 1) ||
          progress > (uint64_t{1} << old_depth))
        return MmapKvError::recovery_corruption(
            "doubling journal from depth " + str(old_depth) + " at entry " +
            str(progress) + " but global_depth is " + str(depth));
      // The depth is raised after the last entry, so a depth already at old_depth + 1 means that
      // only the journal is left over. Otherwise copying resumes below progress: at old depth 3
      // and progress 5, entries 5 to 7 are done and entry 4 goes to 8 and 9 next.
      if (depth == old_depth) double_directory(old_depth, progress);
      clear_journal();
      return mmap_kv_ok();
    }
  }
  return MmapKvError::recovery_corruption("unknown journal op " + str(op));
}

// The journal is settled before the buckets are scanned, so that a finished split has its child in
// use and an abandoned one leaves it to be reclaimed. The directory is checked last, against the
// repaired bucket states. The first error ends the open.
MmapKvStatus MmapKv::recover_at_open() {
  if (auto ok = check_header_bounds(); !ok) return ok;
  if (auto ok = roll_journal_forward(); !ok) return ok;

  const uint32_t count = bucket_count();
  // Read after the journal was rolled forward, since finishing a doubling raises the depth.
  const uint32_t depth = global_depth();
  {
    // split holds the same lock while it takes buckets from the free list.
    MutexLock directory(&directory_lock_);
    for (uint32_t i = 0; i < count; ++i) {
      std::byte* bp = bucket(i);
      const uint32_t state = durable::mapped::load32(bp + mkv1::kBucketState);
      switch (static_cast<BucketState>(state)) {
        case BucketState::kStable: {
          const uint32_t local =
              durable::mapped::load32(bp + mkv1::kBucketLocalDepth);
          // A bucket answers for 2^(depth - local) directory entries, 4 for depth 4 and local 2,
          // so a larger local depth has no meaning.
          if (local > depth)
            return MmapKvError::recovery_corruption(
                "bucket " + str(i) + " has local_depth " + str(local) +
                " above global_depth " + str(depth));
          break;
        }
        case BucketState::kFree:
          break;
        // Pushes the bucket onto the free list. With head 7 and bucket 9, bucket 9 links to 7 and
        // the head becomes 9. The link and state are stored before the head, so that the list does
        // not lead to a half-prepared bucket.
        case BucketState::kUnpublished:
          durable::mapped::store32(
              bp + mkv1::kBucketNextFree,
              durable::mapped::load32(header(mkv1::kOffFreeHead)));
          durable::mapped::store32(bp + mkv1::kBucketState,
                                   static_cast<uint32_t>(BucketState::kFree));
          durable::mapped::store32(header(mkv1::kOffFreeHead), i);
          durable::mapped::add32(header(mkv1::kOffFreeCount), 1);
          break;
        default:
          return MmapKvError::recovery_corruption(
              "bucket " + str(i) + " has invalid state " + str(state));
      }
    }
  }

  // Only Stable buckets matter here: init_bucket gives any other one a new sequence when it is
  // used again.
  for (uint32_t i = 0; i < count; ++i) {
    std::byte* bp = bucket(i);
    if (durable::mapped::load32(bp + mkv1::kBucketState) !=
        static_cast<uint32_t>(BucketState::kStable))
      continue;
    std::byte* seq = bp + mkv1::kBucketSeq;
    // An odd sequence means that a writer entered and did not leave: 6 is passed over, 7 is
    // repaired.
    if ((durable::mapped::load64(seq) & 1) == 0) continue;
    // A writer stopped inside: its counts may lag its slots.
    recount_bucket(i);
    durable::mapped::seq_leave(seq);
  }

  // split clears the journal before it leaves this sequence, so it can be odd even when no
  // doubling was left to finish.
  std::byte* dir_seq = header(mkv1::kOffDirectorySeq);
  if (durable::mapped::load64(dir_seq) & 1) durable::mapped::seq_leave(dir_seq);

  // The shift is done in 64 bits because depth may be 32.
  for (uint64_t i = 0; i < (uint64_t{1} << depth); ++i) {
    const uint32_t entry = durable::mapped::load32(directory_entry(i));
    if (entry >= count)
      return MmapKvError::recovery_corruption(
          "directory entry " + str(i) + " points to out-of-range bucket " +
          str(entry));
    const uint32_t state =
        durable::mapped::load32(bucket(entry) + mkv1::kBucketState);
    // A free bucket may be handed out and cleared by a later split, so no directory entry may
    // still lead to one.
    if (state != static_cast<uint32_t>(BucketState::kStable))
      return MmapKvError::recovery_corruption(
          "directory entry " + str(i) + " points to bucket " + str(entry) +
          " in non-Stable state " + str(state));
  }
  return mmap_kv_ok();
}

}  // namespace tavrin::id_mapping

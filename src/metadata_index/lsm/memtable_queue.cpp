// The write queue of an in-memory memtable: writes take their epoch and a
// place in the queue together, and one worker applies them in that order.
// Extraction and bookkeeping of the next write then run beside the apply of
// the previous one.
#include <cstring>

#include "metadata_index/lsm/memtable.h"

namespace tavrin::metadata_index::lsm {

namespace {
// Buffers above this are freed rather than kept for reuse.
constexpr size_t kSpareBytes = 64 * 1024;
}  // namespace


Memtable::~Memtable() {
  {
    MutexLock lock(&pending_mu_);
    stop_ = true;
  }
  work_cv_.signal_all();
  if (worker_.joinable()) worker_.join();
}

Result<uint64_t> Memtable::enqueue(PostingOp op,
                                   std::span<const PostingRecord> records,
                                   std::atomic<uint64_t>& epoch_counter) {
  // The texts are copied: the caller's views end with the call. The buffers
  // of an applied write are reused when there is one.
  PendingWrite write;
  {
    MutexLock lock(&pending_mu_);
    if (!spare_.empty()) {
      write = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  write.op = op;
  write.text.clear();
  write.records.clear();
  size_t bytes = 0;
  for (const PostingRecord& r : records) bytes += r.field.size() + r.value.size();
  write.text.reserve(bytes);
  write.records.reserve(records.size());
  for (const PostingRecord& r : records) {
    // Each text is under 64 KiB (check_posting), and a batch's texts fit
    // memory, so offsets fit 32 bits for any batch below 4 GiB of text.
    const auto field_at = static_cast<uint32_t>(write.text.size());
    write.text.append(r.field);
    const auto value_at = static_cast<uint32_t>(write.text.size());
    write.text.append(r.value);
    write.records.push_back({field_at, static_cast<uint32_t>(r.field.size()),
                             value_at, static_cast<uint32_t>(r.value.size()),
                             r.id});
  }
  MutexLock lock(&pending_mu_);
  return push_pending(std::move(write), epoch_counter);
}

Result<uint64_t> Memtable::enqueue_owned(PostingOp op, OwnedPostingBatch batch,
                                         std::atomic<uint64_t>& epoch_counter) {
  PendingWrite write;
  write.op = op;
  write.owned = std::move(batch);
  MutexLock lock(&pending_mu_);
  // At most one waits while the worker applies another: a page's prepared
  // texts are large.
  while (owned_pending_ >= kMaxOwnedPending) room_cv_.wait();
  auto epoch = push_pending(std::move(write), epoch_counter);
  if (epoch) ++owned_pending_;
  return epoch;
}

Result<uint64_t> Memtable::push_pending(PendingWrite write,
                                        std::atomic<uint64_t>& epoch_counter) {
  while (pending_.size() >= kMaxPending) room_cv_.wait();
  auto epoch = take_epoch(epoch_counter);
  if (!epoch) return epoch;
  write.epoch = *epoch;
  pending_.push_back(std::move(write));
  outstanding_.fetch_add(1);
  if (!worker_.joinable())
    worker_ = std::thread([this] { work(); });
  else if (worker_waiting_)
    work_cv_.signal();
  return epoch;
}

void Memtable::work() {
  std::vector<PostingRecord> views;
  MutexLock lock(&pending_mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stop_) return;
      worker_waiting_ = true;
      while (pending_.empty() && !stop_) work_cv_.wait();
      worker_waiting_ = false;
      continue;
    }
    // Every queued write at once: the writers take the lock once per write,
    // the worker once per round.
    std::deque<PendingWrite> taken;
    taken.swap(pending_);
    owned_pending_ = 0;
    room_cv_.signal_all();
    lock.unlock();
    for (PendingWrite& write : taken) {
      if (!write.owned.records.empty() || write.owned.keep) {
        write_side_by_side(write.op, write.owned.records, write.epoch);
        // Its texts are freed here, off the writer's thread.
        write.owned = OwnedPostingBatch();
        continue;
      }
      views.clear();
      const std::string_view text(write.text);
      for (const PendingRecord& r : write.records)
        views.push_back({text.substr(r.field_at, r.field_size),
                         text.substr(r.value_at, r.value_size), r.id});
      // With its epoch given and no log, the write cannot fail.
      (void)write_now(write.op, views, nullptr, write.epoch);
    }
    lock.lock();
    for (PendingWrite& write : taken)
      if (spare_.size() < kMaxPending && write.text.capacity() <= kSpareBytes)
        spare_.push_back(std::move(write));
    if (outstanding_.fetch_sub(taken.size()) == taken.size())
      settled_cv_.signal_all();
  }
}

void Memtable::settle() const {
  if (outstanding_.load() == 0) return;
  MutexLock lock(&pending_mu_);
  while (outstanding_.load() != 0) settled_cv_.wait();
}

}  // namespace tavrin::metadata_index::lsm

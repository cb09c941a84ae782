// Bulk UUID lookups and formatting (see uuid_batch.h).
#include "metadata_index/uuid_batch.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/thread_pool.h"

namespace tavrin::metadata_index {
namespace {

constexpr size_t kWidth = durable::UuidTextList::kWidth;
// Ints looked up per hold of the store's lock, with their lookups hinted.
constexpr size_t kBatch = 256;
// Slices a set must fill before the pool is used: below that the calling
// thread does the work alone (waking the workers cost as much as they saved
// for 33,333 ints).
constexpr size_t kPoolSlices = 4;
// What one slice found: the texts of its mapped ints, written from the
// slice's start in the buffer, and its unmapped ints.
struct Slice {
  size_t begin = 0;
  size_t mapped = 0;
  std::vector<uint64_t> unmapped;
};

// Looks ints[begin, end) up and formats the mapped ones' texts one after
// another from texts + begin * kWidth.
void resolve_slice(const id_mapping::BinaryIdMapper& mapper,
                   std::span<const uint64_t> ints, char* texts, Slice& slice,
                   bool keep_unmapped) {
  std::optional<id_mapping::UuidBytes> found[kBatch];
  char* at = texts + slice.begin * kWidth;
  for (size_t i = 0; i < ints.size(); i += kBatch) {
    const size_t n = std::min(kBatch, ints.size() - i);
    mapper.int_to_uuid().get_many(ints.subspan(i, n), found);
    for (size_t k = 0; k < n; ++k) {
      if (!found[k]) {
        if (keep_unmapped) slice.unmapped.push_back(ints[i + k]);
        continue;
      }
      durable::format_uuid_to(*found[k], at);
      at += kWidth;
      ++slice.mapped;
    }
  }
}

}  // namespace

namespace {

// The calling thread alone: batches read from the set in bulk, looked up,
// formatted and handed on one batch at a time (no copy of the set, and the
// texts stay in cache until the sink has copied them).
uint64_t append_in_batches(const id_mapping::BinaryIdMapper& mapper,
                           const codecs::PostingList& set, durable::UuidSink& out,
                           std::vector<uint64_t>* unmapped) {
  uint64_t ints[kBatch];
  std::optional<id_mapping::UuidBytes> found[kBatch];
  char texts[kBatch * kWidth];
  uint64_t mapped = 0;
  auto it = set.begin();
  for (size_t n; (n = it.read_many(ints)) > 0;) {
    mapper.int_to_uuid().get_many(std::span<const uint64_t>(ints, n), found);
    size_t held = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!found[k]) {
        if (unmapped != nullptr) unmapped->push_back(ints[k]);
        continue;
      }
      durable::format_uuid_to(*found[k], texts + held * kWidth);
      ++held;
    }
    if (held > 0) out.append_texts(std::string_view(texts, held * kWidth));
    mapped += held;
  }
  return mapped;
}

}  // namespace

// The scratch's buffers when free, buffers of its own otherwise; trims
// kept buffers to UuidBatchScratch::kKeptBytes when done.
class UuidScratchHold {
 public:
  explicit UuidScratchHold(UuidBatchScratch* scratch)
      : scratch_(scratch != nullptr && !scratch->held_.exchange(true)
                     ? scratch
                     : nullptr) {}
  ~UuidScratchHold() {
    if (scratch_ == nullptr) return;
    if (scratch_->ints_.capacity() * sizeof(uint64_t) >
        UuidBatchScratch::kKeptBytes)
      std::vector<uint64_t>().swap(scratch_->ints_);
    if (scratch_->texts_size_ > UuidBatchScratch::kKeptBytes) {
      scratch_->texts_.reset();
      scratch_->texts_size_ = 0;
    }
    scratch_->held_.store(false);
  }
  UuidScratchHold(const UuidScratchHold&) = delete;
  UuidScratchHold& operator=(const UuidScratchHold&) = delete;

  // The ints of `set`, ascending.
  std::span<const uint64_t> ints_of(const codecs::PostingList& set) {
    std::vector<uint64_t>& ints = scratch_ ? scratch_->ints_ : own_ints_;
    ints.resize(static_cast<size_t>(set.len()));
    auto it = set.begin();
    size_t at = 0;
    for (size_t n; at < ints.size() &&
                   (n = it.read_many(std::span<uint64_t>(ints).subspan(at))) > 0;)
      at += n;
    ints.resize(at);
    return ints;
  }
  // Room for `size` characters, left uninitialised.
  char* texts(size_t size) {
    std::unique_ptr<char[]>& texts = scratch_ ? scratch_->texts_ : own_texts_;
    size_t& held = scratch_ ? scratch_->texts_size_ : own_size_;
    if (held < size) {
      texts.reset(new char[size]);
      held = size;
    }
    return texts.get();
  }

 private:
  UuidBatchScratch* scratch_;
  std::vector<uint64_t> own_ints_;
  std::unique_ptr<char[]> own_texts_;
  size_t own_size_ = 0;
};

uint64_t append_mapped_uuid_texts(const id_mapping::BinaryIdMapper& mapper,
                                  const codecs::PostingList& set,
                                  durable::UuidSink& out,
                                  std::vector<uint64_t>* unmapped,
                                  size_t slice_ints,
                                  UuidBatchScratch* scratch) {
  if (slice_ints == 0) slice_ints = 1;
  out.expect(static_cast<size_t>(set.len()));
  if (set.len() / slice_ints < kPoolSlices)
    return append_in_batches(mapper, set, out, unmapped);
  UuidScratchHold hold(scratch);
  const std::span<const uint64_t> ints = hold.ints_of(set);
  // Each slice writes only the part it hands on.
  char* const texts = hold.texts(ints.size() * kWidth);
  const std::span<const uint64_t> all = ints;
  std::vector<Slice> slices(chunk_count(ints.size(), slice_ints));
  parallel_chunks(ints.size(), slice_ints,
                  [&](size_t k, size_t begin, size_t end) {
                    slices[k].begin = begin;
                    resolve_slice(mapper, all.subspan(begin, end - begin),
                                  texts, slices[k], unmapped != nullptr);
                  });
  uint64_t mapped = 0;
  for (const Slice& s : slices) {
    if (s.mapped > 0)
      out.append_texts(
          std::string_view(texts + s.begin * kWidth, s.mapped * kWidth));
    mapped += s.mapped;
    if (unmapped != nullptr)
      unmapped->insert(unmapped->end(), s.unmapped.begin(), s.unmapped.end());
  }
  return mapped;
}

}  // namespace tavrin::metadata_index

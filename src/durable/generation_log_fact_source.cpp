/*
 * Turns a list of log segments into batches of rows, loading one segment at a time and only when a
 * batch needs more. A restart sets the bounds and rewinds to the first path; next_batch() then
 * drains pending_, and load_next_segment() refills it by passing a segment's facts through walk_.
 * The walk keeps its state from one segment to the next, so segments go through it in path order.
 * The calls that touch the stream take mu_ first, and the helpers they share expect it to be held.
 */
#include "durable/generation_log_fact_source.h"

#include <algorithm>
#include <utility>

#include "durable/fact_segment_reader.h"

namespace tavrin::durable {
namespace {

constexpr std::string_view kPrefix = "generation log fact source: ";

// The strict BigInt policy of this class.
Result<uint64_t> strict_u64(std::string_view name, BigIntWords value) {
  // The number of words decides, not their value: {5, 0} is refused although it equals 5. No words
  // at all gives 0.
  if (value.negative || value.words.size() > 1)
    return Status::invalid_argument(std::string(kPrefix) + std::string(name) +
                                    " must be a non-negative u64 BigInt");
  return value.words.empty() ? uint64_t{0} : value.words[0];
}

}  // namespace

GenerationLogFactSource::GenerationLogFactSource(FileSystem& fs,
                                                 std::vector<std::string> paths)
    : fs_(fs), paths_(std::move(paths)) {
  // With from_ starting at 1 and no upper bound here, next_batch() works on a new source without a
  // restart before it.
  walk_.reset(std::nullopt);
}

std::unique_ptr<GenerationLogFactSource> GenerationLogFactSource::open(
    FileSystem& fs, std::vector<std::string> segment_paths) {
  return std::unique_ptr<GenerationLogFactSource>(
      new GenerationLogFactSource(fs, std::move(segment_paths)));
}

Status GenerationLogFactSource::facts_from(BigIntWords from,
                                           std::optional<BigIntWords> until) {
  auto from_value = strict_u64("from", from);
  if (!from_value) return from_value.error();
  std::optional<uint64_t> until_value;
  if (until) {
    auto v = strict_u64("until", *until);
    if (!v) return v.error();
    until_value = *v;
  }
  MutexLock lock(&mu_);
  restart_locked(*from_value, until_value);
  return Status::ok();
}

void GenerationLogFactSource::restart(uint64_t from,
                                      std::optional<uint64_t> until) {
  MutexLock lock(&mu_);
  restart_locked(from, until);
}

void GenerationLogFactSource::restart_locked(uint64_t from,
                                             std::optional<uint64_t> until) {
  from_ = from;
  walk_.reset(until);
  next_segment_ = 0;
  pending_.clear();
  next_pending_ = 0;
  done_ = false;
}

Status GenerationLogFactSource::load_next_segment() {
  const std::string& path = paths_[next_segment_];
  const bool is_last = next_segment_ + 1 == paths_.size();
  auto facts = load_fact_segment(fs_, path, is_last);
  if (!facts) return facts.error().to_status().with_prefix(kPrefix);

  std::vector<FactRow> rows;
  rows.reserve(facts->size());
  auto done = walk_.walk(*facts, &rows);
  if (!done)
    return GenerationLogError::segment(path, done.error())
        .to_status()
        .with_prefix(kPrefix);
  done_ = *done;
  pending_ = std::move(rows);
  next_pending_ = 0;
  ++next_segment_;
  return Status::ok();
}

Result<std::vector<FactRow>> GenerationLogFactSource::next_batch(
    uint32_t limit) {
  if (limit == 0)
    return Status::invalid_argument(std::string(kPrefix) +
                                    "nextBatch limit must be >= 1");
  MutexLock lock(&mu_);
  std::vector<FactRow> batch;
  // Reserves for the rows at hand, because limit alone may be as large as 4294967295.
  batch.reserve(std::min<size_t>(limit, pending_.size() - next_pending_));
  while (batch.size() < limit) {
    if (next_pending_ < pending_.size()) {
      FactRow& row = pending_[next_pending_++];
      // Rows below from_ have gone through the walk like the others; they are dropped here and do
      // not count towards limit.
      if (row.generation >= from_) batch.push_back(std::move(row));
      continue;
    }
    // Tested only once pending_ is drained, since the segment that set done_ can still have left
    // rows to hand out.
    if (done_ || next_segment_ == paths_.size()) break;
    pending_.clear();  // every row of it was handed out
    next_pending_ = 0;
    TAVRIN_RETURN_IF_ERROR(load_next_segment());
  }
  return batch;
}

}  // namespace tavrin::durable

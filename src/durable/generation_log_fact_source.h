// GenerationLogFactSource: the core of the JavaScript class
// NativeGenerationLogFactSource. It replays a generation log, given as its
// segment paths oldest first, as a stream of projected entity operations
// (FactRow), handed out in batches. The binding only converts arguments and
// results and delegates here; every text a caller can see is produced here.
//
// Members of the JavaScript class and their core calls:
//   constructor      refuses with kFactSourceConstructorRefusal
//   factsFrom(from, until?)  -> facts_from (BigInts as sign and words)
//   nextBatch(limit)         -> next_batch (limit as unsigned 32-bit)
//   open(paths) (static)     -> open
// Failures come back as Status; their message is the complete JavaScript
// error message (code "GenericFailure"), such as
//   "generation log fact source: segment <path>: generation log: ...".
//
// Thread safety: every call holds the instance's one mutex for its whole
// duration, segment loading included. Segments are read only inside
// next_batch, one at a time, and no file stays open between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "durable/fact_projection.h"
#include "durable/file_system.h"

namespace tavrin::durable {

inline constexpr std::string_view kFactSourceClassName =
    "NativeGenerationLogFactSource";
// The message of `new NativeGenerationLogFactSource()` from JavaScript.
inline constexpr std::string_view kFactSourceConstructorRefusal =
    "Use NativeGenerationLogFactSource.open() to create an instance";

// A BigInt as the binding reads it: a sign and 64-bit words, least
// significant first (0n is one zero word; no words also reads as 0).
struct BigIntWords {
  bool negative = false;
  std::span<const uint64_t> words;
};

class GenerationLogFactSource {
 public:
  // A source over `segment_paths` (oldest first; the last is the log's open
  // segment, which may end in a torn tail). Opens no file and never fails.
  // The paths are used as given, as file names and in messages. `fs` must
  // outlive the source.
  static std::unique_ptr<GenerationLogFactSource> open(
      FileSystem& fs, std::vector<std::string> segment_paths);

  GenerationLogFactSource(const GenerationLogFactSource&) = delete;
  GenerationLogFactSource& operator=(const GenerationLogFactSource&) = delete;

  // factsFrom: restarts the stream with rows of generations from `from` on,
  // up to and including `until` (absent: no upper bound). Each BigInt must
  // be non-negative and fit in one word, checked `from` first, else
  // invalid_argument "generation log fact source: from must be a
  // non-negative u64 BigInt" (or "until"), and the state is untouched.
  Status facts_from(BigIntWords from, std::optional<BigIntWords> until);

  // The same restart for C++ callers that hold the values already.
  void restart(uint64_t from, std::optional<uint64_t> until);

  // nextBatch: at most `limit` rows, in log order. Fewer than `limit` rows
  // (none included) means the stream has ended; later calls return none
  // until a restart. A limit of 0 fails with invalid_argument
  // "generation log fact source: nextBatch limit must be >= 1" and changes
  // nothing. A segment that cannot be loaded or walked fails the call
  // (io_error or corruption, the message naming the segment); rows already
  // taken for the batch are lost, the failing segment is not advanced past,
  // and the next call loads it again (a restart clears the stream).
  Result<std::vector<FactRow>> next_batch(uint32_t limit);

  const std::vector<std::string>& segment_paths() const { return paths_; }

 private:
  GenerationLogFactSource(FileSystem& fs, std::vector<std::string> paths);

  void restart_locked(uint64_t from, std::optional<uint64_t> until)
      TAVRIN_REQUIRES(mu_);
  // Loads and walks the segment at next_segment_ into pending_.
  Status load_next_segment() TAVRIN_REQUIRES(mu_);

  FileSystem& fs_;
  const std::vector<std::string> paths_;  // fixed for the instance's life

  Mutex mu_;
  // Rows below it are not handed out.
  uint64_t from_ TAVRIN_GUARDED_BY(mu_) = 1;
  size_t next_segment_ TAVRIN_GUARDED_BY(mu_) = 0;  // index into paths_
  // Rows of the last loaded segment.
  std::vector<FactRow> pending_ TAVRIN_GUARDED_BY(mu_);
  size_t next_pending_ TAVRIN_GUARDED_BY(mu_) = 0;
  bool done_ TAVRIN_GUARDED_BY(mu_) = false;  // a fact beyond until was met
  // Until, last generation and the id map.
  ProjectionWalk walk_ TAVRIN_GUARDED_BY(mu_);
};

}  // namespace tavrin::durable

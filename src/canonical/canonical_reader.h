// CanonicalReader: a read-only view of the canonical records under a
// storage root. It never writes or locks anything and caches nothing: each
// call looks at the file system afresh. What open() saw (the committed
// generation, the shard counts) is fixed for the reader's life.
//
// Thread-safe: the state is immutable after open(), so calls may run at once
// from any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "canonical/canonical_error.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

class CanonicalReader {
 public:
  // Opens `root`: it must be a directory (symbolic links followed) holding
  // an "entities" directory. Reads _system/generation.json[.gz] (its
  // "generation" number, if any) and counts the shard directories of the
  // two kinds. Errors: ROOT_NOT_A_KORVEL ("{root} does not exist", "{root}
  // is not a directory", "{root} holds no entities/ tree — ..."), IO_FAULT,
  // and the TORN_RECORD of a damaged generation document. `fs` must outlive
  // the reader.
  static ReaderResult<std::unique_ptr<CanonicalReader>> open(
      durable::FileSystem& fs, std::string root);

  CanonicalReader(const CanonicalReader&) = delete;
  CanonicalReader& operator=(const CanonicalReader&) = delete;

  durable::FileSystem& fs() const { return *fs_; }
  // The root text as given to open().
  const std::string& root() const { return root_; }
  const std::optional<double>& committed_generation() const {
    return committed_generation_;
  }
  uint32_t noun_shard_count() const { return noun_shard_count_; }
  uint32_t verb_shard_count() const { return verb_shard_count_; }

 private:
  CanonicalReader() = default;

  durable::FileSystem* fs_ = nullptr;
  std::string root_;
  std::optional<double> committed_generation_;
  uint32_t noun_shard_count_ = 0;
  uint32_t verb_shard_count_ = 0;
};

}  // namespace tavrin::canonical

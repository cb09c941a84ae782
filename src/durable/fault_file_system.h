// A FileSystem wrapper for tests: forwards to a real file system and fails
// chosen operations on chosen paths, so failure paths of stores can be run.
// Thread-safe.
#pragma once

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "durable/file_system.h"

namespace tavrin::durable {

enum class FaultOp : uint8_t {
  kOpen,
  kStat,
  kRename,
  kRemove,
  kCreateDir,
  kSyncDir,
  kListDir,
  kRead,
  kWrite,
  kSetLength,
  kFileSync,
  kMap,
  kRegionSync,
  kCount_,
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base = posix_file_system())
      : base_(base) {}

  // Makes the `nth` (1-based) future call of `op` on a path containing
  // `path_part` fail with `err`. Each rule fires once.
  void fail(FaultOp op, std::string path_part = "", int nth = 1, int err = EIO);
  // Every future call of `op` on a matching path fails until clear().
  void fail_always(FaultOp op, std::string path_part = "", int err = EIO);
  void clear();
  // Calls of `op` seen so far (failed ones included).
  uint64_t calls(FaultOp op) const;

  // Returns the injected error for this call, or OK. Used by the wrappers.
  Status check(FaultOp op, const std::string& path);

  Result<std::unique_ptr<File>> open(const std::string& path,
                                     OpenMode mode) override;
  Result<FileInfo> stat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status create_dir(const std::string& path, bool parents) override;
  Status sync_dir(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;

 private:
  struct Rule {
    FaultOp op;
    std::string path_part;
    int remaining;  // matching calls to let pass before failing
    int err;
    bool always;
  };

  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::array<uint64_t, static_cast<size_t>(FaultOp::kCount_)> calls_{};
};

}  // namespace tavrin::durable

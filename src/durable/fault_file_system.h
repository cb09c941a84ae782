// A FileSystem wrapper for tests: forwards to a real file system and fails
// chosen operations on chosen paths, so failure paths of stores can be run.
// It can also simulate a power cut: see enable_power_cuts(). Thread-safe.
#pragma once

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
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
  // Makes the `nth` future File::write_at on a matching path a short write:
  // its first `kept` bytes (at most all of them) reach the file, then it
  // fails with `err`, as a write cut short by a full disk or an I/O error.
  void fail_short_write(std::string path_part, size_t kept, int nth = 1,
                        int err = EIO);
  void clear();
  // Calls of `op` seen so far (failed ones included).
  uint64_t calls(FaultOp op) const;

  // Returns the injected error for this call, or OK. Used by the wrappers.
  // `kept`, for kWrite: set to the bytes to write before failing (a short
  // write), 0 for a plain failure.
  Status check(FaultOp op, const std::string& path, size_t* kept = nullptr);

  // ---- Power cuts ------------------------------------------------------
  // Once enabled, the wrapper keeps, per file written through it, the bytes
  // a power loss would leave on disk, and per path the file a power loss
  // would leave under it:
  //  - File::sync (fdatasync) makes the whole file and its length durable;
  //  - MappedRegion::sync (msync) makes the synced range durable, widened
  //    down to its page, and the file's current length (as Linux does);
  //  - creations, renames and removals are durable once sync_dir() of their
  //    directory returns; until then a power loss undoes them.
  // A file first seen by the wrapper counts as durable as it was then. Writes
  // through a mapping need no call to be seen: a sync reads what is there.
  // The real disk is then never asked to sync: durability is modelled.
  // Not modelled: directories (creation and removal), hard links, paths
  // that name one file through different text ("a/./b"), atomicity of a
  // rename across two directories (each side needs its own sync_dir), and
  // a write the disk tore inside a page.
  void enable_power_cuts();

  // Cuts the power now: every path the wrapper tracks is put back to its
  // durable state on the real disk (removed, or rewritten as a new file, so
  // files and maps that are still open no longer reach it). Then the power
  // stays off: every call through the wrapper, its files or its maps fails
  // with EIO (writes into a map land in the detached old file) until
  // power_on(). With `writeback_seed`, each page whose content differs from
  // its durable one within the durable length keeps its unsynced content
  // with probability 1/2, as the kernel may have written it back before the
  // cut. REQUIRES: enable_power_cuts().
  Status power_cut(std::optional<uint32_t> writeback_seed = std::nullopt);
  // Arms a cut just before the `nth` (1-based) durability call from now
  // (File::sync, MappedRegion::sync or sync_dir); that call fails with EIO.
  void power_cut_before_sync(uint64_t nth,
                             std::optional<uint32_t> writeback_seed = {});
  // Arms a cut in the middle of the `nth` (1-based) durability call from
  // now, for a sync that covers several pages: when that call syncs a file
  // or a map, the pages of its file whose content differs from their
  // durable content (those written since they were last synced), taken in
  // file order, reach the disk where bit i of `kept` is set for the i-th of
  // them (the first 64), and no others do; a page kept past the durable
  // length brings the file's current length with it. Other files keep
  // their durable content. A directory sync is cut before it, as by
  // power_cut_before_sync. The call fails with EIO.
  void power_cut_during_sync(uint64_t nth, uint64_t kept);
  // From now on each durability call notes how many pages of its file
  // differ from their durable content (0 for a directory sync), so that a
  // test can try every subset of them with power_cut_during_sync.
  void note_dirty_pages();
  // The notes of the durability calls since enable_power_cuts() or the last
  // power_on(), in order.
  std::vector<uint64_t> dirty_pages_at_calls() const;
  // Durability calls seen since enable_power_cuts() or the last power_on().
  uint64_t durability_calls() const;
  bool powered_off() const;
  // Restores the power. Files and maps opened before the cut stay dead; the
  // disk as the cut left it counts as durable.
  void power_on();

  // Hooks for the file and map wrappers.
  struct DurableFile;
  uint64_t epoch() const;
  Status check_alive(uint64_t epoch);
  // `node`: the durable content of the file the call syncs (null for a
  // directory or when power cuts are off).
  Status before_durability_call(uint64_t epoch,
                                const std::shared_ptr<DurableFile>& node);
  void file_synced(const std::shared_ptr<DurableFile>& node, File& base);
  void range_synced(const std::shared_ptr<DurableFile>& node, File& base,
                    uint64_t offset, const std::byte* data, size_t length);

  Result<std::unique_ptr<File>> open(const std::string& path,
                                     OpenMode mode) override;
  Result<FileInfo> stat(const std::string& path) override;
  Result<FileInfo> lstat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status create_dir(const std::string& path, bool parents) override;
  Status sync_dir(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<std::vector<DirEntry>> list_dir_entries(
      const std::string& path) override;

 private:
  struct Rule {
    FaultOp op;
    std::string path_part;
    int remaining;  // matching calls to let pass before failing
    int err;
    bool always;
    size_t kept = 0;  // kWrite: bytes written before the failure
  };

  void track_locked(const std::string& path) TAVRIN_REQUIRES(mu_);
  // Notes the dirty pages of `node` and, for a cut in the middle of this
  // call, makes the chosen ones durable.
  void dirty_pages_at_call_locked(DurableFile* node, bool cut)
      TAVRIN_REQUIRES(mu_);
  Status cut_locked(std::optional<uint32_t> writeback_seed)
      TAVRIN_REQUIRES(mu_);

  FileSystem& base_;
  mutable Mutex mu_;
  std::vector<Rule> rules_ TAVRIN_GUARDED_BY(mu_);
  std::array<uint64_t, static_cast<size_t>(FaultOp::kCount_)> calls_
      TAVRIN_GUARDED_BY(mu_){};

  // Power-cut state.
  bool tracking_ TAVRIN_GUARDED_BY(mu_) = false;
  bool off_ TAVRIN_GUARDED_BY(mu_) = false;
  uint64_t epoch_ TAVRIN_GUARDED_BY(mu_) = 0;  // bumped by every cut
  uint64_t durability_calls_ TAVRIN_GUARDED_BY(mu_) = 0;
  uint64_t cut_at_ TAVRIN_GUARDED_BY(mu_) = 0;  // 0: not armed
  std::optional<uint32_t> cut_seed_ TAVRIN_GUARDED_BY(mu_);
  // Set: a cut in the middle of a sync.
  std::optional<uint64_t> cut_kept_ TAVRIN_GUARDED_BY(mu_);
  bool note_dirty_ TAVRIN_GUARDED_BY(mu_) = false;
  std::vector<uint64_t> dirty_notes_ TAVRIN_GUARDED_BY(mu_);
  // Tracked paths: the file there now, and the file a cut leaves there
  // (null: none). Every path in live_ is in durable_.
  std::map<std::string, std::shared_ptr<DurableFile>> live_
      TAVRIN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<DurableFile>> durable_
      TAVRIN_GUARDED_BY(mu_);
};

}  // namespace tavrin::durable

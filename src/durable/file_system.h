// The file-system seam. Every store reaches the disk through a FileSystem so
// that tests can inject faults; only posix_file_system.cpp calls the OS.
//
// Errors are Status::io_error with the text "<system text> (os error N)" and
// os_error() == N. Objects are not thread-safe unless stated; a MappedRegion
// may be read and written from many threads (it is plain memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::durable {

enum class OpenMode : uint8_t {
  kReadOnly,
  kReadOnlyNoFollow,   // read-only; a symbolic link as the last component fails
  kReadWrite,          // must exist
  kReadWriteNoFollow,  // read-write, must exist; a final symlink fails (ELOOP)
  kCreateOrOpen,       // read-write; created 0644 when missing, never truncated
  kCreateOrOpenNoFollow,  // kCreateOrOpen; a final symlink fails (ELOOP)
  kCreateExclusive,       // read-write; O_CREAT|O_EXCL|O_NOFOLLOW, 0644
  // Read-only, for files handed in by path from outside: a symlink is not
  // followed (ELOOP), a FIFO or device is never waited on (O_NONBLOCK) and
  // anything but a regular file is refused with EINVAL.
  kReadOnlyRegular,
  // kReadOnlyRegular that follows a symbolic link to its target (which must
  // be a regular file): for files of a tree whose links are part of it.
  kReadOnlyRegularFollow,
};

// Whether `mode` opens a file for reading only.
inline bool is_read_only(OpenMode mode) {
  return mode == OpenMode::kReadOnly || mode == OpenMode::kReadOnlyNoFollow ||
         mode == OpenMode::kReadOnlyRegular ||
         mode == OpenMode::kReadOnlyRegularFollow;
}

// An access hint for part of a mapping (madvise).
enum class MapAdvice : uint8_t { kRandom, kWillNeed };

// A memory map of a file range. Destruction unmaps without syncing.
class MappedRegion {
 public:
  MappedRegion(std::byte* data, size_t size) : data_(data), size_(size) {}
  virtual ~MappedRegion() = default;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  std::byte* data() const { return data_; }
  size_t size() const { return size_; }

  // msync(MS_SYNC) of [offset, offset + length), widened down to the page
  // boundary at or below data() + offset. Durable once it returns OK.
  // REQUIRES: offset + length <= size().
  virtual Status sync(size_t offset, size_t length) = 0;

  // Hints that the range will be read soon / randomly. Failures are ignored.
  virtual void advise_random() {}
  virtual void advise_willneed() {}
  virtual void advise_sequential() {}
  // The same hint for [offset, offset + length) alone, widened down to the
  // page boundary at or below data() + offset. Failures are ignored; an
  // empty range gets no hint. REQUIRES: offset + length <= size().
  virtual void advise_range(size_t /*offset*/, size_t /*length*/,
                            MapAdvice /*advice*/) {}
  // Gives the process's hold on the whole pages of [offset, offset + length)
  // back (written pages stay in the file's cache and are written back as
  // ever); a later access reads them again. Changes no byte of the file.
  // REQUIRES: offset + length <= size().
  virtual void release_pages(size_t /*offset*/, size_t /*length*/) {}

 private:
  std::byte* data_;
  size_t size_;
};

// An open file. Destruction closes it without a sync.
class File {
 public:
  virtual ~File() = default;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  virtual const std::string& path() const = 0;
  virtual Result<uint64_t> size() = 0;
  // The size the open found, for the modes whose open queries the file (the
  // regular-file modes); nullopt for the others.
  virtual std::optional<uint64_t> size_at_open() const { return std::nullopt; }
  // Reads up to out.size() bytes at `offset`; returns the count read (short
  // only at end of file).
  virtual Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) = 0;
  // Writes all of `bytes` at `offset` (page cache; durable after sync()).
  virtual Status write_at(uint64_t offset,
                          std::span<const std::byte> bytes) = 0;
  // ftruncate: extends with zeros (sparse) or cuts.
  virtual Status set_length(uint64_t length) = 0;
  // Extends the file to at least `length` with blocks reserved on disk
  // (fallocate), so that writes through a memory map cannot fault on a full
  // disk: a full disk fails here with ENOSPC instead. Falls back to
  // set_length where the file system cannot reserve. Never cuts.
  virtual Status allocate(uint64_t length) = 0;
  // fdatasync.
  virtual Status sync() = 0;
  // Starts writing back the dirty pages of [offset, offset + length) without
  // waiting for them; durability still needs sync() (or a mapping's sync).
  // A hint: the default does nothing.
  virtual void start_writeback(uint64_t /*offset*/, uint64_t /*length*/) {}
  // Maps [offset, offset + length) shared; writable needs a read-write file.
  virtual Result<std::unique_ptr<MappedRegion>> map(uint64_t offset,
                                                    size_t length,
                                                    bool writable) = 0;
};

// Which file a path names: its device and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  bool is_regular = false;
  uint64_t size = 0;
  FileId id;
  // The modification time: with id and size, the identity of the file's
  // current version (a rewritten or replaced file differs in one of them).
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
};

// An exclusive advisory lock on a directory, held while this object lives.
// Any other attempt to lock the same directory (from another process, or
// through another lock object of this one) is refused meanwhile. Locks are
// released when the process ends, however it ends.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // The locked directory as it was opened for the lock.
  virtual FileId id() const = 0;
};

// What a directory entry is, seen without following a symbolic link.
// kVanished: the entry was listed but was gone when its type was queried.
enum class EntryKind : uint8_t {
  kDirectory,
  kRegular,
  kSymlink,
  kOther,
  kVanished,
};

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<std::unique_ptr<File>> open(const std::string& path,
                                             OpenMode mode) = 0;
  // exists == false when the path is missing; other failures are errors.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // The same without following a final symlink (lstat): a symlink is
  // neither a directory nor a regular file here.
  virtual Result<FileInfo> lstat(const std::string& path) { return stat(path); }
  // rename(2): atomically replaces `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // unlink(2). A missing file is an error with os_error() == ENOENT.
  virtual Status remove(const std::string& path) = 0;
  // mkdir (0755); with `parents`, like mkdir -p. An existing directory is OK.
  virtual Status create_dir(const std::string& path, bool parents) = 0;
  // fsync of a directory, making renames and creations inside it durable.
  virtual Status sync_dir(const std::string& path) = 0;
  // Entry names of a directory, without "." and "..", unordered.
  virtual Result<std::vector<std::string>> list_dir(
      const std::string& path) = 0;
  // The same with each entry's kind, a symbolic link not followed: from the
  // listing itself where the file system records it, else by an lstat of
  // the entry (an entry removed before that lstat is kVanished). A failure
  // to read the next entry or to query a type fails the call.
  virtual Result<std::vector<DirEntry>> list_dir_entries(
      const std::string& path);
  // Locks the existing directory `path` without waiting. A directory locked
  // elsewhere is an error with os_error() == EWOULDBLOCK. File systems that
  // wrap a real disk inherit the real lock.
  virtual Result<std::unique_ptr<DirectoryLock>> lock_dir(
      const std::string& path);
  // The same lock on the regular file `path`, created empty (0666 before
  // the umask) when missing. The lock is the file's, not its name's: a file
  // renamed over it later is not locked.
  virtual Result<std::unique_ptr<DirectoryLock>> lock_file(
      const std::string& path);
};

// The process's real file system. Every path holding a NUL byte is refused
// with EINVAL before the system sees it (it would name a shorter path).
FileSystem& posix_file_system();

// Reads a whole file (as the capped form below, with no cap).
Result<std::string> read_file(FileSystem& fs, const std::string& path);

// Reads a whole file opened with `mode`, of at most `max_size` bytes: a
// longer one fails with StatusCode::kFailedPrecondition ("file is larger
// than {max_size} bytes") before more than max_size + 1 bytes are held.
// Reads the bytes the file held when its size was taken (one read where the
// open took it); a file whose size reads 0, as files under /proc report, to
// its end. Other failures are those of open and read.
Result<std::string> read_file(FileSystem& fs, const std::string& path,
                              OpenMode mode, size_t max_size);

// The steps of replace_file_atomically, for callers whose messages name the
// step that failed.
enum class ReplaceStep : uint8_t {
  kOpen,     // removing a stale temporary file or creating the new one
  kWrite,    // writing the bytes to the temporary file
  kSync,     // syncing the temporary file
  kRename,   // renaming it over the target
  kSyncDir,  // syncing the directory (the target is already replaced)
};

// Writes `bytes` beside `target` (target + `temp_suffix`, created exclusively
// after removing a stale one), syncs the data, renames it over `target` and
// syncs the directory. On failure the temporary file is removed and `target`
// is unchanged (except after kSyncDir, when the rename happened but may not
// be durable); `failed_step`, when given, is set to the failing step.
Status replace_file_atomically(FileSystem& fs, const std::string& target,
                               std::span<const std::byte> bytes,
                               const std::string& temp_suffix = ".tmp",
                               ReplaceStep* failed_step = nullptr);

// The same, with the temporary file's content made by `fill` (writes, a
// length, ...) instead of one span of bytes: for files too large or too
// sparse to assemble in memory. A failure of `fill` is the kWrite step.
Status replace_file_atomically_with(FileSystem& fs, const std::string& target,
                                    const std::function<Status(File&)>& fill,
                                    const std::string& temp_suffix = ".tmp",
                                    ReplaceStep* failed_step = nullptr);
// The same, with the temporary file at `temp` (in the target's directory)
// instead of a suffix of the target's name.
Status replace_file_atomically_at(FileSystem& fs, const std::string& target,
                                  const std::string& temp,
                                  const std::function<Status(File&)>& fill,
                                  ReplaceStep* failed_step = nullptr);

// Path helpers (pure text; no I/O).
std::string path_join(const std::string& dir, const std::string& name);
// path_join for a name that comes from outside (an id that becomes a
// directory name): one path component only. A name that is empty, is "."
// or "..", or holds "/" or NUL is refused (invalid argument, "path
// component {quoted name} is not a single file name").
Result<std::string> checked_path_join(const std::string& dir,
                                      std::string_view name);
std::string parent_dir(const std::string& path);  // "." when there is none
std::string file_name(const std::string& path);

}  // namespace tavrin::durable

// The only place that calls the operating system's file interfaces.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "durable/file_system.h"

namespace tavrin::durable {
namespace {

Status errno_status() { return Status::from_errno(errno); }

// A path with a NUL inside would reach the system cut at the NUL.
bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// Device and inode together identify a file, so two different paths to one directory compare
// equal.
FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev),
                static_cast<uint64_t>(st.st_ino)};
}

size_t page_size() {
  // The page size is fixed while the process runs, so one query serves all later calls. The masks
  // built from it rely on its being a power of two.
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The kind of a listed entry of `dir`: from the listing's record of it, or
// by an lstat when the file system records none (kVanished when the entry
// is gone by then). nullopt, with errno set, when that lstat fails.
std::optional<EntryKind> entry_kind(DIR* dir, const struct dirent& e) {
  switch (e.d_type) {
    case DT_DIR:
      return EntryKind::kDirectory;
    case DT_REG:
      return EntryKind::kRegular;
    case DT_LNK:
      return EntryKind::kSymlink;
    // Some file systems leave the type unset; only then is the extra status call below made.
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::kOther;
  }
  struct stat st;
  // Resolved against the open directory, so a rename of the directory during the listing does no
  // harm. The flag makes a symlink report itself and not its target.
  if (::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kVanished;
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// Owns one shared mapping and unmaps it on destruction. A size of 0 stands for an empty region
// with a null address, which is why the calls on the whole region test the size first.
class PosixMappedRegion final : public MappedRegion {
 public:
  PosixMappedRegion(std::byte* data, size_t size) : MappedRegion(data, size) {}
  ~PosixMappedRegion() override {
    if (size() > 0) ::munmap(data(), size());
  }

  Status sync(size_t offset, size_t length) override {
    if (length == 0) return Status::ok();
    auto start = reinterpret_cast<uintptr_t>(data()) + offset;
    // msync needs a page-aligned address, so the range grows downwards. With 4096-byte pages,
    // offset 5000 and length 100 become offset 4096 and span 1004.
    uintptr_t aligned = start & ~(uintptr_t{page_size()} - 1);
    size_t span = length + (start - aligned);
    if (::msync(reinterpret_cast<void*>(aligned), span, MS_SYNC) != 0)
      return errno_status();
    return Status::ok();
  }

  void advise_random() override {
    if (size() > 0) ::madvise(data(), size(), MADV_RANDOM);
  }
  void advise_willneed() override {
    if (size() > 0) ::madvise(data(), size(), MADV_WILLNEED);
  }
  void advise_sequential() override {
    if (size() > 0) ::madvise(data(), size(), MADV_SEQUENTIAL);
  }
  void advise_range(size_t offset, size_t length, MapAdvice advice) override {
    if (length == 0) return;
    const uintptr_t page = page_size();
    const auto from = reinterpret_cast<uintptr_t>(data()) + offset;
    // Rounds down as sync() does, so the advice also covers the start of the first page.
    const uintptr_t first = from & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(first), from + length - first,
              advice == MapAdvice::kRandom ? MADV_RANDOM : MADV_WILLNEED);
  }
  void release_pages(size_t offset, size_t length) override {
    const uintptr_t page = page_size();
    const auto from = reinterpret_cast<uintptr_t>(data()) + offset;
    // Rounds inwards, unlike the other calls, so that pages only partly in the range stay
    // resident. With 4096-byte pages, offset 100 and length 8192 release just the page from 4096
    // to 8192; length 4096 releases nothing. The mapping is shared, so a later access brings the
    // contents back from the file.
    const uintptr_t first = (from + page - 1) & ~(page - 1);
    const uintptr_t end = (from + length) & ~(page - 1);
    if (end > first)
      ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  }
};

// Owns the descriptor and closes it on destruction. Reads and writes carry their own offset and
// never move a shared file position, so calls at different offsets do not disturb each other.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path, bool writable,
            std::optional<uint64_t> size_at_open = std::nullopt)
      : fd_(fd),
        path_(std::move(path)),
        writable_(writable),
        size_at_open_(size_at_open) {}
  ~PosixFile() override { ::close(fd_); }

  const std::string& path() const override { return path_; }
  std::optional<uint64_t> size_at_open() const override {
    return size_at_open_;
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno_status();
    return static_cast<uint64_t>(st.st_size);
  }

  Result<size_t> read_at(uint64_t offset, std::span<std::byte> out) override {
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `done`. A signal repeats
    // the call.
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_status();
      }
      // End of file is not an error: the caller must compare the returned count with the size of
      // its buffer. Asking for 100 bytes at offset 950 of a 1000-byte file returns 50.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    size_t done = 0;
    // A partial write continues where it stopped. When an error is returned, the bytes before it
    // may already be in the file.
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_status();
      }
      done += static_cast<size_t>(n);
    }
    return Status::ok();
  }

  Status set_length(uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
      return errno_status();
    return Status::ok();
  }

  Status allocate(uint64_t length) override {
    int rc;
    do {
      // Mode 0 reserves blocks and extends the file when it is shorter than `length`; it never
      // shortens it.
      rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Status::ok();
    // Only a missing fallocate leads to the fallback; a real failure such as a full disk is
    // returned.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno_status();
    auto current = size();
    if (!current) return current.error();
    // ftruncate would cut a longer file, so the fallback only ever grows it. What it adds is a
    // hole without reserved blocks, so a later write there can still run out of space.
    if (*current >= length) return Status::ok();
    return set_length(length);
  }

  // Starts writing dirty pages without waiting for them to finish. It promises no durability and
  // drops its result, so sync() is still needed.
  void start_writeback(uint64_t offset, uint64_t length) override {
    if (length > 0)
      (void)::sync_file_range(fd_, static_cast<off_t>(offset),
                              static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE);
  }
  Status sync() override {
    // fdatasync also flushes the metadata needed to read the data back, such as a new size, but
    // may leave out timestamps.
    if (::fdatasync(fd_) != 0) return errno_status();
    return Status::ok();
  }

  Result<std::unique_ptr<MappedRegion>> map(uint64_t offset, size_t length,
                                            bool writable) override {
    // mmap rejects a length of 0, so an empty region is built without calling it.
    if (length == 0)
      return std::unique_ptr<MappedRegion>(
          std::make_unique<PosixMappedRegion>(nullptr, 0));
    if (writable && !writable_) return Status::from_errno(EACCES);
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    // MAP_SHARED carries stores through to the file and to other mappings of it. The mapping stays
    // valid after this file object closes its descriptor. `offset` must be a multiple of the page
    // size, or mmap fails.
    void* p = ::mmap(nullptr, length, prot, MAP_SHARED, fd_,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) return errno_status();
    return std::unique_ptr<MappedRegion>(std::make_unique<PosixMappedRegion>(
        static_cast<std::byte*>(p), length));
  }

 private:
  int fd_;
  std::string path_;
  bool writable_;
  std::optional<uint64_t> size_at_open_;
};

// Holds the lock for as long as the descriptor is open; the id is taken when locking, so id()
// needs no system call.
class PosixDirectoryLock final : public DirectoryLock {
 public:
  PosixDirectoryLock(int fd, FileId id) : fd_(fd), id_(id) {}
  ~PosixDirectoryLock() override { ::close(fd_); }  // releases the lock
  FileId id() const override { return id_; }

 private:
  int fd_;
  FileId id_;
};

class PosixFileSystem final : public FileSystem {
  // Shared by stat() and lstat(), which differ only in the call passed in: one follows a final
  // symlink, the other describes the link itself.
  static Result<FileInfo> stat_with(const std::string& path,
                                    int (*call)(const char*, struct stat*)) {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    struct stat st;
    FileInfo info;
    if (call(path.c_str(), &st) != 0) {
      // A missing path is a successful answer with `exists` left false. ENOTDIR counts too: "a/b"
      // cannot exist when "a" is a regular file.
      if (errno == ENOENT || errno == ENOTDIR) return info;
      return errno_status();
    }
    info.exists = true;
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.id = id_of(st);
    info.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    info.mtime_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return info;
  }

 public:
  Result<std::unique_ptr<File>> open(const std::string& path,
                                     OpenMode mode) override {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by this process.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadOnlyNoFollow:
        flags |= O_RDONLY | O_NOFOLLOW;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kReadWriteNoFollow:
        flags |= O_RDWR | O_NOFOLLOW;
        break;
      case OpenMode::kCreateOrOpen:
        flags |= O_RDWR | O_CREAT;
        break;
      case OpenMode::kCreateOrOpenNoFollow:
        flags |= O_RDWR | O_CREAT | O_NOFOLLOW;
        break;
      case OpenMode::kCreateExclusive:
        // O_EXCL makes creation fail with EEXIST when the name is taken, so success means that
        // this call made the file.
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
      case OpenMode::kReadOnlyRegular:
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the check
        // below could reject it.
        flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
        break;
      case OpenMode::kReadOnlyRegularFollow:
        flags |= O_RDONLY | O_NONBLOCK;
        break;
    }
    if (has_nul(path)) return Status::from_errno(EINVAL);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_status();
    std::optional<uint64_t> size;
    // The type is checked on the open descriptor, not on the path, so the file checked is the file
    // returned. Its size comes from the same call and is handed on as size_at_open().
    if (mode == OpenMode::kReadOnlyRegular ||
        mode == OpenMode::kReadOnlyRegularFollow) {
      struct stat st;
      // Kept in a variable because close() may overwrite errno.
      int err = 0;
      if (::fstat(fd, &st) != 0) {
        err = errno;
      } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
      }
      if (err != 0) {
        ::close(fd);
        return Status::from_errno(err);
      }
      size = static_cast<uint64_t>(st.st_size);
    }
    return std::unique_ptr<File>(
        std::make_unique<PosixFile>(fd, path, !is_read_only(mode), size));
  }

  Result<FileInfo> stat(const std::string& path) override {
    return stat_with(path, &::stat);
  }
  Result<FileInfo> lstat(const std::string& path) override {
    return stat_with(path, &::lstat);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (has_nul(from) || has_nul(to)) return Status::from_errno(EINVAL);
    // An existing target is replaced in one step. The change is durable only after sync_dir() on
    // the directory.
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_status();
    return Status::ok();
  }

  Status remove(const std::string& path) override {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    // unlink does not remove directories.
    if (::unlink(path.c_str()) != 0) return errno_status();
    return Status::ok();
  }

  Status create_dir(const std::string& path, bool parents) override {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    if (parents) {
      std::string parent = parent_dir(path);
      // Stops the recursion at the root, at the current directory and where a path is its own
      // parent. For "a/b/c" with only "a" present, it creates "a/b" and then "a/b/c".
      if (parent != path && parent != "." && parent != "/") {
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0) {
          Status s = create_dir(parent, true);
          if (!s.is_ok()) return s;
        }
      }
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      // An existing directory counts as success, which also covers another process creating it
      // between the check and mkdir. Any other kind of file under that name gives EEXIST.
      if (errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          return Status::ok();
        return Status::from_errno(EEXIST);
      }
      return errno_status();
    }
    return Status::ok();
  }

  Status sync_dir(const std::string& path) override {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_status();
    // Syncing the directory makes creations, renames and removals of its entries durable; syncing
    // a file does not promise that.
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Status::from_errno(err);
    return Status::ok();
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno_status();
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
        continue;
      names.emplace_back(e->d_name);
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return Status::from_errno(err);
    return names;
  }

  Result<std::vector<DirEntry>> list_dir_entries(
      const std::string& path) override {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno_status();
    std::vector<DirEntry> entries;
    int err = 0;
    for (;;) {
      // Reset in each round, because entry_kind() can leave ENOENT behind for a vanished entry,
      // which would make the normal end look like a failure.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        err = errno;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
        continue;
      const std::optional<EntryKind> kind = entry_kind(dir, *e);
      if (!kind) {
        // Read before closedir(), which may change errno. One entry of unknown kind fails the
        // whole listing, and the names gathered so far are dropped.
        err = errno;
        break;
      }
      entries.push_back({e->d_name, *kind});
    }
    ::closedir(dir);
    if (err != 0) return Status::from_errno(err);
    return entries;
  }

  // flock() on the directory itself: no lock file is added to the store,
  // and the lock belongs to this open, so a second open conflicts even in
  // the same process.
  Result<std::unique_ptr<DirectoryLock>> lock_dir(
      const std::string& path) override {
    return lock_opened(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  Result<std::unique_ptr<DirectoryLock>> lock_file(
      const std::string& path) override {
    // Creates the file when it is missing, and nothing here deletes it afterwards. A symlink in
    // its place is refused.
    return lock_opened(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
  }

 private:
  static Result<std::unique_ptr<DirectoryLock>> lock_opened(
      const std::string& path, int flags) {
    if (has_nul(path)) return Status::from_errno(EINVAL);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_status();
    int rc;
    do {
      // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; only
      // a signal leads to another try.
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    struct stat st;
    // Runs only once the lock is held, and shares the error path below, where closing the
    // descriptor also gives the lock back.
    if (rc == 0) rc = ::fstat(fd, &st);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return Status::from_errno(err);
    }
    return std::unique_ptr<DirectoryLock>(
        std::make_unique<PosixDirectoryLock>(fd, id_of(st)));
  }
};

}  // namespace

FileSystem& posix_file_system() {
  // Built on the first call, which C++ makes safe when several threads arrive together; the
  // callers share this one object, which has no data members of its own here.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace tavrin::durable

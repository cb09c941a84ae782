#include "durable/file_system.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace tavrin::durable {

Result<std::unique_ptr<DirectoryLock>> FileSystem::lock_dir(
    const std::string& path) {
  return posix_file_system().lock_dir(path);
}

Result<std::unique_ptr<DirectoryLock>> FileSystem::lock_file(
    const std::string& path) {
  return posix_file_system().lock_file(path);
}

Result<std::vector<DirEntry>> FileSystem::list_dir_entries(
    const std::string& path) {
  auto names = list_dir(path);
  if (!names) return names.error();
  std::vector<DirEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    auto info = lstat(path_join(path, name));
    if (!info) return info.error();
    EntryKind kind = !info->exists        ? EntryKind::kVanished
                     : info->is_directory ? EntryKind::kDirectory
                     : info->is_regular   ? EntryKind::kRegular
                                          : EntryKind::kOther;
    // FileInfo does not tell a link from a device: both read as kOther.
    entries.push_back({std::move(name), kind});
  }
  return entries;
}

Result<std::string> read_file(FileSystem& fs, const std::string& path,
                              OpenMode mode, size_t max_size) {
  auto file = fs.open(path, mode);
  if (!file) return file.error();
  std::optional<uint64_t> size = (*file)->size_at_open();
  if (!size) {
    auto now = (*file)->size();
    if (!now) return now.error();
    size = *now;
  }
  auto too_large = [&] {
    return Status::failed_precondition("file is larger than " +
                                       std::to_string(max_size) + " bytes");
  };
  if (*size > max_size) return too_large();
  auto read_into = [&](std::string& bytes, size_t from) {
    return (*file)->read_at(
        from, std::as_writable_bytes(
                  std::span<char>(bytes.data() + from, bytes.size() - from)));
  };
  if (*size > 0) {
    std::string bytes(static_cast<size_t>(*size), '\0');
    auto got = read_into(bytes, 0);
    if (!got) return got.error();
    bytes.resize(*got);  // shorter when the file shrank meanwhile
    return bytes;
  }
  // A reported size of 0: read to the end, one byte past the cap at most.
  const uint64_t limit = uint64_t{max_size} + 1;
  std::string bytes(std::min<uint64_t>(4096, limit), '\0');
  size_t used = 0;
  for (;;) {
    auto got = read_into(bytes, used);
    if (!got) return got.error();
    used += *got;
    if (used > max_size) return too_large();
    if (used < bytes.size()) break;  // a short read: end of file
    bytes.resize(std::min<uint64_t>(bytes.size() * uint64_t{2}, limit));
  }
  bytes.resize(used);
  return bytes;
}

Result<std::string> read_file(FileSystem& fs, const std::string& path) {
  return read_file(fs, path, OpenMode::kReadOnly, SIZE_MAX - 1);
}

Status replace_file_atomically(FileSystem& fs, const std::string& target,
                               std::span<const std::byte> bytes,
                               const std::string& temp_suffix,
                               ReplaceStep* failed_step) {
  return replace_file_atomically_with(
      fs, target, [bytes](File& file) { return file.write_at(0, bytes); },
      temp_suffix, failed_step);
}

Status replace_file_atomically_with(FileSystem& fs, const std::string& target,
                                    const std::function<Status(File&)>& fill,
                                    const std::string& temp_suffix,
                                    ReplaceStep* failed_step) {
  return replace_file_atomically_at(fs, target, target + temp_suffix, fill,
                                    failed_step);
}

Status replace_file_atomically_at(FileSystem& fs, const std::string& target,
                                  const std::string& temp,
                                  const std::function<Status(File&)>& fill,
                                  ReplaceStep* failed_step) {
  auto fail = [&](ReplaceStep step, Status s) {
    if (failed_step != nullptr) *failed_step = step;
    return s;
  };
  Status removed = fs.remove(temp);  // a stale leftover of a crash
  if (!removed.is_ok() && removed.os_error() != ENOENT)
    return fail(ReplaceStep::kOpen, removed);

  auto file = fs.open(temp, OpenMode::kCreateExclusive);
  if (!file) return fail(ReplaceStep::kOpen, file.error());
  ReplaceStep step = ReplaceStep::kWrite;
  Status s = fill(**file);
  if (s.is_ok()) {
    step = ReplaceStep::kSync;
    s = (*file)->sync();
  }
  file->reset();
  if (s.is_ok()) {
    step = ReplaceStep::kRename;
    s = fs.rename(temp, target);
  }
  if (!s.is_ok()) {
    (void)fs.remove(temp);
    return fail(step, s);
  }
  s = fs.sync_dir(parent_dir(target));
  if (!s.is_ok()) return fail(ReplaceStep::kSyncDir, s);
  return s;
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> checked_path_join(const std::string& dir,
                                      std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return Status::invalid_argument("path component " + message_quote(name) +
                                    " is not a single file name");
  return path_join(dir, std::string(name));
}

std::string parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return path.substr(0, end);
  return path.substr(slash + 1, end - slash - 1);
}

}  // namespace tavrin::durable

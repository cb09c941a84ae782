/*
 * Uses one stat call to decide whether a path names a regular file, and reads a file only once
 * that check has passed.
 */
#include "embedding/model/model_files.h"

#include <cerrno>

namespace tavrin::embedding {

Status check_regular_file(durable::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) return info.error();
  // A missing path arrives as a successful stat with `exists` false, so the error is made here.
  if (!info->exists) return Status::from_errno(ENOENT);
  if (info->is_directory) return Status::from_errno(EISDIR);
  if (!info->is_regular) return Status::invalid_argument("not a regular file");
  return Status::ok();
}

Result<std::string> read_model_file(durable::FileSystem& fs, const std::string& path) {
  TAVRIN_RETURN_IF_ERROR(check_regular_file(fs, path));
  return durable::read_file(fs, path);
}

}  // namespace tavrin::embedding

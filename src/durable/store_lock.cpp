/*
 * Creates a store's directory if needed and takes its lock, which the caller owns through the
 * returned pointer.
 */
#include "durable/store_lock.h"

#include <cerrno>

namespace tavrin::durable {

Result<std::unique_ptr<DirectoryLock>> lock_store_directory(
    FileSystem& fs, const std::string& dir) {
  TAVRIN_RETURN_IF_ERROR(fs.create_dir(dir, /*parents=*/true));
  auto lock = fs.lock_dir(dir);
  // Only contention is reworded; other lock errors pass through unchanged.
  if (!lock && lock.error().os_error() == EWOULDBLOCK)
    return Status::io_error("store directory " + dir +
                                " is locked by another opener (one writer "
                                "per store)",
                            EWOULDBLOCK);
  return lock;
}

}  // namespace tavrin::durable

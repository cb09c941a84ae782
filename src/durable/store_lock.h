// One writer per store: every durable store holds the lock of its directory
// for as long as it is open, so that a second opener, in another process or
// in this one, is refused before it reads or writes anything.
#pragma once

#include <memory>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::durable {

// Creates the store directory `dir` (and its parents) when missing, then
// locks it without waiting. A directory that another opener holds fails
// with io_error "store directory <dir> is locked by another opener (one
// writer per store)" and os_error() EWOULDBLOCK; other failures are the
// file system's errors. Nothing inside the directory is touched.
Result<std::unique_ptr<DirectoryLock>> lock_store_directory(
    FileSystem& fs, const std::string& dir);

}  // namespace tavrin::durable

// Reading the files of a model handed in by path.
#pragma once

#include <string>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::embedding {

// OK when `path` names a regular file (symbolic links followed); else the
// system's error for a missing file or a directory, or "not a regular
// file" for a FIFO, socket or device (which a read could wait on forever).
Status check_regular_file(durable::FileSystem& fs, const std::string& path);

// The whole file at `path`, checked as above first.
Result<std::string> read_model_file(durable::FileSystem& fs, const std::string& path);

}  // namespace tavrin::embedding

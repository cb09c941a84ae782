// Refuses a build whose output would overwrite one of its own inputs: an
// output path that names the same file (device and inode, links followed)
// as an input. Checked before anything is truncated or created, so a
// mistaken path never destroys the data the build was to read.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::vector {

struct NamedPath {
  std::string role;  // "index file", "rows file", "vectors file", ...
  std::string path;
};

// The first output (in order) that names the same existing file as an input
// (in order): "<output role> '<path>' is the same file as the <input role>
// '<path>'" (failed_precondition). A path that does not exist or cannot be
// examined names no file and matches nothing.
Status check_outputs_not_inputs(durable::FileSystem& fs,
                                const std::vector<NamedPath>& inputs,
                                const std::vector<NamedPath>& outputs);

}  // namespace tavrin::vector

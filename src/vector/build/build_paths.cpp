/*
 * Compares files by identity instead of path text, so two spellings of one path, or links to one
 * file, count as the same.
 */
#include "vector/build/build_paths.h"

#include <optional>

namespace tavrin::vector {

namespace {

std::optional<durable::FileId> file_id(durable::FileSystem& fs,
                                       const std::string& path) {
  auto info = fs.stat(path);
  if (!info || !info->exists) return std::nullopt;
  return info->id;
}

}  // namespace

Status check_outputs_not_inputs(durable::FileSystem& fs,
                                const std::vector<NamedPath>& inputs,
                                const std::vector<NamedPath>& outputs) {
  std::vector<std::optional<durable::FileId>> input_ids;
  input_ids.reserve(inputs.size());
  // Each input is looked up once, and input_ids keeps the order of inputs so that index i finds
  // the matching role and path.
  for (const NamedPath& in : inputs) input_ids.push_back(file_id(fs, in.path));
  for (const NamedPath& out : outputs) {
    const auto id = file_id(fs, out.path);
    // An output that does not exist yet cannot overwrite an input.
    if (!id) continue;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (input_ids[i] && *input_ids[i] == *id)
        return Status::failed_precondition(
            out.role + " '" + out.path + "' is the same file as the " +
            inputs[i].role + " '" + inputs[i].path + "'");
    }
  }
  return Status::ok();
}

}  // namespace tavrin::vector

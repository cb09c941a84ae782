// A safetensors document read in place through a read-only memory map of
// its whole file: no copy of the weights, which stay in the page cache and
// are shared with every other process that maps the same file.
#pragma once

#include <memory>
#include <string>

#include "common/status.h"
#include "durable/file_system.h"
#include "embedding/model/safetensors_format.h"

namespace tavrin::embedding {

class MappedSafetensors {
 public:
  // Maps `path` (which must name a regular file, symbolic links followed)
  // and parses it. Failure: the system's error text or the document's
  // fault; nothing stays open or mapped.
  static Result<std::shared_ptr<const MappedSafetensors>> open(
      durable::FileSystem& fs, const std::string& path);

  const SafetensorsView& view() const { return view_; }

  MappedSafetensors(const MappedSafetensors&) = delete;
  MappedSafetensors& operator=(const MappedSafetensors&) = delete;

 private:
  MappedSafetensors(std::unique_ptr<durable::MappedRegion> region,
                    SafetensorsView view)
      : region_(std::move(region)), view_(std::move(view)) {}

  std::unique_ptr<durable::MappedRegion> region_;  // null for an empty file
  SafetensorsView view_;                          // views into region_
};

}  // namespace tavrin::embedding

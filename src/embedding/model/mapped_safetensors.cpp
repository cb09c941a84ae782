/*
 * Checks, opens and maps a weights file, then parses the mapped bytes and returns the mapping and
 * its view in one shared object.
 */
#include "embedding/model/mapped_safetensors.h"

#include <cstdint>
#include <limits>

#include "embedding/model/model_files.h"

namespace tavrin::embedding {

Result<std::shared_ptr<const MappedSafetensors>> MappedSafetensors::open(
    durable::FileSystem& fs, const std::string& path) {
  TAVRIN_RETURN_IF_ERROR(check_regular_file(fs, path));
  auto file = fs.open(path, durable::OpenMode::kReadOnly);
  if (!file) return file.error();
  auto size = (*file)->size();
  if (!size) return size.error();
  // The file size is 64-bit; where size_t is narrower, the cast below would cut it short.
  if (*size > std::numeric_limits<size_t>::max())
    return Status::invalid_argument("file of " + std::to_string(*size) +
                                    " bytes exceeds the address range");
  std::unique_ptr<durable::MappedRegion> region;
  std::span<const std::byte> bytes;
  // An empty file is not mapped; parse then gets an empty span and fails it for lacking a header
  // length.
  if (*size > 0) {
    auto mapped = (*file)->map(0, static_cast<size_t>(*size), /*writable=*/false);
    if (!mapped) return mapped.error();
    region = std::move(mapped).value();
    region->advise_willneed();
    bytes = {region->data(), region->size()};
  }
  auto view = SafetensorsView::parse(bytes);
  if (!view) return view.error();
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const MappedSafetensors>(
      new MappedSafetensors(std::move(region), std::move(view).value()));
}

}  // namespace tavrin::embedding

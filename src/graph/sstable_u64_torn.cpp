#include "graph/sstable_u64_torn.h"

#include <algorithm>
#include <array>

#include "durable/shadow_store/store_files.h"

namespace tavrin::graph {

Result<std::optional<TornVerdict>> classify_torn_sstable_u64(
    durable::FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (!info)
    return Status::io_error("torn classification could not stat the file: " +
                            info.error().message());
  if (!info->exists)
    return Status::io_error(
        "torn classification could not stat the file: No such file or "
        "directory (os error 2)",
        2);
  if (!info->is_regular)
    return Status::io_error("torn classification refused: " + path +
                            " is not a regular file");
  std::array<uint8_t, kBssuHeaderSize> head{};
  uint64_t length = info->size;
  size_t got = 0;
  if (length != 0) {
    auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
    if (!file)
      return Status::io_error("torn classification could not open the file: " +
                              file.error().message());
    auto size = (*file)->size();
    if (!size)
      return Status::io_error("torn classification could not stat the file: " +
                              size.error().message());
    length = *size;
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(length, kBssuHeaderSize));
    auto read = (*file)->read_at(0, std::as_writable_bytes(
                                        std::span(head.data(), want)));
    if (!read)
      return Status::io_error(
          "torn classification could not read the header: " +
          read.error().message());
    if (*read != want)
      return Status::io_error(
          "torn classification could not read the header: failed to fill "
          "whole buffer");
    got = want;
  }
  const auto torn = classify_torn_bssu({head.data(), got}, length);
  if (!torn) return std::optional<TornVerdict>();
  auto moved = durable::shadow_store::quarantine_torn_artifact(fs, path);
  if (!moved)
    return Status::io_error("artifact is TORN (" + torn->display() +
                            ") but quarantine FAILED (" +
                            moved.error().message() +
                            ") — refusing the salvage over un-preserved "
                            "evidence");
  return std::optional<TornVerdict>(TornVerdict{*torn, std::move(*moved)});
}

Status refuse_sstable_file_load(durable::FileSystem& fs, std::string_view id,
                                const std::string& path,
                                const Status& open_error) {
  auto verdict = classify_torn_sstable_u64(fs, path);
  if (!verdict)
    return Status::corruption(open_error.message() + " (" +
                              verdict.error().message() + ")");
  if (!verdict->has_value()) return open_error;
  const TornVerdict& v = **verdict;
  return Status::corruption(
      std::string(kGraphTornTag) + "[" + v.torn.display() + "] sstable '" +
      std::string(id) + "' at " + path +
      ": a legal power-cut artifact — quarantined as evidence at " +
      v.quarantined_at +
      "; the segment is withheld from residency and the family verdict "
      "(not-ready → coordinated rebuild from canonical) covers the gap. "
      "Native refusal was: " +
      open_error.message());
}

Status refuse_sstable_bytes_load(std::string_view id,
                                 const std::optional<TornClass>& torn,
                                 const Status& open_error) {
  if (!torn) return open_error;
  return Status::corruption(
      std::string(kGraphTornTag) + "[" + torn->display() + "] sstable '" +
      std::string(id) +
      "' (binary buffer): a legal power-cut artifact — withheld from "
      "residency; the caller owns blob quarantine; the family verdict "
      "(not-ready → coordinated rebuild from canonical) covers the gap. "
      "Native refusal was: " +
      open_error.message());
}

}  // namespace tavrin::graph

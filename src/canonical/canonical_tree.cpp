/*
 * Builds the directory names of the entity tree and counts the shard directories found under one
 * of them. The naming functions are pure string work; count_shard_dirs alone touches the file
 * system, and it gives a full count or an error, never a partial number.
 */
#include "canonical/canonical_tree.h"

#include <cerrno>

namespace tavrin::canonical {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

CanonicalReaderError vanished_entry_fault(const std::string& dir) {
  return CanonicalReaderError::io_fault(dir, Status::from_errno(ENOENT),
                                        "entry vanished while listed");
}

std::string_view kind_dir_name(EntityKind kind) {
  return kind == EntityKind::kNoun ? "nouns" : "verbs";
}

std::string kind_dir(const std::string& root, EntityKind kind) {
  return durable::path_join(durable::path_join(root, "entities"),
                            std::string(kind_dir_name(kind)));
}

std::string shard_dir_name(uint32_t shard) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high four bits come first: shard 10 gives "0a" and 255 gives "ff". The masks keep both
  // indexes within the digits.
  return {kDigits[(shard >> 4) & 0xF], kDigits[shard & 0xF]};
}

ReaderResult<uint32_t> count_shard_dirs(durable::FileSystem& fs,
                                        const std::string& dir) {
  auto entries = fs.list_dir_entries(dir);
  if (!entries) {
    if (entries.error().os_error() == ENOENT) return uint32_t{0};
    return CanonicalReaderError::io_fault(dir, entries.error());
  }
  uint32_t count = 0;
  for (const durable::DirEntry& e : *entries) {
    // The lost entry might have been a shard, so counting on could give too low a number.
    if (e.kind == durable::EntryKind::kVanished)
      return vanished_entry_fault(dir);
    if (e.kind == durable::EntryKind::kDirectory && e.name.size() == 2 &&
        is_hex_digit(e.name[0]) && is_hex_digit(e.name[1]))
      ++count;
  }
  return count;
}

}  // namespace tavrin::canonical

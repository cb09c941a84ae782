/*
 * Keeps a small key=value text file and replaces it as a whole. Writing first checks that the
 * entries survive a round trip, then renders the document and hands the text to an atomic replace.
 * Reading decodes the bytes into a map, and load() first settles what an interrupted write left
 * beside the file. Failures to read or decode travel as PointerFileError, which write_atomic()
 * turns into a Status.
 */
#include "durable/pointer_file.h"

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace tavrin::durable {
namespace {

// Offset of the first byte that is not part of a well-formed UTF-8
// sequence. REQUIRES: `text` is not valid UTF-8 as a whole.
uint64_t first_invalid_utf8_offset(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    // A well-formed sequence has one to four bytes, so the shortest valid prefix is one character.
    // For the bytes 61 C3 28, 61 passes alone and i becomes 1; neither C3 nor C3 28 is valid, so
    // the result is 1.
    for (size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      if (is_valid_utf8(text.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) return i;
    i += len;
  }
  return text.size();
}

// Refuses what parse() would read differently: a leading '#' would make the line a comment, an '='
// in the key would move the split, and a line break would end the entry early or be dropped. An
// '=' in the value is fine, since the split is at the first one.
Status check_writable(const PointerFile::Map& entries) {
  for (const auto& [key, value] : entries) {
    bool bad_key = (!key.empty() && key.front() == '#') ||
                   key.find_first_of("=\r\n") != std::string::npos ||
                   !is_valid_utf8(key);
    bool bad_value = value.find_first_of("\r\n") != std::string::npos ||
                     !is_valid_utf8(value);
    if (bad_key || bad_value) {
      return Status::invalid_argument(
          "pointer_file: entry " + debug_quote(key) + "=" + debug_quote(value) +
          " would not read back unchanged");
    }
  }
  return Status::ok();
}

// exists / missing, or the status query's own failure.
Result<bool> exists(FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) return info.error();
  return info->exists;
}

Result<std::optional<PointerFile>, PointerFileError> read_present(
    FileSystem& fs, const std::string& path) {
  auto file = PointerFile::read(fs, path);
  if (!file) return std::move(file).error();
  return std::optional<PointerFile>(std::move(*file));
}

// An empty `keys` gives true, so load() without required keys judges a leftover by its syntax and
// final newline alone.
bool holds_keys(const PointerFile::Map& map,
                std::span<const std::string_view> keys) {
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return map.contains(k); });
}

}  // namespace

std::optional<std::string_view> PointerFile::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return std::string_view(it->second);
}

void PointerFile::set(std::string_view key, std::string_view value) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.assign(value);
  } else {
    entries_.emplace(std::string(key), std::string(value));
  }
}

void PointerFile::set_owned(std::string_view key, std::string&& value) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace(std::string(key), std::move(value));
  }
}

std::string PointerFile::render(const Map& entries) {
  // The exact length: the banner and its newline, then two extra bytes per entry for '=' and '\n'.
  // An entry a=1 adds 4.
  size_t size = kPointerFileBanner.size() + 1;
  for (const auto& [key, value] : entries)
    size += key.size() + value.size() + 2;
  std::string text;
  text.reserve(size);
  text.append(kPointerFileBanner);
  text.push_back('\n');
  for (const auto& [key, value] : entries) {
    text.append(key);
    text.push_back('=');
    text.append(value);
    text.push_back('\n');
  }
  return text;
}

Result<PointerFile::Map, PointerFileError> PointerFile::parse(
    std::string_view text) {
  // Checked over the whole text first, so bad bytes inside a comment line fail the parse too.
  if (!is_valid_utf8(text)) {
    return PointerFileError::non_utf8(first_invalid_utf8_offset(text));
  }
  Map map;
  uint64_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);  // a last line without its newline
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return PointerFileError::malformed(line_number, line);
    }
    // "a=b=c" gives the key "a" and the value "b=c"; spaces around either part are kept.
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto it = map.find(key);
    if (it != map.end()) {
      it->second.assign(value);  // a key seen again wins
    } else {
      map.emplace(std::string(key), std::string(value));
    }
  }
  return map;
}

Status PointerFile::write_atomic(FileSystem& fs) const {
  // Comes before any file call, so a rejected document leaves the disk untouched.
  TAVRIN_RETURN_IF_ERROR(check_writable(entries_));
  const std::string text = render(entries_);
  Status s = replace_file_atomically(
      fs, path_, std::as_bytes(std::span<const char>(text.data(), text.size())),
      std::string(kPointerFileNextSuffix));
  if (!s.is_ok()) return PointerFileError::io(s).to_status();
  return Status::ok();
}

Result<PointerFile, PointerFileError> PointerFile::read(
    FileSystem& fs, const std::string& path) {
  auto bytes = read_file(fs, path);
  if (!bytes) return PointerFileError::io(bytes.error());
  auto map = parse(*bytes);
  if (!map) return std::move(map).error();
  return PointerFile(path, std::move(*map));
}

Result<std::optional<PointerFile>, PointerFileError> PointerFile::load(
    FileSystem& fs, const std::string& path,
    std::span<const std::string_view> required_keys) {
  const std::string next = next_path(path);
  auto head_exists = exists(fs, path);
  // A failed query must not pass for a missing file, or the caller could create a new store over
  // an existing one.
  if (!head_exists) return PointerFileError::io(head_exists.error());
  auto next_exists = exists(fs, next);
  if (!next_exists) {
    // With a head in place the leftover is harmless: the next write
    // removes it. Without one, open-versus-create hangs on it.
    if (*head_exists) return read_present(fs, path);
    return PointerFileError::io(next_exists.error());
  }

  if (*head_exists) {
    if (*next_exists) {
      (void)fs.remove(next);  // a later switch that never took effect
    }
    return read_present(fs, path);
  }
  // Neither file exists: an empty optional is a successful answer, distinct from an error.
  if (!*next_exists) return std::optional<PointerFile>();

  // Only ".next": the store's first write stopped before its rename. Promote
  // it only when it is whole; a torn one names nothing that exists yet.
  auto bytes = read_file(fs, next);
  if (!bytes) return PointerFileError::io(bytes.error());
  auto map = parse(*bytes);
  // The final newline exposes a cut inside the last value: "generation=12" left from
  // "generation=120\n" would parse and hold its key, yet carry the wrong number.
  bool whole = map.is_ok() && !bytes->empty() && bytes->back() == '\n' &&
               holds_keys(*map, required_keys);
  if (!whole) {
    Status removed = fs.remove(next);
    // ENOENT means the file is already gone, which is the state wanted here.
    if (!removed.is_ok() && removed.os_error() != ENOENT) {
      return PointerFileError::io(removed);
    }
    return std::optional<PointerFile>();
  }
  Status s = fs.rename(next, path);
  // The rename survives a power loss only once its directory is synced. If that sync fails the
  // caller gets an error although the file already has its final name; the next load() then finds
  // it as the head.
  if (s.is_ok()) s = fs.sync_dir(parent_dir(path));
  if (!s.is_ok()) return PointerFileError::io(s);
  // Uses the map parsed before the rename, so the file is not read a second time.
  return std::optional<PointerFile>(PointerFile(path, std::move(*map)));
}

std::string next_path(const std::string& path) {
  return path + std::string(kPointerFileNextSuffix);
}

}  // namespace tavrin::durable

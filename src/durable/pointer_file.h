// Pointer files ("head"): the small text file through which a shadow-page
// store names its current base file, delta log and generation. Format:
// docs/formats/pointer_file.md.
//
// A switch to new files is one atomic replace of the pointer file: the new
// text goes to "<path>.next" (created exclusively after a stale one is
// removed), is synced, renamed over the path, and the directory is synced.
// A crash leaves either the old or the new pointer file; load() finishes or
// discards a switch that was cut short, and never promotes a torn ".next".
//
// Thread safety: a PointerFile is a plain value; the owning store serialises
// every read and write of its directory's pointer file under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::durable {

inline constexpr std::string_view kPointerFileBanner = "# tavrin pointer file";
inline constexpr std::string_view kPointerFileNextSuffix = ".next";

struct PointerFileErrorTraits {
  enum class Kind : uint8_t { kIo = 0, kNonUtf8 = 1, kMalformed = 2 };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "pointer_file I/O: {0}"},
      {Kind::kNonUtf8, StatusCode::kCorruption,
       "pointer_file: non-UTF8 byte sequence at offset {0}"},
      {Kind::kMalformed, StatusCode::kCorruption,
       "pointer_file: malformed line {0}: {1}"},
  };
};

// What went wrong reading a pointer file. message() is the display text that
// stores embed in their own head-pointer errors; detail() is the byte offset
// (kNonUtf8) or the line number counted from 1 (kMalformed).
class PointerFileError : public Error<PointerFileErrorTraits> {
 public:
  using Error::Error;

  // os_error() keeps the errno of `io_error`.
  static PointerFileError io(const Status& io_error) {
    return PointerFileError(from_status(Kind::kIo, io_error));
  }
  static PointerFileError non_utf8(uint64_t offset) {
    return PointerFileError(Kind::kNonUtf8, std::to_string(offset));
  }
  static PointerFileError malformed(uint64_t line, std::string_view text) {
    return PointerFileError(Kind::kMalformed, std::to_string(line),
                            std::string(text));
  }

 private:
  explicit PointerFileError(Error error) : Error(std::move(error)) {}
};

// One pointer-file document: its path and an ordered map of key to value
// (ascending byte order of keys, each key once). Nothing touches the disk
// until write_atomic().
class PointerFile {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  explicit PointerFile(std::string path, Map entries = {})
      : path_(std::move(path)), entries_(std::move(entries)) {}

  const std::string& path() const { return path_; }
  const Map& entries() const { return entries_; }
  // The value of `key`; valid until the document changes.
  std::optional<std::string_view> get(std::string_view key) const;
  bool contains(std::string_view key) const { return entries_.contains(key); }

  // Sets `key` to a copy of `value`, replacing an earlier value.
  void set(std::string_view key, std::string_view value);
  // The same, taking over `value`.
  void set_owned(std::string_view key, std::string&& value);

  // Replaces the file at path() with this document, atomically and durably:
  // when it returns OK the new text is on disk and the rename is synced.
  // On failure the file at path() is as it was (a failed directory sync
  // after the rename is the exception: the new text is in place but may not
  // survive a power loss). Errors: invalid_argument when a key is empty,
  // starts with '#' or holds '=', '\r' or '\n', or a value holds '\r' or
  // '\n' (such a document would not read back the same); otherwise an
  // io_error reading "pointer_file I/O: <system text>".
  Status write_atomic(FileSystem& fs) const;

  // Reads the file at `path` as it stands (no recovery).
  static Result<PointerFile, PointerFileError> read(FileSystem& fs,
                                                    const std::string& path);

  // The recovering read a store uses at open. Finishes or discards a switch
  // that a crash cut short, then reads the pointer file:
  //  - path missing, next_path present: the ".next" file is promoted by a
  //    rename (and the directory synced) when it is whole: it parses, ends
  //    in a newline and holds every key of `required_keys`. Otherwise it is
  //    torn; it is deleted (a failed delete is an I/O error) and the store
  //    has no pointer file.
  //  - both present: the ".next" file is the leftover of a later switch that
  //    never took effect; it is deleted (a failure is ignored).
  // Returns nullopt when there is no pointer file. A failed status query of
  // the pointer file (or of ".next" when there is no pointer file) is an
  // I/O error, never taken as "missing": deciding open-versus-create on a
  // fault could replace a live store.
  static Result<std::optional<PointerFile>, PointerFileError> load(
      FileSystem& fs, const std::string& path,
      std::span<const std::string_view> required_keys = {});

  // Decodes pointer-file text (no I/O). Lines end at "\n" (a "\r" before it
  // is dropped); empty lines and lines starting with '#' are skipped; a key
  // is the text before the first '=', the value all after it; a key seen
  // again wins. Errors: kNonUtf8, kMalformed.
  static Result<Map, PointerFileError> parse(std::string_view text);

  // The text write_atomic() writes: the banner line, then "key=value\n" per
  // entry in key order.
  static std::string render(const Map& entries);

 private:
  std::string path_;
  Map entries_;
};

// "<path>.next": where a new pointer file is written before its rename.
std::string next_path(const std::string& path);

}  // namespace tavrin::durable

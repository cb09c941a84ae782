// The "head" pointer file of an id store: which base file and delta log are
// current, and the base's generation. Both id stores read it at open through
// read_head(); only a compaction's swap rewrites it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::id_mapping {

inline constexpr std::string_view kHeadFileName = "head";
inline constexpr std::string_view kHeadNextSuffix = ".next";
inline constexpr std::string_view kHeadKeyBase = "base";
inline constexpr std::string_view kHeadKeyDelta = "delta";
inline constexpr std::string_view kHeadKeyGeneration = "current_generation";

// Keys and value texts of a pointer file, in key order. The id stores use
// the three keys above and ignore any other.
using HeadDocument = std::map<std::string, std::string, std::less<>>;

// Why a head could not be read. message() is the whole display text
// ("pointer_file I/O: ...", "pointer_file: non-UTF8 byte sequence at offset
// 3", "pointer_file: malformed line 2: ..."), which the stores wrap in their
// head-pointer error kinds.
class HeadReadError {
 public:
  enum class Kind : uint8_t { kIo, kNotUtf8, kMalformedLine };

  static HeadReadError io(const Status& status);
  static HeadReadError not_utf8(uint64_t offset);
  static HeadReadError malformed_line(uint64_t line_number,
                                      std::string_view line);

  Kind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  const std::string& message() const { return message_; }

 private:
  HeadReadError(Kind kind, std::string message, int os_error = 0)
      : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

  Kind kind_;
  int os_error_;
  std::string message_;
};

// Parses pointer-file text: the whole text must be UTF-8; lines split at
// "\n"; empty lines and lines that begin with "#" are skipped; key and value
// split at the first "="; a later duplicate key wins.
Result<HeadDocument, HeadReadError> parse_head_text(std::string_view text);

// Reads "head" in `store_dir`. A "head.next" left by an interrupted head
// swap is completed (renamed over a missing "head") or dropped (deleted when
// "head" exists). Answers nullopt when there is no head. A failed existence
// probe is an I/O error, never taken for a missing file.
Result<std::optional<HeadDocument>, HeadReadError> read_head(
    durable::FileSystem& fs, const std::string& store_dir);

// Sets current_generation to "0".
void set_generation_zero(HeadDocument& head);

// A current_generation text: an unsigned decimal with an optional leading
// "+" and nothing else, at most 2^64 - 1. nullopt for anything else (empty,
// a sign alone, "-1", blanks, overflow).
std::optional<uint64_t> parse_generation(std::string_view text);

}  // namespace tavrin::id_mapping

// The "head" pointer file of an id store: which base file and delta log are
// current, and the base's generation. Both id stores read it at open through
// read_head(); only a compaction's swap rewrites it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"
#include "durable/pointer_file.h"

namespace tavrin::durable::shadow_store {

inline constexpr std::string_view kHeadFileName = "head";
inline constexpr std::string_view kHeadKeyBase = "base";
inline constexpr std::string_view kHeadKeyDelta = "delta";
inline constexpr std::string_view kHeadKeyGeneration = "current_generation";

// Keys and value texts of a pointer file, in key order. The id stores use
// the three keys above and ignore any other.
using HeadDocument = durable::PointerFile::Map;

// Why a head could not be read; message() is the whole display text
// ("pointer_file I/O: ...", "pointer_file: malformed line 2: ..."), which the
// stores wrap in their head-pointer error kinds.
using HeadReadError = durable::PointerFileError;

// Reads "head" in `store_dir` with the pointer file's recovering load: a
// "head.next" left by an interrupted swap is promoted over a missing "head"
// only when it is whole (ends in a newline and names base, delta and
// current_generation), otherwise deleted; beside a "head" it is deleted.
// Answers nullopt when there is no head. A failed existence probe is an I/O
// error, never taken for a missing file.
Result<std::optional<HeadDocument>, HeadReadError> read_head(
    durable::FileSystem& fs, const std::string& store_dir);

// Sets current_generation to "0".
void set_generation_zero(HeadDocument& head);

// A current_generation text: an unsigned decimal with an optional leading
// "+" and nothing else, at most 2^64 - 1. nullopt for anything else (empty,
// a sign alone, "-1", blanks, overflow).
std::optional<uint64_t> parse_generation(std::string_view text);

}  // namespace tavrin::durable::shadow_store

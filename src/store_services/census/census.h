// Artifact census: a fingerprint of the artifact files of a projection under
// a blob root. The entries admitted by name prefix are walked to three
// levels in JavaScript string order, one listing line per entry:
//   "{rel}|{size}"       an entry that is not a directory (links followed)
//   "{rel}|gone"         an entry whose metadata cannot be read
//   "{rel}/|{count}"     a directory at depth 3: its name count, not entered
//   "{rel}/|unreadable"  a directory whose listing fails
// The lines joined by "\n" are reduced to the first 32 hex digits of their
// SHA-256; past kCensusEntryLimit entries the walk stops and only the
// counts remain ("counted"); docs/formats/open_manifest.md. Reads only;
// thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/file_system.h"

namespace tavrin::store_services {

// The walk stops on the entry that makes the count exceed this.
inline constexpr uint64_t kCensusEntryLimit = 50000;

enum class CensusMode : uint8_t { kDigest, kCounted };

// "digest", "counted".
std::string_view census_mode_text(CensusMode mode);

struct CensusResult {
  CensusMode mode = CensusMode::kDigest;
  // 32 lower-case hex digits. A census taken here has one exactly in
  // digest mode; an attested one read from a manifest may differ.
  std::optional<std::string> digest;
  uint64_t entries = 0;
  uint64_t bytes = 0;  // the sizes of the file lines
};

// The census of the names of `blob_root` that begin with one of `prefixes`
// (bytes; an empty prefix admits every name; a name is censused once).
// nullopt when `blob_root` cannot be listed; below it nothing fails: what
// cannot be read becomes a "gone" or "unreadable" line. Every line counts
// toward the limit.
std::optional<CensusResult> take_census(
    durable::FileSystem& fs, const std::string& blob_root,
    const std::vector<std::string>& prefixes);

enum class CensusVerdictKind : uint8_t { kSame = 0, kGrew = 1, kDrift = 2 };

struct CensusVerdict {
  CensusVerdictKind kind = CensusVerdictKind::kDrift;
  std::string text;
};

// Compares an attested census with a current one: same (equal digests, or
// equal counts where either side is counted-only), grew (neither count
// smaller, one larger) or drift, each with its explaining text.
CensusVerdict compare_census(const CensusResult& attested,
                             const CensusResult& current);

}  // namespace tavrin::store_services

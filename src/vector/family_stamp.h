// The family stamp: a small compact-JSON side file ("<index>.familygen")
// that says which generation of an index family an index file is, when it
// was committed, which model made its vectors, the commit generation of the
// data it reflects and its member files with their sizes.
//
// Document (members in this order; optional ones left out when absent):
//   {"family":T,"generation":U64,"sourceGeneration":U64?,
//    "committedAt":T|U64,"model":{"id":T,"dimension":U32,"variant":T?}?,
//    "members":{"mode":T,"files":[{"path":T,"bytes":U64},...]}
//             | {T:U64,...}}
// The reader is strict about types and duplicates but skips unknown keys;
// null reads as absent for the optional members. See
// docs/formats/family_stamp.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::vector {

struct ModelIdentity {
  std::string id;
  uint32_t dimension = 0;
  std::optional<std::string> variant;
  bool operator==(const ModelIdentity&) const = default;
};

struct MemberFile {
  std::string path;  // a file name relative to the index's directory
  uint64_t bytes = 0;
  bool operator==(const MemberFile&) const = default;
};

struct EnumeratedMembers {
  std::string mode;  // "enumerated" as the rebuild writes it
  std::vector<MemberFile> files;
  bool operator==(const EnumeratedMembers&) const = default;
};

// File name -> size, in ascending byte order of the names.
using MemberMap = std::map<std::string, uint64_t>;
using Members = std::variant<EnumeratedMembers, MemberMap>;

// A UTC time as text (YYYY-MM-DDTHH:MM:SS.mmmZ when the engine writes it)
// or a plain integer.
using CommittedAt = std::variant<std::string, uint64_t>;

struct FamilyGenStamp {
  std::string family;
  uint64_t generation = 0;
  std::optional<uint64_t> source_generation;
  CommittedAt committed_at;
  std::optional<ModelIdentity> model;
  Members members;
  bool operator==(const FamilyGenStamp&) const = default;
};

// The stamp's path beside an index file: its extension becomes "familygen"
// (replace_extension, as for the slot maps).
std::string family_stamp_path(const std::string& index_path);

// `unix_millis` as YYYY-MM-DDTHH:MM:SS.mmmZ (UTC, year at least four
// digits); a time before 1970 gives 1970-01-01T00:00:00.000Z.
std::string committed_at_text(int64_t unix_millis);

// The stamp as compact JSON, no trailing newline.
std::string encode_family_stamp(const FamilyGenStamp& stamp);

// Decodes a stamp document. Failure: a description of the fault ending in
// " at line L column C" (fields: "missing field `x`", "duplicate field `x`",
// "data did not match any variant of untagged enum CommittedAt" or
// "... Members", and type descriptions).
Result<FamilyGenStamp> decode_family_stamp(std::string_view text);

// Reads the stamp at `path`. nullopt when no file is there; the system's
// I/O error for any other read failure; a document that does not decode is
// a corruption error "familygen stamp <path> present but unparseable: <why>".
Result<std::optional<FamilyGenStamp>> read_family_stamp(
    durable::FileSystem& fs, const std::string& path);

// Writes the stamp to `path`: the bytes go to `path` + ".tmp", are synced and
// renamed over `path`, so a reader sees the old stamp or the new one, never a
// torn one. Returns the first I/O error; `path` is unchanged on failure.
Status write_family_stamp(durable::FileSystem& fs, const std::string& path,
                          const FamilyGenStamp& stamp);

// The generation of a stamp that replaces the one at `path`: its generation
// plus one (saturating at 2^64 - 1), or 1 when there is none or it cannot be
// read or decoded. Never fails.
uint64_t next_family_generation(durable::FileSystem& fs,
                                const std::string& path);

}  // namespace tavrin::vector

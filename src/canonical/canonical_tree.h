// The canonical entity tree under a storage root, as the reader sees it
// (docs/formats/canonical_tree.md):
//   entities/nouns/SS/ID/ and entities/verbs/SS/ID/   (SS: 00 to ff)
//     metadata.json[.gz]   the identity leg
//     vectors.json[.gz]    the vector leg
//   _system/generation.json[.gz], _system/counts.json[.gz]
// Names here are fixed and case-sensitive; everything below is read only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canonical/canonical_error.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

enum class EntityKind : uint8_t { kNoun, kVerb };

inline constexpr std::string_view kMetadataFile = "metadata.json";
inline constexpr std::string_view kVectorsFile = "vectors.json";
inline constexpr uint32_t kShardCount = 256;

// "nouns" or "verbs": the kind's directory under entities/.
std::string_view kind_dir_name(EntityKind kind);

// root/entities/nouns or root/entities/verbs.
std::string kind_dir(const std::string& root, EntityKind kind);

// The shard directory name: two lower-case hexadecimal digits ("0a").
// REQUIRES: shard < kShardCount.
std::string shard_dir_name(uint32_t shard);

// The number of entries of `dir` that are directories (a symbolic link is
// not followed, so it never counts) named by two hexadecimal digits of
// either case. A missing `dir` counts 0; any other failure, also of reading
// an entry or its type, is an IO_FAULT naming `dir`.
ReaderResult<uint32_t> count_shard_dirs(durable::FileSystem& fs,
                                        const std::string& dir);

// The IO_FAULT of a directory one of whose listed entries was gone when its
// type was queried: it names the directory, not the entry.
CanonicalReaderError vanished_entry_fault(const std::string& dir);

}  // namespace tavrin::canonical

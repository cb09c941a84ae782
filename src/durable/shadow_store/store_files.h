// Files of an id-store directory (both the uuid_to_int and the int_to_uuid
// store): the names of base files and delta logs by generation, the moving
// aside of a torn base under a numbered quarantine name, and the decoding of
// a stored int value.
//
//   head                   pointer file naming the current files (store_head.h)
//   base-G.mkv | base-G.bin the base of generation G
//   delta-(G+1).log        the delta log that accompanies base G
//   <name>.torn-<ms>[-<i>] torn files moved aside at open
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/file_system.h"

namespace tavrin::durable::shadow_store {

inline constexpr std::string_view kBaseWord = "base";
inline constexpr std::string_view kDeltaWord = "delta";
inline constexpr std::string_view kDeltaLogExtension = "log";

// "<word>-<number>.<extension>", e.g. "base-7.mkv".
std::string store_file_name(std::string_view word, uint64_t number,
                            std::string_view extension);

// A new store starts with base-0.<ext> and delta-1.log.
inline std::string new_store_base_name(std::string_view base_extension) {
  return store_file_name(kBaseWord, 0, base_extension);
}
inline std::string new_store_delta_name() {
  return store_file_name(kDeltaWord, 1, kDeltaLogExtension);
}
// A compaction from generation G writes base-(G+1) and delta-(G+2).log.
// REQUIRES: generation + 2 does not overflow.
inline std::string compaction_base_name(uint64_t generation,
                                        std::string_view base_extension) {
  return store_file_name(kBaseWord, generation + 1, base_extension);
}
inline std::string compaction_delta_name(uint64_t generation) {
  return store_file_name(kDeltaWord, generation + 2, kDeltaLogExtension);
}

// Moves a torn file aside in its own directory, to "<name>.torn-<ms>" or,
// when that is taken, "<name>.torn-<ms>-<i>" for the first free i in
// 1..=1023 (ms: Unix milliseconds now). Returns the new path. Errors: EINVAL
// "quarantine_torn_artifact: path <p> has no utf-8 file name"; EEXIST
// "quarantine_torn_artifact: 1024 quarantine names already taken for <p>";
// the rename's own error. Runs only while a store opens, before it is shared.
Result<std::string> quarantine_torn_artifact(durable::FileSystem& fs,
                                             const std::string& path);
// The same with the clock reading given.
Result<std::string> quarantine_torn_artifact_at(durable::FileSystem& fs,
                                                const std::string& path,
                                                uint64_t now_ms);

// The refusal text of a store open that found a torn file and could not
// move it aside.
std::string quarantine_refusal_text(std::string_view torn_message,
                                    std::string_view rename_error,
                                    std::string_view path);

}  // namespace tavrin::durable::shadow_store

// The LSM manifest document and its table entries (JSON), as the JavaScript
// side keeps them: docs/formats/mlsm_manifest.md.
//
// The engine writes one entry per flushed table and reads whole documents
// when an engine is opened with one. Reading is strict: every member is
// required and read once, integers are exact (never through a double), and
// every error names where reading stopped (" at line L column C"). Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_writer.h"
#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::metadata_index::lsm {

struct LsmSstableManifestEntry {
  uint64_t id = 0;
  uint32_t level = 0;
  std::string id_space;  // "u32" / "u64" when written by the engine
  uint64_t entry_count = 0;
  uint64_t byte_size = 0;
  std::string min_key;  // key texts: field ':' value
  std::string max_key;
  uint64_t min_epoch = 0;
  uint64_t max_epoch = 0;
  std::string sha256;  // body digest, lowercase hex when written

  bool operator==(const LsmSstableManifestEntry&) const = default;
};

struct LsmManifest {
  uint32_t version = 0;
  std::vector<LsmSstableManifestEntry> sstables;
  uint64_t last_durable_epoch = 0;
};

inline constexpr uint32_t kLsmManifestVersion = 2;

// JSON strings as every engine document writes them.
using codecs::append_json_string;

// Compact JSON, members in the order of the struct; integers in decimal;
// strings escaped as \" \\ \b \t \n \f \r and \u00xx for other bytes below
// 0x20, everything else as it is. The same entry always gives the same text.
std::string lsm_sstable_manifest_entry_to_json(
    const LsmSstableManifestEntry& entry);

// One entry from a value of a document parsed with spans: an object (members
// in any order, unknown ones skipped, each of the ten exactly once) or an
// array of exactly ten values in member order. A refusal is a corruption
// whose text ends with the position where reading stopped (a type error at
// the value's first byte, a repeated member at its name, a missing member at
// the object's closing brace, a wrong element count at the array's end or
// its first extra element).
Result<LsmSstableManifestEntry> lsm_sstable_manifest_entry_from_json(
    const codecs::JsonDocument& doc, codecs::JsonDocument::Node node);
// The same from a JSON text; the error text ends with its position.
Result<LsmSstableManifestEntry> lsm_sstable_manifest_entry_from_text(
    std::string_view text);

// A whole document. Reading errors: "deserialize_manifest: {what} at line L
// column C". A document that reads but whose version is not 2: "manifest
// version mismatch: file is v{}, this build supports v2".
Result<LsmManifest> deserialize_manifest(std::string_view text);

}  // namespace tavrin::metadata_index::lsm

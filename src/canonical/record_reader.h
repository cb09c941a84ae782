// Reading one record file of the canonical tree. Every record may lie
// gzip-compressed under its name plus ".gz", which is read first; a damaged
// compressed copy is passed over when a good plain copy exists. The bytes
// are outside input: the size and the inflated size are capped, the text
// must be UTF-8 and the JSON strict (docs/formats/canonical_tree.md).
// Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/canonical_error.h"
#include "codecs/json_document.h"
#include "durable/file_system.h"

namespace tavrin::canonical {

// The most bytes a record may hold, read or inflated: a larger one is a
// TORN_RECORD (no record the writer makes comes near it, and a string this
// long is near what JavaScript can hold).
inline constexpr size_t kMaxRecordBytes = size_t{256} << 20;

// One decoded record. Movable: the document's views point into *text,
// which stays where it is.
struct CanonicalRecord {
  std::string path;  // the file that supplied it (".gz" or plain)
  std::unique_ptr<std::string> text;
  codecs::JsonDocument document;
};

// Which copies of a record may exist, when a directory listing has already
// told: a copy the listing did not show is not tried.
struct RecordCopies {
  bool compressed = true;
  bool plain = true;
};

// Reads the record whose plain name is `path`: `path` + ".gz" first, then
// `path`. Absent (nullopt) when neither exists. Errors: TORN_RECORD "{file}
// cannot be decoded: {why}" (bad gzip, not UTF-8, not JSON, over
// kMaxRecordBytes) and IO_FAULT for any other failure than absence; a
// compressed copy that cannot be decoded is reported only when the plain
// copy is absent. Symbolic links are followed; a file that is not regular
// (a FIFO, a device, a directory) is an IO_FAULT and is never waited on.
ReaderResult<std::optional<CanonicalRecord>> read_canonical_record(
    durable::FileSystem& fs, const std::string& path, RecordCopies copies = {});

// The format of a metadata record.
enum class RecordFormat : uint8_t {
  kNestedBagV2 = 0,
  kLegacyFlat = 1,
  kUnread = 2,
};

// "nested-bag-v2", "legacy-flat", "unread".
std::string_view record_format_text(RecordFormat format);

// kNestedBagV2 when the document is an object whose top-level "_fmt" is the
// integer 2 written plainly ("2", not 2.0, 2e0 or "2") and whose "metadata"
// is an object; kLegacyFlat for every other document.
RecordFormat record_format_of(const codecs::JsonDocument& document);

}  // namespace tavrin::canonical

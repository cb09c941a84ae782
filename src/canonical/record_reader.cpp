/*
 * Reads a record from its compressed or plain copy and classifies metadata documents by format.
 * read_copy separates absence, a torn record and an I/O fault; decode turns text into a record
 * that owns what its document points into. read_canonical_record tries the compressed copy first
 * and holds back a decoding error until it knows whether the plain copy can replace it.
 */
#include "canonical/record_reader.h"

#include <cerrno>
#include <utility>

#include "codecs/gzip.h"
#include "common/text.h"

namespace tavrin::canonical {
namespace {

using Kind = codecs::JsonDocument::Kind;

CanonicalReaderError torn(std::string_view file, std::string_view why) {
  std::string message(file);
  message += " cannot be decoded: ";
  message += why;
  return CanonicalReaderError(CanonicalReaderErrorCode::kTornRecord,
                              std::move(message));
}

// The bytes of one copy: nullopt when it is absent.
using Bytes = ReaderResult<std::optional<std::string>>;

// A failed precondition is tested before the OS error and becomes a torn record, which lets the
// caller fall back to the other copy; the remaining failures, absence aside, become I/O faults.
Bytes read_copy(durable::FileSystem& fs, const std::string& file) {
  auto bytes = durable::read_file(
      fs, file, durable::OpenMode::kReadOnlyRegularFollow, kMaxRecordBytes);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const Status& s = bytes.error();
  if (s.code() == StatusCode::kFailedPrecondition)
    return torn(file, "record is " + s.message());
  if (s.os_error() == ENOENT) return std::optional<std::string>();
  if (s.os_error() == EINVAL)
    return CanonicalReaderError::io_fault(file, s, "not a regular file");
  return CanonicalReaderError::io_fault(file, s);
}

// Parses `text` into a record from `file`, or the torn error.
ReaderResult<CanonicalRecord> decode(std::string file, std::string text) {
  // The text goes to the heap before parsing because the document keeps views into it. Moving the
  // record then moves only the pointer, whereas moving a short std::string could relocate its
  // characters.
  auto owned = std::make_unique<std::string>(std::move(text));
  auto doc = codecs::JsonDocument::parse(*owned);
  if (!doc) return torn(file, doc.error().message());
  return CanonicalRecord{std::move(file), std::move(owned),
                         std::move(doc).value()};
}

}  // namespace

ReaderResult<std::optional<CanonicalRecord>> read_canonical_record(
    durable::FileSystem& fs, const std::string& path, RecordCopies copies) {
  using Out = ReaderResult<std::optional<CanonicalRecord>>;
  // The compressed copy's decoding error, kept while the plain copy may still supply the record.
  std::optional<CanonicalReaderError> pending;
  if (copies.compressed) {
    std::string gz_path = path + ".gz";
    auto bytes = read_copy(fs, gz_path);
    if (!bytes) {
      // Only a torn copy falls through to the plain one. An I/O fault on the ".gz" ends the read
      // at once, even if a plain copy is listed.
      if (bytes.error().kind() != CanonicalReaderErrorCode::kTornRecord)
        return bytes.error();
      pending = std::move(bytes).error();
    } else if (bytes->has_value()) {
      auto text = codecs::gzip_decompress(**bytes, kMaxRecordBytes);
      if (!text) {
        pending = torn(gz_path, text.error().message());
      } else if (!is_valid_utf8(*text)) {
        pending = torn(gz_path, "gzip: stream did not contain valid UTF-8");
      } else {
        auto record = decode(std::move(gz_path), std::move(text).value());
        if (record) return Out(std::optional(std::move(record).value()));
        pending = std::move(record).error();
      }
    }
  }
  // With no plain copy to try, a held error is reported; without one the record is simply absent,
  // as when a listed ".gz" has vanished.
  if (!copies.plain) {
    if (pending) return *std::move(pending);
    return Out(std::nullopt);
  }
  auto bytes = read_copy(fs, path);
  // From here a failure of the plain copy itself is returned in place of any held error.
  if (!bytes) return bytes.error();
  if (!bytes->has_value()) {
    if (pending) return *std::move(pending);
    return Out(std::nullopt);
  }
  // Checked before decode, so bad encoding gets its own message rather than a JSON one.
  if (!is_valid_utf8(**bytes))
    return torn(path, "invalid UTF-8: " + utf8_error_text(**bytes));
  auto record = decode(path, std::move(**bytes));
  if (!record) return std::move(record).error();
  return Out(std::optional(std::move(record).value()));
}

std::string_view record_format_text(RecordFormat format) {
  switch (format) {
    case RecordFormat::kNestedBagV2:
      return "nested-bag-v2";
    case RecordFormat::kLegacyFlat:
      return "legacy-flat";
    case RecordFormat::kUnread:
      return "unread";
  }
  return "unread";
}

RecordFormat record_format_of(const codecs::JsonDocument& doc) {
  const auto root = doc.root();
  if (doc.kind(root) != Kind::kObject) return RecordFormat::kLegacyFlat;
  const auto fmt = doc.find(root, "_fmt");
  const auto metadata = doc.find(root, "metadata");
  // Compares the number as written, not its value. {"_fmt": 2, "metadata": {}} is nested-bag-v2,
  // while {"_fmt": 2, "metadata": []} is legacy-flat because both conditions must hold.
  const bool fmt_two = fmt != codecs::JsonDocument::kNoNode &&
                       doc.kind(fmt) == Kind::kNumber && doc.text(fmt) == "2";
  const bool bag = metadata != codecs::JsonDocument::kNoNode &&
                   doc.kind(metadata) == Kind::kObject;
  return fmt_two && bag ? RecordFormat::kNestedBagV2
                        : RecordFormat::kLegacyFlat;
}

}  // namespace tavrin::canonical

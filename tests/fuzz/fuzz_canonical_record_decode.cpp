// Reads arbitrary bytes as a canonical record file, lying compressed
// (record.json.gz) and plain (record.json) as the first byte says, and
// builds a noun row and a verb row from whatever decodes. A record that
// reads must hold its text and parse again; a failure is a TORN_RECORD
// naming the file it concerns; rows describe what they found consistently.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "canonical/page_rows.h"
#include "canonical/record_reader.h"
#include "codecs/gzip.h"
#include "fuzz_scratch.h"

namespace {

using namespace tavrin::canonical;

void check_row(EntityKind kind, std::optional<CanonicalRecord> vectors,
               std::optional<CanonicalRecord> metadata) {
  const bool had_metadata = metadata.has_value();
  RowInputs in;
  in.kind = kind;
  in.id = "e";
  in.metadata_listed = had_metadata;
  in.vector_listed = vectors.has_value();
  in.vector_record = std::move(vectors);
  in.metadata_record = std::move(metadata);
  const CanonicalRow row = build_row(
      std::move(in), CanonicalPageOptions{true, true, true, true, true});
  const bool numeric = row.vector_state == VectorState::kReal ||
                       row.vector_state == VectorState::kZeroNorm;
  if (numeric != row.vector.has_value()) std::abort();
  if (row.vector && row.vector->size() != row.dims) std::abort();
  if (!numeric && row.dims != 0) std::abort();
  if (row.endpoints_present != (row.source_id && row.target_id)) std::abort();
  if (kind == EntityKind::kNoun && (row.verb || row.weight)) std::abort();
  if (had_metadata != (row.record_format != RecordFormat::kUnread))
    std::abort();
  if (row.created_at && !(*row.created_at > 0) && !(*row.created_at <= 0))
    std::abort();  // a NaN time cannot come out of JSON
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& dir = tavrin::fuzzing::scratch_dir("canonical_record");
  tavrin::fuzzing::clear_dir(dir);
  const std::string path = dir + "/record.json";
  // First byte: bit 0 a compressed copy (the rest gzipped when bit 2 is set,
  // else taken as the file's bytes), bit 1 a plain copy.
  const uint8_t how = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (how & 1) {
    std::string gz = bytes;
    if (how & 4) gz = tavrin::codecs::gzip_compress(bytes, 1).value();
    tavrin::fuzzing::write_file(
        path + ".gz", reinterpret_cast<const uint8_t*>(gz.data()), gz.size());
  }
  if (how & 2) tavrin::fuzzing::write_file(path, data + 1, size - 1);

  auto& fs = tavrin::durable::posix_file_system();
  auto record = read_canonical_record(fs, path);
  if (!record) {
    if (record.error().kind() != CanonicalReaderErrorCode::kTornRecord ||
        record.error().detail().rfind(path, 0) != 0)
      std::abort();
    return 0;
  }
  if (!record->has_value()) {
    if (how & 3) std::abort();  // a copy was written
    return 0;
  }
  if ((*record)->path != path && (*record)->path != path + ".gz") std::abort();
  if (!tavrin::codecs::JsonDocument::parse(*(*record)->text)) std::abort();
  auto again = read_canonical_record(fs, path);
  check_row(EntityKind::kNoun, std::move(**record), std::nullopt);
  if (again && again->has_value())
    check_row(EntityKind::kVerb, std::nullopt, std::move(**again));
  return 0;
}

#include "canonical/metadata_batch.h"

#include "common/fnv1a.h"
#include "common/thread_pool.h"

namespace tavrin::canonical {
namespace {

// Records read per task of the pool.
constexpr size_t kRecordsPerTask = 8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CanonicalReaderError invalid_argument(std::string message) {
  return CanonicalReaderError(CanonicalReaderErrorCode::kInvalidArgument,
                              std::move(message));
}

// The record path of one id, or its refusal.
ReaderResult<std::string> record_path(const std::string& kind_directory,
                                      const std::string& id) {
  if (id.empty()) return invalid_argument("id is required for sharding");
  auto dir = durable::checked_path_join(
      durable::path_join(kind_directory, shard_dir_name(metadata_shard_of(id))),
      id);
  if (!dir) return invalid_argument("id " + dir.error().message());
  return durable::path_join(*dir, std::string(kMetadataFile));
}

}  // namespace

ReaderResult<EntityKind> parse_record_kind(std::string_view kind) {
  if (kind == "noun") return EntityKind::kNoun;
  if (kind == "verb") return EntityKind::kVerb;
  return invalid_argument("kind must be 'noun' or 'verb', got '" +
                          std::string(kind) + "'");
}

uint32_t metadata_shard_of(std::string_view id) {
  // Lower-casing can make no other character a hexadecimal digit, so an id
  // is a UUID exactly when it holds 32 ASCII hexadecimal digits and hyphens.
  int first = -1;
  int second = -1;
  size_t digits = 0;
  bool uuid = true;
  for (char c : id) {
    if (c == '-') continue;
    const int v = hex_value(c);
    if (v < 0 || ++digits > 32) {
      uuid = false;
      break;
    }
    if (digits == 1) first = v;
    if (digits == 2) second = v;
  }
  if (uuid && digits == 32) return static_cast<uint32_t>(first * 16 + second);
  return fnv1a_32_utf16(id) & 0xFF;
}

ReaderResult<std::vector<MetadataBatchRow>> read_metadata_batch(
    durable::FileSystem& fs, const std::string& root, EntityKind kind,
    const std::vector<std::string>& ids) {
  // Every path first: the ids before the first refused one are read, and
  // their errors come before its refusal, as in a read in request order.
  const std::string base = kind_dir(root, kind);
  std::vector<std::string> paths;
  std::optional<CanonicalReaderError> refusal;
  for (const std::string& id : ids) {
    auto path = record_path(base, id);
    if (!path) {
      refusal = std::move(path).error();
      break;
    }
    paths.push_back(std::move(path).value());
  }

  std::vector<std::optional<ReaderResult<std::optional<CanonicalRecord>>>> read(
      paths.size());
  parallel_for(0, paths.size(), kRecordsPerTask, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      read[i].emplace(read_canonical_record(fs, paths[i]));
  });

  std::vector<MetadataBatchRow> rows;
  rows.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto& record = *read[i];
    if (!record) return std::move(record).error();
    MetadataBatchRow row;
    row.id = ids[i];
    if (record->has_value()) {
      row.format = record_format_of((*record)->document);
      row.record_text = std::move(*(*record)->text);
    }
    rows.push_back(std::move(row));
  }
  if (refusal) return *std::move(refusal);
  return rows;
}

}  // namespace tavrin::canonical

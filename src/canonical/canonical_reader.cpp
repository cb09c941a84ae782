/*
 * Checks that a directory has the expected layout and takes a snapshot of its generation number
 * and shard counts. open looks at the root, its entities directory, the generation document and
 * then the shard directories of nouns and verbs. The first failure is returned before a reader is
 * built, so a caller that gets a reader has the results of all these steps.
 */
#include "canonical/canonical_reader.h"

#include "canonical/canonical_tree.h"
#include "canonical/record_reader.h"
#include "codecs/json_fields.h"

namespace tavrin::canonical {
namespace {

using codecs::JsonDocument;

CanonicalReaderError not_a_korvel(const std::string& root,
                                  std::string_view why) {
  return CanonicalReaderError(CanonicalReaderErrorCode::kRootNotAKorvel,
                              root + std::string(why));
}

// The "generation" number of the generation document, if it holds one.
ReaderResult<std::optional<double>> read_committed_generation(
    durable::FileSystem& fs, const std::string& root) {
  auto record = read_canonical_record(
      fs, durable::path_join(durable::path_join(root, "_system"),
                             "generation.json"));
  if (!record) return std::move(record).error();
  // A missing document is no error: open goes on with an empty generation.
  if (!record->has_value()) return std::optional<double>();
  const JsonDocument& doc = (*record)->document;
  return codecs::number_member(doc, doc.root(), "generation");
}

}  // namespace

ReaderResult<std::unique_ptr<CanonicalReader>> CanonicalReader::open(
    durable::FileSystem& fs, std::string root) {
  auto info = fs.stat(root);
  if (!info) return CanonicalReaderError::io_fault(root, info.error());
  if (!info->exists) return not_a_korvel(root, " does not exist");
  if (!info->is_directory) return not_a_korvel(root, " is not a directory");
  auto entities = fs.stat(durable::path_join(root, "entities"));
  // Unlike the stat of the root, a failed stat here is not reported as an I/O fault; it counts as
  // a missing tree.
  if (!entities || !entities->is_directory)
    return not_a_korvel(root,
                        " holds no entities/ tree — not a tavrin "
                        "FileSystemStorage root");

  auto generation = read_committed_generation(fs, root);
  if (!generation) return std::move(generation).error();
  auto nouns = count_shard_dirs(fs, kind_dir(root, EntityKind::kNoun));
  if (!nouns) return std::move(nouns).error();
  auto verbs = count_shard_dirs(fs, kind_dir(root, EntityKind::kVerb));
  if (!verbs) return std::move(verbs).error();

  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<CanonicalReader> reader(new CanonicalReader());
  reader->fs_ = &fs;
  // Moved only now, since the steps above build paths and messages from root.
  reader->root_ = std::move(root);
  reader->committed_generation_ = *generation;
  reader->noun_shard_count_ = *nouns;
  reader->verb_shard_count_ = *verbs;
  return reader;
}

}  // namespace tavrin::canonical

// One row of a canonical page: what the walk found of one entity directory
// (its listing and the legs it read), described without failing on any
// irregularity of the documents. Row building is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/canonical_tree.h"
#include "canonical/record_reader.h"
#include "codecs/json_document.h"

namespace tavrin::canonical {

// Which legs a page reads and what its rows copy (all five required from
// JavaScript, no defaults).
struct CanonicalPageOptions {
  bool read_vectors = false;
  bool include_vector_data = false;
  bool read_metadata = false;
  bool include_metadata_json = false;
  bool include_orphans = false;
};

enum class VectorState : uint8_t {
  kAbsentLeg,    // asked for, but not listed or gone when read
  kAbsentField,  // no array of numbers under "vector"
  kEmpty,
  kZeroNorm,
  kReal,
  kUnread,  // not asked for
};

// "absent-leg", "absent-field", "empty", "zero-norm", "real", "unread".
std::string_view vector_state_text(VectorState state);

// A noun or verb row. Fields a kind does not carry (a noun's verb,
// endpoints and weight; a verb's noun type) stay absent.
struct CanonicalRow {
  std::string id;
  uint32_t shard = 0;
  bool identity_present = false;
  bool vector_leg_present = false;
  VectorState vector_state = VectorState::kUnread;
  uint32_t dims = 0;
  std::optional<std::vector<double>> vector;
  RecordFormat record_format = RecordFormat::kUnread;
  std::string visibility = "public";
  bool visibility_explicit = false;
  std::optional<std::string> noun_type;
  std::optional<std::string> verb;
  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
  bool endpoints_present = false;
  std::optional<std::string> subtype;
  std::optional<double> weight;
  std::optional<double> created_at;
  std::optional<double> updated_at;
  std::optional<std::string> service;
  std::optional<double> rev;
  std::optional<std::string> metadata_json;
};

struct RowInputs {
  EntityKind kind = EntityKind::kNoun;
  uint32_t shard = 0;
  std::string id;
  bool metadata_listed = false;
  bool vector_listed = false;
  // The legs read as records; nullopt when not read (not asked for, not
  // listed) or gone when read.
  std::optional<CanonicalRecord> vector_record;
  std::optional<CanonicalRecord> metadata_record;
};

// Builds the row; takes the metadata record's text for metadataJson when
// the options ask for it.
CanonicalRow build_row(RowInputs inputs, const CanonicalPageOptions& options);

// A verb's endpoints in a document: "sourceId" and "targetId" of an object,
// each only when it is a string.
struct VerbEndpoints {
  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
};
VerbEndpoints verb_endpoints_from_doc(const codecs::JsonDocument* document);

}  // namespace tavrin::canonical

/*
 * Turns the listing flags and parsed legs of one entity into a CanonicalRow. build_row settles the
 * vector state first, then lets read_metadata copy the metadata fields, and for verbs fills the
 * type and endpoints from whichever document supplies them. The member helpers look only at the
 * document's root and give nullopt for a missing or wrongly typed field, so an odd document leaves
 * fields absent instead of raising an error. Nothing is shared between calls.
 */
#include "canonical/page_rows.h"

#include "codecs/json_fields.h"

namespace tavrin::canonical {
namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

Node member(const JsonDocument& doc, std::string_view key, Kind kind) {
  return codecs::member_of_kind(doc, doc.root(), key, kind);
}

std::optional<std::string> string_member(const JsonDocument& doc,
                                         std::string_view key) {
  const auto text = codecs::string_member(doc, doc.root(), key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<double> number_member(const JsonDocument& doc,
                                    std::string_view key) {
  return codecs::number_member(doc, doc.root(), key);
}

// A time: a positive number as it is, an object's numeric "seconds" times
// 1000 (any sign); absent otherwise.
std::optional<double> time_member(const JsonDocument& doc,
                                  std::string_view key) {
  // A number settles the matter: 0 or -5 gives absent without trying the object form. {"seconds":
  // 1.5} gives 1500, and {"seconds": -2} gives -2000.
  if (auto millis = number_member(doc, key))
    return *millis > 0 ? millis : std::nullopt;
  const Node object = member(doc, key, Kind::kObject);
  if (object == JsonDocument::kNoNode) return std::nullopt;
  const auto seconds = codecs::number_member(doc, object, "seconds");
  if (!seconds) return std::nullopt;
  return *seconds * 1000;
}

// The vector leg's state, dims and (when kept) numbers.
void read_vector(const JsonDocument& doc, bool keep, CanonicalRow* row) {
  const Node array = member(doc, "vector", Kind::kArray);
  if (array == JsonDocument::kNoNode) {
    row->vector_state = VectorState::kAbsentField;
    return;
  }
  const uint32_t count = doc.child_count(array);
  if (count == 0) {
    row->vector_state = VectorState::kEmpty;
    return;
  }
  std::vector<double> values;
  if (keep) values.reserve(count);
  double sum = 0;
  bool numeric = true;
  doc.for_each_child(array, [&](Node n) {
    // Once a non-number is met, the remaining children are passed over.
    if (!numeric) return;
    if (doc.kind(n) != Kind::kNumber) {
      numeric = false;
      return;
    }
    const double x = codecs::json_number_value(doc, n);
    sum += x * x;
    if (keep) values.push_back(x);
  });
  // One non-number rejects the whole array: [1, "a"] ends as absent-field with dims still 0 and no
  // numbers copied, which is why the row is filled only after the loop.
  if (!numeric) {
    row->vector_state = VectorState::kAbsentField;
    return;
  }
  row->dims = count;
  // The sum of squares stands in for the norm: [3, 4] sums to 25 and is real, [0, 0] sums to 0 and
  // is zero-norm. Both get dims 2.
  row->vector_state = sum == 0 ? VectorState::kZeroNorm : VectorState::kReal;
  if (keep) row->vector = std::move(values);
}

void read_metadata(const JsonDocument& doc, EntityKind kind,
                   CanonicalRow* row) {
  row->record_format = record_format_of(doc);
  // Without a string here the row keeps its default "public" with visibility_explicit false, so a
  // stored "public" can be told from an assumed one.
  if (auto visibility = string_member(doc, "visibility")) {
    row->visibility = std::move(*visibility);
    row->visibility_explicit = true;
  }
  if (kind == EntityKind::kNoun) {
    row->noun_type = string_member(doc, "noun");
  } else {
    row->verb = string_member(doc, "verb");
    row->weight = number_member(doc, "weight");
  }
  row->subtype = string_member(doc, "subtype");
  row->created_at = time_member(doc, "createdAt");
  row->updated_at = time_member(doc, "updatedAt");
  row->service = string_member(doc, "service");
  row->rev = number_member(doc, "_rev");
}

}  // namespace

std::string_view vector_state_text(VectorState state) {
  switch (state) {
    case VectorState::kAbsentLeg:
      return "absent-leg";
    case VectorState::kAbsentField:
      return "absent-field";
    case VectorState::kEmpty:
      return "empty";
    case VectorState::kZeroNorm:
      return "zero-norm";
    case VectorState::kReal:
      return "real";
    case VectorState::kUnread:
      return "unread";
  }
  return "unread";
}

VerbEndpoints verb_endpoints_from_doc(const JsonDocument* doc) {
  if (doc == nullptr) return {};
  return {string_member(*doc, "sourceId"), string_member(*doc, "targetId")};
}

CanonicalRow build_row(RowInputs in, const CanonicalPageOptions& options) {
  CanonicalRow row;
  row.id = std::move(in.id);
  row.shard = in.shard;
  row.identity_present = in.metadata_listed;
  row.vector_leg_present = in.vector_listed;

  const JsonDocument* vector_doc =
      in.vector_record ? &in.vector_record->document : nullptr;
  const JsonDocument* metadata_doc =
      in.metadata_record ? &in.metadata_record->document : nullptr;

  // The option is tested before the record, since a null document alone cannot tell "not asked
  // for" from "not found". A leg that was listed but gone when read gives kAbsentLeg while
  // vector_leg_present stays true.
  if (!options.read_vectors) {
    row.vector_state = VectorState::kUnread;
  } else if (vector_doc == nullptr) {
    row.vector_state = VectorState::kAbsentLeg;
  } else {
    read_vector(*vector_doc, options.include_vector_data, &row);
  }

  if (metadata_doc != nullptr) read_metadata(*metadata_doc, in.kind, &row);

  if (in.kind == EntityKind::kVerb) {
    // Metadata has precedence for the verb type; the vector document only fills a gap.
    if (!row.verb && vector_doc != nullptr)
      row.verb = string_member(*vector_doc, "verb");
    // Endpoints go the other way round, vector document first. The metadata is consulted only when
    // both are missing, so a pair never mixes documents: a lone "sourceId" in the vector document
    // leaves the target absent even if the metadata has one.
    VerbEndpoints ends = verb_endpoints_from_doc(vector_doc);
    if (!ends.source_id && !ends.target_id)
      ends = verb_endpoints_from_doc(metadata_doc);
    row.source_id = std::move(ends.source_id);
    row.target_id = std::move(ends.target_id);
    row.endpoints_present = row.source_id && row.target_id;
  }

  // Must stay the last use of the metadata document, whose views point into the text moved out
  // here.
  if (options.include_metadata_json && in.metadata_record)
    row.metadata_json = std::move(*in.metadata_record->text);
  return row;
}

}  // namespace tavrin::canonical

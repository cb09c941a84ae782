/*
 * Reads the count ledger and turns its top-level members into CanonicalCounts.
 * read_canonical_counts finds and parses the record, then counts_from_document demands the two
 * base totals, works out the shape from which other totals are present, and copies the rest. The
 * shape is inferred from the members alone; no version field is consulted. Absence of the file and
 * absence of a base total end in different error codes, so a caller can tell them apart.
 */
#include "canonical/count_ledger.h"

#include <map>

#include "canonical/record_reader.h"
#include "codecs/json_fields.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"

namespace tavrin::canonical {
namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

std::optional<double> total(const JsonDocument& doc, std::string_view key) {
  return codecs::number_member(doc, doc.root(), key);
}

// The counts-map text of member `key`: its numeric members, compact, keys
// in byte order (a repeated key keeps its last value).
std::string counts_map_json(const JsonDocument& doc, std::string_view key) {
  // A member that is missing or is not an object gives no node; the map then stays empty and the
  // text is "{}".
  const Node object =
      codecs::member_of_kind(doc, doc.root(), key, Kind::kObject);
  // The ordered map sorts the keys and lets a later duplicate overwrite an earlier one. Its keys
  // are views, so the names must stay alive until the text is built.
  std::map<std::string_view, double> counts;
  if (object != JsonDocument::kNoNode)
    doc.for_each_child(object, [&](Node n) {
      if (doc.kind(n) == Kind::kNumber)
        counts[doc.name(n)] = codecs::json_number_value(doc, n);
    });
  std::string out = "{";
  for (const auto& [name, value] : counts) {
    // A length above 1 means something follows the opening brace, so a comma is due. The members
    // b: 2 and a: 1 come out as {"a":1.0,"b":2.0}.
    if (out.size() > 1) out += ',';
    codecs::append_json_string(&out, name);
    out += ':';
    out += codecs::json_double_text(value);
  }
  out += '}';
  return out;
}

// Every top-level key of an object document, in byte order, joined by ", ".
std::string key_list(const JsonDocument& doc) {
  std::string out;
  // A root that is not an object has no keys, and the error message then shows empty brackets.
  if (doc.kind(doc.root()) != Kind::kObject) return out;
  for (Node n : doc.sorted_members(doc.root())) {
    if (!out.empty()) out += ", ";
    out += doc.name(n);
  }
  return out;
}

}  // namespace

std::string_view counts_shape_text(CountsShape shape) {
  switch (shape) {
    case CountsShape::kV1Legacy:
      return "v1-legacy";
    case CountsShape::kV2All:
      return "v2-all";
    case CountsShape::kV3Vectored:
      return "v3-vectored";
  }
  return "v1-legacy";
}

ReaderResult<CanonicalCounts> counts_from_document(
    const JsonDocument& doc, const std::string& ledger_path) {
  const std::optional<double> nouns = total(doc, "totalNounCount");
  const std::optional<double> verbs = total(doc, "totalVerbCount");
  // Checked before anything is filled in, so a result never carries a default zero for a base
  // total.
  if (!nouns || !verbs)
    return CanonicalReaderError(
        CanonicalReaderErrorCode::kUnknownCountsShape,
        ledger_path +
            " matches no known counts.json shape (v1-legacy / v2-all / "
            "v3-vectored); keys present: [" +
            key_list(doc) +
            "]. Refusing to guess — a missing scalar is a legacy file, never "
            "a zero");
  CanonicalCounts counts;
  counts.total_noun_count = *nouns;
  counts.total_verb_count = *verbs;
  counts.total_noun_count_all = total(doc, "totalNounCountAll");
  counts.total_verb_count_all = total(doc, "totalVerbCountAll");
  counts.total_vectored_noun_count = total(doc, "totalVectoredNounCount");
  // One missing "All" total is enough for the legacy shape, even if the vectored total is there.
  // The totals that were found are still kept in their optionals.
  if (!counts.total_noun_count_all || !counts.total_verb_count_all)
    counts.shape = CountsShape::kV1Legacy;
  else if (!counts.total_vectored_noun_count)
    counts.shape = CountsShape::kV2All;
  else
    counts.shape = CountsShape::kV3Vectored;
  counts.all_counts_suspect =
      codecs::bool_member(doc, doc.root(), "allCountsSuspect");
  counts.entity_counts_json = counts_map_json(doc, "entityCounts");
  counts.verb_counts_json = counts_map_json(doc, "verbCounts");
  if (auto text = codecs::string_member(doc, doc.root(), "lastUpdated"))
    counts.last_updated = std::string(*text);
  return counts;
}

ReaderResult<CanonicalCounts> read_canonical_counts(durable::FileSystem& fs,
                                                    const std::string& root) {
  const std::string path =
      durable::path_join(durable::path_join(root, "_system"), "counts.json");
  auto record = read_canonical_record(fs, path);
  if (!record) return std::move(record).error();
  // A successful read with no value means that there is no ledger, whereas a failed read has
  // already returned its own error above.
  if (!record->has_value())
    return CanonicalReaderError(
        CanonicalReaderErrorCode::kCountsAbsent,
        path +
            " does not exist — this store has no count ledger; that is a "
            "condition to handle, not a store of zero rows");
  return counts_from_document((*record)->document, path);
}

}  // namespace tavrin::canonical

/*
 * Writes cache access counts as a JSON document and reads them back. Encoding sorts the rows by
 * count and appends every piece to one string, with the object keys already in byte order.
 * Decoding parses the whole text first, then reads the per-key counts and the per-type counters
 * independently, so a malformed member in one does not lose the other. Both directions share one
 * table of type names, which ties each counter to its index.
 */
#include "cache/access_patterns_format.h"

#include <algorithm>

#include "codecs/json_document.h"
#include "codecs/json_fields.h"
#include "codecs/json_writer.h"

namespace tavrin::cache {

namespace {

using codecs::append_json_integer;
using codecs::append_json_string;
using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

// The counter names by type, and the types in the byte order of their names
// (the order the document lists them).
constexpr std::array<std::string_view, kCacheItemTypeCount> kTypeNames = {
    "vectors", "metadata", "embedding", "other"};
// Indexes into kTypeNames: 2, 1, 3, 0 gives embedding, metadata, other, vectors. Nothing sorts the
// names at run time, so a new or renamed type needs its place here worked out by hand.
constexpr std::array<size_t, kCacheItemTypeCount> kTypesByName = {2, 1, 3, 0};

// The keys are literals in sorted order, so a new field must be inserted at its sorted place.
void append_row(std::string* out, const AccessPatternRow& row) {
  out->append("{\"accessCount\":");
  append_json_integer(out, row.access_count);
  out->append(",\"key\":");
  append_json_string(out, row.key);
  out->append(",\"rebuildCost\":");
  append_json_integer(out, row.rebuild_cost);
  out->append(",\"size\":");
  append_json_integer(out, row.size);
  out->append(",\"type\":");
  append_json_integer(out, static_cast<unsigned>(row.type));
  out->push_back('}');
}

}  // namespace

std::string encode_access_patterns(
    std::vector<AccessPatternRow> rows,
    const std::array<uint64_t, kCacheItemTypeCount>& type_access_counts) {
  // Stability keeps ties in the given order: counts 5, 9, 5 for a, b, c come out as b, a, c. The
  // rows are this function's own copy, but their keys are views whose bytes must stay alive until
  // it returns.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AccessPatternRow& a, const AccessPatternRow& b) {
                     return a.access_count > b.access_count;
                   });
  std::string out;
  size_t key_bytes = 0;
  for (const AccessPatternRow& row : rows) key_bytes += row.key.size();
  // Only an estimate to save reallocations; longer output still fits because the string grows.
  out.reserve(160 + rows.size() * 80 + key_bytes);
  out.append("{\"patterns\":[");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_row(&out, rows[i]);
  }
  out.append("],\"timestamp\":0,\"typeAccessCounts\":{");
  for (size_t i = 0; i < kTypesByName.size(); ++i) {
    const size_t type = kTypesByName[i];
    if (i > 0) out.push_back(',');
    append_json_string(&out, kTypeNames[type]);
    out.push_back(':');
    append_json_integer(&out, type_access_counts[type]);
  }
  out.append("}}");
  return out;
}

std::optional<AccessPatternUpdate> decode_access_patterns(
    std::string_view text) {
  auto parsed = JsonDocument::parse(text);
  if (!parsed) return std::nullopt;
  const JsonDocument& doc = *parsed;
  AccessPatternUpdate update;
  const Node root = doc.root();
  if (doc.kind(root) != Kind::kObject) return update;

  const Node patterns = doc.find(root, "patterns");
  if (patterns != JsonDocument::kNoNode && doc.kind(patterns) == Kind::kArray) {
    update.counts.reserve(doc.child_count(patterns));
    doc.for_each_child(patterns, [&](Node row) {
      if (doc.kind(row) != Kind::kObject) return;
      const Node key = doc.find(row, "key");
      const Node count = doc.find(row, "accessCount");
      if (key == JsonDocument::kNoNode || doc.kind(key) != Kind::kString ||
          count == JsonDocument::kNoNode)
        return;
      const std::optional<uint64_t> value = codecs::json_u64(doc, count);
      if (!value) return;
      // The key is copied because the parsed document ends with this function. The cast keeps the
      // low 32 bits, so 4294967301 becomes 5.
      update.counts.emplace_back(std::string(doc.text(key)),
                                 static_cast<uint32_t>(*value));
    });
  }

  const Node counters = doc.find(root, "typeAccessCounts");
  if (counters != JsonDocument::kNoNode) {
    // Set before the kind is checked, so a null or an array here still counts as present, with
    // every counter left empty.
    update.has_type_access_counts = true;
    if (doc.kind(counters) == Kind::kObject) {
      for (size_t type = 0; type < kCacheItemTypeCount; ++type) {
        const Node n = doc.find(counters, kTypeNames[type]);
        if (n != JsonDocument::kNoNode)
          update.type_access_counts[type] = codecs::json_u64(doc, n);
      }
    }
  }
  return update;
}

}  // namespace tavrin::cache

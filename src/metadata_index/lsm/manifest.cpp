/*
 * Converts manifest entries to compact JSON and reads entries or whole manifest documents back
 * strictly. Both readers go through read_struct, which accepts an object or a positional array and
 * hands each field's index to a callback that stores the value. The position of a name in the key
 * table therefore decides which struct member is filled. The first failure wins and is returned as
 * a corruption carrying a source position, which requires a document parsed with spans. Nothing is
 * shared between calls.
 */
#include "metadata_index/lsm/manifest.h"

#include <array>
#include <optional>

#include "common/decimal.h"
#include "common/text.h"

namespace tavrin::metadata_index::lsm {
namespace {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

// What a value is, as type errors describe it.
std::string describe(const JsonDocument& doc, Node n) {
  // Numbers leave the switch because their wording depends on the token: `1.5` and `1e3` are
  // called floating point, `15` an integer. The source text is quoted as it stands, so no digits
  // are lost to a conversion.
  switch (doc.kind(n)) {
    case Kind::kNull: return "null";
    case Kind::kBool:
      return std::string("boolean `") + (doc.boolean(n) ? "true" : "false") +
             "`";
    case Kind::kString: return "string " + message_quote(doc.text(n));
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
    case Kind::kNumber: break;
  }
  const std::string_view token = doc.text(n);
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  return (integer ? "integer `" : "floating point `") + std::string(token) +
         "`";
}

// A refusal at byte `offset` of the source: "<message> at line L column C".
Status error_at(const JsonDocument& doc, size_t offset, std::string message) {
  // The suffix is computed from the byte offset by the document itself, so `offset` must refer to
  // the text that `doc` was parsed from.
  return Status::corruption(std::move(message) +
                            doc.position_suffix(static_cast<uint32_t>(offset)));
}

// A JSON integer within [0, max]; `expected` is "u32" or "u64".
Result<uint64_t> read_unsigned(const JsonDocument& doc, Node n, uint64_t max,
                               const char* expected) {
  // Two refusals are kept apart. A non-number or a number written with '.', 'e' or 'E' is an
  // invalid type, so even `1.0` is refused; an integer that does not parse or exceeds `max` is an
  // invalid value, as 4294967296 is for "u32".
  const size_t at = doc.span(n).start;
  if (doc.kind(n) != Kind::kNumber ||
      doc.text(n).find_first_of(".eE") != std::string_view::npos)
    return error_at(
        doc, at,
        "invalid type: " + describe(doc, n) + ", expected " + expected);
  const std::string_view token = doc.text(n);
  const std::optional<uint64_t> v = parse_decimal_u64(token);
  if (!v || *v > max)
    return error_at(doc, at,
                    "invalid value: integer `" + std::string(token) +
                        "`, expected " + expected);
  return *v;
}

Result<std::string> read_string_value(const JsonDocument& doc, Node n) {
  if (doc.kind(n) != Kind::kString)
    return error_at(
        doc, doc.span(n).start,
        "invalid type: " + describe(doc, n) + ", expected a string");
  return std::string(doc.text(n));
}

// The order is part of the format: it gives the meaning of positions in the array form and must
// match the case numbers in read_entry_member. Moving a name without its case would fill the wrong
// member.
constexpr std::array<const char*, 10> kEntryKeys = {
    "id",      "level",   "id_space",  "entry_count", "byte_size",
    "min_key", "max_key", "min_epoch", "max_epoch",   "sha256"};

// Reads member `i` of an entry into `e`.
Status read_entry_member(const JsonDocument& doc, Node n, size_t i,
                         LsmSstableManifestEntry* e) {
  // The helpers store into the entry after a successful read, so a refused value leaves the member
  // as it was.
  auto u64 = [&](uint64_t* out) -> Status {
    auto v = read_unsigned(doc, n, UINT64_MAX, "u64");
    if (!v) return v.error();
    *out = *v;
    return Status::ok();
  };
  auto str = [&](std::string* out) -> Status {
    auto v = read_string_value(doc, n);
    if (!v) return v.error();
    *out = std::move(*v);
    return Status::ok();
  };
  switch (i) {
    case 0: return u64(&e->id);
    case 1: {
      // The bound makes the narrowing cast below lossless.
      auto v = read_unsigned(doc, n, UINT32_MAX, "u32");
      if (!v) return v.error();
      e->level = static_cast<uint32_t>(*v);
      return Status::ok();
    }
    case 2: return str(&e->id_space);
    case 3: return u64(&e->entry_count);
    case 4: return u64(&e->byte_size);
    case 5: return str(&e->min_key);
    case 6: return str(&e->max_key);
    case 7: return u64(&e->min_epoch);
    case 8: return u64(&e->max_epoch);
    // Stands for index 9, "sha256". A key added to kEntryKeys needs its own case, or it would be
    // stored here.
    default: return str(&e->sha256);
  }
}

// The fields of a struct read from an object or a fixed-length array:
// `read(i, node)` reads field i.
template <size_t N, class ReadField>
Status read_struct(const JsonDocument& doc, Node n,
                   const std::array<const char*, N>& keys,
                   const char* struct_name, ReadField read) {
  const JsonDocument::Span& span = doc.span(n);
  if (doc.kind(n) == Kind::kArray) {
    const uint32_t count = doc.child_count(n);
    size_t i = 0;
    // Starts out as success. The child callback cannot stop the walk, so once a failure is set the
    // remaining children are passed over and the first error is kept.
    Status failure;
    doc.for_each_child(n, [&](Node c) {
      if (!failure.is_ok()) return;
      // Reached at the first element beyond the last field, after the first N have been read. With
      // eleven values for an entry the error points at the eleventh and says "invalid length 11";
      // a bad value among the first ten is reported instead.
      if (i == N) {
        failure = error_at(doc, doc.span(c).start,
                           "invalid length " + std::to_string(count) +
                               ", expected " + struct_name + " with " +
                               std::to_string(N) + " elements");
        return;
      }
      failure = read(i++, c);
    });
    if (!failure.is_ok()) return failure;
    // A short array is found after its elements were read. The end offset is exclusive, so
    // subtracting one points at the closing bracket.
    if (count < N)
      return error_at(doc, doc.source_end(n) - 1,
                      "invalid length " + std::to_string(count) +
                          ", expected " + struct_name + " with " +
                          std::to_string(N) + " elements");
    return Status::ok();
  }
  if (doc.kind(n) != Kind::kObject)
    return error_at(
        doc, span.start,
        "invalid type: " + describe(doc, n) + ", expected " + struct_name);
  // Marks the fields already met, which serves both the duplicate check during the walk and the
  // missing-field check after it.
  std::array<bool, N> seen{};
  Status failure;
  doc.for_each_child(n, [&](Node c) {
    if (!failure.is_ok()) return;
    for (size_t i = 0; i < N; ++i) {
      // A name that matches no key falls out of the loop without effect, so unknown members are
      // skipped, even when repeated.
      if (doc.name(c) != keys[i]) continue;
      // Tested before reading, so a repeated member is refused at its name whatever its second
      // value is, and the first value is not overwritten.
      if (seen[i]) {
        failure = error_at(doc, doc.span(c).name_start,
                           std::string("duplicate field `") + keys[i] + "`");
        return;
      }
      seen[i] = true;
      failure = read(i, c);
      return;
    }
  });
  if (!failure.is_ok()) return failure;
  // Fields are checked in key order, not source order: an empty object given as an entry reports
  // "missing field `id`" at its closing brace.
  for (size_t i = 0; i < N; ++i)
    if (!seen[i])
      return error_at(doc, doc.source_end(n) - 1,
                      std::string("missing field `") + keys[i] + "`");
  return Status::ok();
}

}  // namespace

std::string lsm_sstable_manifest_entry_to_json(
    const LsmSstableManifestEntry& e) {
  std::string out;
  // A starting size for typical entries; a longer result, for instance through escaping, still
  // grows the string.
  out.reserve(256 + e.min_key.size() + e.max_key.size());
  auto key = [&](const char* name) {
    // When the first key is written the text holds just "{", so its size is 1 and no comma is
    // added; each later key finds more text and gets one. The opening brace must therefore be
    // pushed before the first call.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(name);
    out.append("\":");
  };
  out.push_back('{');
  key("id"); out.append(std::to_string(e.id));
  key("level"); out.append(std::to_string(e.level));
  key("id_space"); append_json_string(&out, e.id_space);
  key("entry_count"); out.append(std::to_string(e.entry_count));
  key("byte_size"); out.append(std::to_string(e.byte_size));
  key("min_key"); append_json_string(&out, e.min_key);
  key("max_key"); append_json_string(&out, e.max_key);
  key("min_epoch"); out.append(std::to_string(e.min_epoch));
  key("max_epoch"); out.append(std::to_string(e.max_epoch));
  key("sha256"); append_json_string(&out, e.sha256);
  out.push_back('}');
  return out;
}

Result<LsmSstableManifestEntry> lsm_sstable_manifest_entry_from_json(
    const JsonDocument& doc, Node node) {
  LsmSstableManifestEntry entry;
  // The entry is filled in place and may be partly set when a later field fails; it is returned
  // only after read_struct has succeeded.
  auto failure = read_struct(doc, node, kEntryKeys,
                             "struct LsmSstableManifestEntry",
                             [&](size_t i, Node c) {
                               return read_entry_member(doc, c, i, &entry);
                             });
  if (!failure.is_ok()) return failure;
  return entry;
}

Result<LsmSstableManifestEntry> lsm_sstable_manifest_entry_from_text(
    std::string_view text) {
  auto doc = JsonDocument::parse_with_spans(text);
  // Spans are needed because the errors raised further down compute their position from them.
  if (!doc) return Status::corruption(doc.error().message());
  return lsm_sstable_manifest_entry_from_json(*doc, doc->root());
}

Result<LsmManifest> deserialize_manifest(std::string_view text) {
  // The indices are used by read_field below: 0 is the version, 2 the epoch, and what remains is
  // the table list. Reordering these names means changing those tests too.
  static constexpr std::array<const char*, 3> kKeys = {
      "version", "sstables", "last_durable_epoch"};
  auto doc = JsonDocument::parse_with_spans(text);
  if (!doc)
    return Status::corruption("deserialize_manifest: " + doc.error().message());
  LsmManifest manifest;
  auto read_field = [&](size_t i, Node c) -> Status {
    if (i == 0) {
      auto v = read_unsigned(*doc, c, UINT32_MAX, "u32");
      if (!v) return v.error();
      manifest.version = static_cast<uint32_t>(*v);
      return Status::ok();
    }
    if (i == 2) {
      auto v = read_unsigned(*doc, c, UINT64_MAX, "u64");
      if (!v) return v.error();
      manifest.last_durable_epoch = *v;
      return Status::ok();
    }
    // Index 1, "sstables". An empty array is accepted and gives a manifest without tables.
    if (doc->kind(c) != Kind::kArray)
      return error_at(
          *doc, doc->span(c).start,
          "invalid type: " + describe(*doc, c) + ", expected a sequence");
    manifest.sstables.clear();
    Status failure;
    doc->for_each_child(c, [&](Node element) {
      // As in read_struct, the walk runs on after a failure, but no further entry is parsed or
      // added.
      if (!failure.is_ok()) return;
      auto entry = lsm_sstable_manifest_entry_from_json(*doc, element);
      if (!entry)
        failure = entry.error();
      else
        manifest.sstables.push_back(std::move(*entry));
    });
    return failure;
  };
  auto failure =
      read_struct(*doc, doc->root(), kKeys, "struct LsmManifest", read_field);
  // The prefix is added once here, so errors from nested entries arrive without one and keep their
  // own position.
  if (!failure.is_ok()) return failure.with_prefix("deserialize_manifest: ");
  // Compared after the whole document has been read. A malformed document of another version thus
  // reports its malformed part, and a readable one gives "manifest version mismatch: file is v3,
  // this build supports v2", with neither the prefix nor a position.
  if (manifest.version != kLsmManifestVersion)
    return Status::corruption("manifest version mismatch: file is v" +
                              std::to_string(manifest.version) +
                              ", this build supports v" +
                              std::to_string(kLsmManifestVersion));
  return manifest;
}

}  // namespace tavrin::metadata_index::lsm

/*
 * Loads a manifest and turns its JSON into attestations. read_open_manifest chooses between the
 * compressed and the plain copy, then parse_open_manifest walks the document and builds one record
 * per usable projection member. Strings are copied out because the parsed document ends with the
 * parse. An unusable member is dropped or left at its default, and the format number is passed on
 * unjudged for decide_attach to test.
 */
#include "store_services/attach/open_manifest.h"

#include <map>

#include "codecs/gzip.h"
#include "codecs/json_document.h"
#include "codecs/json_fields.h"

namespace tavrin::store_services {
namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

// A count of an attested census: a non-negative integer, 0 otherwise.
uint64_t count_member(const JsonDocument& doc, Node census,
                      std::string_view name) {
  const Node n = codecs::member_of_kind(doc, census, name, Kind::kNumber);
  if (n == JsonDocument::kNoNode) return 0;
  return codecs::json_u64(doc, n).value_or(0);
}

std::optional<CensusResult> attested_census(const JsonDocument& doc,
                                            Node member) {
  CensusResult census;
  const Node n = codecs::member_of_kind(doc, member, "census", Kind::kObject);
  // Kept apart from a census of zero entries: decide_attach refuses an attestation without a
  // census, but compares one that holds zeros.
  if (n == JsonDocument::kNoNode) return std::nullopt;
  // Other text, or no "mode" at all, leaves the mode at its default.
  if (codecs::string_member(doc, n, "mode") == "counted")
    census.mode = CensusMode::kCounted;
  if (auto digest = codecs::string_member(doc, n, "digest"))
    census.digest = std::string(*digest);
  census.entries = count_member(doc, n, "entries");
  census.bytes = count_member(doc, n, "bytes");
  return census;
}

std::optional<ProjectionAttestation> attestation(const JsonDocument& doc,
                                                 Node member) {
  const auto generation = codecs::number_member(doc, member, "generation");
  const auto epoch = codecs::string_member(doc, member, "epoch");
  // Tests presence, not value: a generation of 0 still counts.
  if (!generation || !epoch) return std::nullopt;
  ProjectionAttestation a;
  a.name = std::string(doc.name(member));
  a.generation = *generation;
  a.epoch = std::string(*epoch);
  a.watermark = codecs::number_member(doc, member, "watermark");
  // A missing flag reads as not closed cleanly.
  a.closed_cleanly =
      codecs::bool_member(doc, member, "closedCleanly").value_or(false);
  a.census = attested_census(doc, member);
  return a;
}

std::optional<std::string> read_capped(durable::FileSystem& fs,
                                       const std::string& path) {
  // A failed read for whatever cause becomes nullopt, which lets the caller try the other copy.
  auto bytes =
      durable::read_file(fs, path, durable::OpenMode::kReadOnlyRegularFollow,
                         kMaxOpenManifestBytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

std::optional<OpenManifest> parse_open_manifest(std::string_view bytes) {
  auto parsed = JsonDocument::parse(bytes);
  if (!parsed) return std::nullopt;
  const JsonDocument& doc = *parsed;
  const Node root = doc.root();
  if (doc.kind(root) != Kind::kObject) return std::nullopt;

  OpenManifest manifest;
  if (Node fmt = codecs::member_of_kind(doc, root, "_fmt", Kind::kNumber);
      fmt != JsonDocument::kNoNode)
    manifest.format =
        static_cast<uint32_t>(codecs::json_u64(doc, fmt).value_or(0));
  if (auto by = codecs::string_member(doc, root, "writtenBy"))
    manifest.written_by = std::string(*by);
  if (auto at = codecs::string_member(doc, root, "writtenAt"))
    manifest.written_at = std::string(*at);
  const Node projections =
      codecs::member_of_kind(doc, root, "projections", Kind::kObject);
  // Without a "projections" object the manifest is still returned, with no attestations;
  // decide_attach then answers projection-absent.
  if (projections != JsonDocument::kNoNode) {
    // By name in byte order; a repeated name keeps its last member.
    std::map<std::string_view, Node> members;
    doc.for_each_child(projections, [&](Node n) { members[doc.name(n)] = n; });
    // Repeated names were settled before this test, so when the last member of a name is unusable,
    // an earlier usable one is not taken in its place.
    for (const auto& [name, member] : members)
      if (auto a = attestation(doc, member))
        manifest.attestations.push_back(std::move(*a));
  }
  return manifest;
}

std::optional<OpenManifest> read_open_manifest(durable::FileSystem& fs,
                                               const std::string& root) {
  const std::string path =
      durable::path_join(root, std::string(kOpenManifestName));
  std::optional<std::string> bytes;
  // A failure to read or inflate this copy leaves bytes empty and leads to the plain one. Once it
  // has inflated the choice is final: if its content does not parse, the plain copy is not tried.
  if (auto compressed = read_capped(fs, path + ".gz")) {
    // The cap applies again to the inflated size, since a small compressed file can expand far
    // beyond its own length.
    auto inflated = codecs::gzip_decompress(*compressed, kMaxOpenManifestBytes);
    if (inflated) bytes = std::move(inflated).value();
  }
  if (!bytes) bytes = read_capped(fs, path);
  if (!bytes) return std::nullopt;
  return parse_open_manifest(*bytes);
}

}  // namespace tavrin::store_services

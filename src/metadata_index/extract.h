// Entity field extraction: which parts of an entity's JSON metadata are
// indexed, and under which field address. A document is flattened into
// (field address, scalar value) pairs, the index's field lists are applied,
// the engine's own top-level properties are put under "system.<name>", and
// the entity's word hashes are added under "__words__". Pure functions: they
// read nothing but their arguments and hold no lock.
//
// Layouts of an entity object, tested in this order:
//   verb       a top-level "verb", or both "sourceId" and "targetId": every
//              member walked as it is ("metadata" flattened to the top,
//              "type" posted as "noun"), no "system." names;
//   enveloped  a top-level "metadata" object: its members are the user
//              fields, eleven engine keys go under "system.", the rest is
//              ignored;
//   flat       any other object: engine keys under "system.", the others
//              are user fields.
// Object members are visited in ascending byte order of their names; a name
// given twice keeps its last value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::metadata_index {

// The byte that separates the engine's key namespaces; never part of an
// extracted field address.
inline constexpr char kKeySeparator = '\x1F';
// Words kept per entity (the first ones in order of first occurrence).
inline constexpr size_t kMaxEntityWords = 5000;
// Arrays of more elements than this are not indexed.
inline constexpr size_t kMaxIndexedArray = 10;
// Longest field or value of a posting key the tables hold; an entity
// pair's reverse entry (field, 0x1F, value key) must fit it too.
inline constexpr size_t kMaxIndexKeyBytes = 65535;

// The index's field lists (views; they must outlive the call).
struct ExtractionSettings {
  std::span<const std::string> exclude_fields;    // exact addresses
  std::span<const std::string> indexed_fields;    // exact; all when empty
  std::span<const std::string> unindexed_fields;  // with every subpath
};

// One extracted pair. `node` is a boolean, number or string of the parsed
// document; a word pair has no node (kNoNode) and carries its word number.
struct ExtractedPair {
  std::string field;
  codecs::JsonDocument::Node node = codecs::JsonDocument::kNoNode;
  int32_t word = 0;
  bool is_word() const { return node == codecs::JsonDocument::kNoNode; }
};

// The pairs of one document, with the document they point into. It views
// the text it was parsed from, which must outlive it.
struct Extraction {
  std::optional<codecs::JsonDocument> doc;  // none for an empty result
  std::vector<ExtractedPair> pairs;         // walk order, then the words
};

// True when `address` equals an entry of `list`, or an entry equals the
// part of `address` before one of its "." (a dotted ancestor: "a" matches
// "a.b" and "a.b.c", never "ab" or ".a"). Exact bytes.
bool field_list_matches(std::span<const std::string> list,
                        std::string_view address);

// The pairs of `document`. A document that is not an object gives none (no
// words either). Errors (invalid_argument):
//   "Invalid entity JSON: <reader's description>" (nesting deeper than 128
//   levels included);
//   "user metadata field '<key>' would forge the reserved 'system.' index
//   namespace ..." for a user key "system.*" or "system" holding an object;
//   "metadata field name <address> contains the reserved sentinel U+001F
//   ..." (the address in debug form).
Result<Extraction> extract_index_fields(const ExtractionSettings& settings,
                                        std::string_view document);

// The addresses extraction would produce, sorted by bytes, each once: an
// array of up to 10 elements is listed whatever its elements, the separator
// is not checked, and "__words__" is listed when the document has any word
// text (without tokenizing it). Errors: the JSON and "system." refusals of
// extract_index_fields.
Result<std::vector<std::string>> extract_field_names(
    const ExtractionSettings& settings, std::string_view document);

// The word text of a value: scalars as text (numbers as JSON number text),
// arrays joined by one space unless empty or numeric (first element a
// number), objects by member order without "id", "vector", "embedding",
// "embeddings", "connections" and digit keys; empty parts left out.
std::string value_text(const codecs::JsonDocument& doc,
                       codecs::JsonDocument::Node n);

// `text` written as a quoted debug string: \" \\ \t \r \n, other control
// characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// True when `text` reads as a finite decimal number whose JavaScript Number
// text is `text` itself ("12", "-3.5"; not "12.0", "012", "+12", "1e21").
bool is_canonical_number_text(std::string_view text);

}  // namespace tavrin::metadata_index

/*
 * Parses an entity's JSON and turns it into index pairs or a sorted list of addresses. Both entry
 * points run the same Walker: walk_entity picks a layout, its walks visit members through
 * sorted_members and ask admitted about each address, and take emits scalars or calls back into a
 * walk for objects. A refused name ends the walk at once, its Status passed up through the
 * recursion. Word text is gathered apart from this by value_text, straight from the document, so
 * the field lists have no effect on it. Pairs hold node handles, so the parsed document travels
 * with them in the result.
 */
#include "metadata_index/extract.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codecs/js_number_text.h"
#include "codecs/json_number.h"
#include "metadata_index/normalize.h"
#include "metadata_index/words.h"

namespace tavrin::metadata_index {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

struct Member {
  std::string_view name;
  Node node;
};

// The members of an object in ascending byte order of their names, a
// repeated name keeping its last value.
std::vector<Member> sorted_members(const JsonDocument& doc, Node object) {
  std::vector<Member> members;
  members.reserve(doc.child_count(object));
  doc.for_each_child(object,
                     [&](Node c) { members.push_back({doc.name(c), c}); });
  // Stability matters: equal names stay in document order, so the last of each run is the last one
  // written. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name)
      continue;  // a later member of the same name wins
    members[out++] = members[i];
  }
  members.resize(out);
  return members;
}

// True for "0" and "42", false for "4a". The empty key also counts, since all_of holds on an empty
// range, so a member named "" is skipped with the digit keys.
bool is_digit_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool listed(std::span<const std::string> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Applied to the top level of a flat entity only; the same names deeper down are indexed.
constexpr std::string_view kFlatSkip[] = {"vector", "data", "_rev", "level",
                                          "connections"};
// Applied by walk_plain while the prefix is empty, which includes the members of a flattened
// "metadata".
constexpr std::string_view kPlainSkip[] = {"id",         "_fmt",
                                           "vector",     "embedding",
                                           "embeddings", "connections"};
// Unlike the two lists above, this one holds at every depth of the word text.
constexpr std::string_view kWordSkip[] = {"id", "vector", "embedding",
                                          "embeddings", "connections"};

template <size_t N>
bool in(const std::string_view (&list)[N], std::string_view key) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// Maps an engine key to its name under "system.", or nullopt for a user key. The views point at
// string literals, so callers may keep them.
std::optional<std::string_view> reserved_index_name(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"id", "id"},
      {"noun", "type"},
      {"type", "type"},
      {"subtype", "subtype"},
      {"service", "service"},
      {"weight", "weight"},
      {"createdAt", "createdAt"},
      {"updatedAt", "updatedAt"},
      {"createdBy", "createdBy"},
      {"confidence", "confidence"},
      {"visibility", "visibility"}};
  for (const auto& [k, name] : kNames)
    if (k == key) return name;
  return std::nullopt;
}

// With both keys present, "noun" supplies system.type and "type" becomes a user field:
// {"noun":"x","type":"y"} gives system.type = x and type = y.
std::optional<std::string_view> reserved_index_name_flat(std::string_view key,
                                                         bool has_noun) {
  if (key == "type" && has_noun) return std::nullopt;
  return reserved_index_name(key);
}

Status forge_error(std::string_view key) {
  return Status::invalid_argument(
      "user metadata field '" + std::string(key) +
      "' would forge the reserved 'system.' index namespace (engine scalars "
      "are keyed under system.<field>); rename the field");
}

// Both forms would produce an address starting with "system.": the first directly, the second once
// join adds a child's name. A scalar or array named "system" stays at plain "system" and is
// allowed.
bool forges_system(const JsonDocument& doc, const Member& m) {
  return m.name.starts_with("system.") ||
         (m.name == "system" && doc.kind(m.node) == Kind::kObject);
}

// Dots inside a key are not escaped, so {"a.b":1} and {"a":{"b":1}} share the address "a.b".
std::string join(std::string_view prefix, std::string_view key) {
  std::string a;
  a.reserve(prefix.size() + 1 + key.size());
  if (!prefix.empty()) {
    a.append(prefix);
    a.push_back('.');
  }
  a.append(key);
  return a;
}

// One walk over a document, producing pairs or (names_only) addresses.
class Walker {
 public:
  Walker(const ExtractionSettings& settings, const JsonDocument& doc,
         bool names_only)
      : settings_(settings), doc_(doc), names_only_(names_only) {}

  std::vector<ExtractedPair> pairs;
  std::vector<std::string> names;

  // The field-list checks of a candidate address.
  bool admitted(std::string_view a) const {
    // Walks test an object at its own address before entering it, so rejecting "a" drops "a.b" as
    // well, even where the list entry is exact.
    if (field_list_matches(settings_.unindexed_fields, a)) return false;
    if (listed(settings_.exclude_fields, a)) return false;
    if (!settings_.indexed_fields.empty() &&
        !listed(settings_.indexed_fields, a))
      return false;
    return true;
  }

  void emit(std::string_view a, Node v) {
    if (names_only_)
      names.emplace_back(a);
    else
      pairs.push_back({std::string(a), v, 0});
  }

  static bool scalar(Kind k) {
    return k == Kind::kBool || k == Kind::kNumber || k == Kind::kString;
  }

  // Takes value `v` at address `a`; objects go to `walk_object`.
  template <class WalkObject>
  Status take(const std::string& a, Node v, WalkObject&& walk_object) {
    switch (doc_.kind(v)) {
      case Kind::kNull: return Status::ok();
      case Kind::kObject: return walk_object(v, a);
      case Kind::kArray: {
        // Ten elements are taken and eleven give nothing. ["x",{"k":1},"y"] at "tags" yields two
        // pairs with the same address, as nested containers and nulls are passed over.
        const uint32_t n = doc_.child_count(v);
        if (n > kMaxIndexedArray) return Status::ok();
        if (names_only_) {
          names.push_back(a);
          return Status::ok();
        }
        doc_.for_each_child(v, [&](Node e) {
          if (scalar(doc_.kind(e))) emit(a, e);
        });
        return Status::ok();
      }
      default: emit(a, v); return Status::ok();
    }
  }

  Status walk_user(Node object, const std::string& prefix) {
    for (const Member& m : sorted_members(doc_, object)) {
      // Needed only at the top, where the key starts the address; under "a" it becomes
      // "a.system.x". It runs before admitted, so an excluded field list entry does not silence
      // the error.
      if (prefix.empty() && forges_system(doc_, m)) return forge_error(m.name);
      if (is_digit_key(m.name)) continue;
      const std::string a = join(prefix, m.name);
      if (!admitted(a)) continue;
      TAVRIN_RETURN_IF_ERROR(take(a, m.node, [&](Node o, const std::string& p) {
        return walk_user(o, p);
      }));
    }
    return Status::ok();
  }

  // Its special cases for skipped names, "metadata" and "type" apply only while the prefix is
  // empty; below that, members are walked by the general rules.
  Status walk_plain(Node object, const std::string& prefix) {
    for (const Member& m : sorted_members(doc_, object)) {
      if (prefix.empty() && in(kPlainSkip, m.name)) continue;
      if (is_digit_key(m.name)) continue;
      const std::string a = join(prefix, m.name);
      if (!admitted(a)) continue;
      const Kind k = doc_.kind(m.node);
      // Passing an empty prefix makes the members top-level again: {"metadata":{"color":"red"}}
      // gives "color". The lists were already asked about "metadata" itself, so rejecting it drops
      // the whole object.
      if (prefix.empty() && m.name == "metadata" && k == Kind::kObject) {
        TAVRIN_RETURN_IF_ERROR(walk_plain(m.node, std::string()));
        continue;
      }
      // The field lists have been matched against "type", although the pair is posted under
      // "noun".
      if (prefix.empty() && m.name == "type" && scalar(k)) {
        emit("noun", m.node);
        continue;
      }
      TAVRIN_RETURN_IF_ERROR(take(a, m.node, [&](Node o, const std::string& p) {
        return walk_plain(o, p);
      }));
    }
    return Status::ok();
  }

  // Field lists must name the full address, such as "system.service". An object value is walked
  // with that prefix, so the top-level rules of walk_plain do not apply to it.
  Status take_system(std::string_view name, Node v) {
    const std::string a = "system." + std::string(name);
    if (!admitted(a)) return Status::ok();
    return take(a, v, [&](Node o, const std::string& p) {
      return walk_plain(o, p);
    });
  }

  Status walk_entity(Node root) {
    // Presence alone decides; a "verb" member holding null still selects this layout.
    const bool verb =
        doc_.find(root, "verb") != JsonDocument::kNoNode ||
        (doc_.find(root, "sourceId") != JsonDocument::kNoNode &&
         doc_.find(root, "targetId") != JsonDocument::kNoNode);
    if (verb) return walk_plain(root, std::string());
    const Node metadata = doc_.find(root, "metadata");
    if (metadata != JsonDocument::kNoNode &&
        doc_.kind(metadata) == Kind::kObject) {
      for (const Member& m : sorted_members(doc_, root)) {
        if (m.name == "metadata") {
          TAVRIN_RETURN_IF_ERROR(walk_user(m.node, std::string()));
        } else if (auto name = reserved_index_name(m.name)) {
          TAVRIN_RETURN_IF_ERROR(take_system(*name, m.node));
        }
      }
      return Status::ok();
    }
    const bool has_noun = doc_.find(root, "noun") != JsonDocument::kNoNode;
    for (const Member& m : sorted_members(doc_, root)) {
      if (in(kFlatSkip, m.name)) continue;
      if (auto name = reserved_index_name_flat(m.name, has_noun)) {
        TAVRIN_RETURN_IF_ERROR(take_system(*name, m.node));
        continue;
      }
      // Comes after the engine keys but before the digit and field-list checks, so a forged name
      // is refused even when it would not have been indexed.
      if (forges_system(doc_, m)) return forge_error(m.name);
      if (is_digit_key(m.name)) continue;
      const std::string a(m.name);
      if (!admitted(a)) continue;
      TAVRIN_RETURN_IF_ERROR(take(a, m.node, [&](Node o, const std::string& p) {
        return walk_user(o, p);
      }));
    }
    return Status::ok();
  }

 private:
  const ExtractionSettings& settings_;
  const JsonDocument& doc_;
  bool names_only_;
};

// Declared early because append_part and append_value_text call each other.
void append_value_text(const JsonDocument& doc, Node n, std::string* out);

// Appends `part` of a joined text, one space before it when not first.
void append_part(const JsonDocument& doc, Node n, std::string* out) {
  // The space is written before it is known whether the value has text; cutting back to `mark`
  // removes it again when nothing followed.
  const size_t mark = out->size();
  if (mark > 0) out->push_back(' ');
  const size_t start = out->size();
  append_value_text(doc, n, out);
  if (out->size() == start) out->resize(mark);  // empty parts left out
}

// value_text of `n`, written into a joined text of its own.
void append_value_text(const JsonDocument& doc, Node n, std::string* out) {
  switch (doc.kind(n)) {
    case Kind::kNull: return;
    case Kind::kBool: out->append(doc.boolean(n) ? "true" : "false"); return;
    case Kind::kNumber: out->append(codecs::json_number_text(doc.text(n))); return;
    case Kind::kString: out->append(doc.text(n)); return;
    case Kind::kArray: {
      // Only the first element is examined: [1,"a"] gives nothing, while ["a",1] gives "a 1".
      if (doc.child_count(n) == 0 ||
          doc.kind(doc.first_child(n)) == Kind::kNumber)
        return;
      // A fresh string is needed because append_part takes a non-empty target to mean "not first";
      // writing into `out` directly would double the space the caller just added.
      // ["a",["b",1],null] gives "a b 1".
      std::string joined;
      doc.for_each_child(n, [&](Node e) { append_part(doc, e, &joined); });
      out->append(joined);
      return;
    }
    case Kind::kObject: {
      std::string joined;
      for (const Member& m : sorted_members(doc, n)) {
        if (in(kWordSkip, m.name) || is_digit_key(m.name)) continue;
        append_part(doc, m.node, &joined);
      }
      out->append(joined);
      return;
    }
  }
}

}  // namespace

bool field_list_matches(std::span<const std::string> list,
                        std::string_view address) {
  if (list.empty()) return false;
  if (listed(list, address)) return true;
  // Starts at 1 so that a leading dot never yields an empty ancestor. For "a.b.c" the prefixes
  // tried are "a" at p = 1 and "a.b" at p = 3.
  for (size_t p = 1; p < address.size(); ++p)
    if (address[p] == '.' && listed(list, address.substr(0, p))) return true;
  return false;
}

std::string value_text(const JsonDocument& doc, Node n) {
  std::string out;
  append_value_text(doc, n, &out);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Unsigned, so bytes of 0x80 and above do not compare as negative and fall under 0x20; UTF-8
    // text passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out.append(buf);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<Extraction> extract_index_fields(const ExtractionSettings& settings,
                                        std::string_view document) {
  auto parsed = JsonDocument::parse(document);
  if (!parsed)
    return Status::invalid_argument("Invalid entity JSON: " +
                                    parsed.error().message());
  Extraction result;
  // The document is moved into its final owner before the walk, so the nodes in the pairs belong
  // to the document that is returned.
  result.doc.emplace(std::move(*parsed));
  const JsonDocument& doc = *result.doc;
  if (doc.kind(doc.root()) != Kind::kObject) return result;

  Walker walker(settings, doc, /*names_only=*/false);
  TAVRIN_RETURN_IF_ERROR(walker.walk_entity(doc.root()));
  // Looks only at addresses that were emitted; a name containing the separator in a skipped or
  // rejected field raises no error. It must run before the word pairs are added, as their field is
  // the engine's own.
  for (const ExtractedPair& pair : walker.pairs)
    if (pair.field.find(kKeySeparator) != std::string::npos)
      return Status::invalid_argument(
          "metadata field name " + debug_quoted(pair.field) +
          " contains the reserved sentinel U+001F \u2014 this control "
          "character is the engine's key-namespace separator and cannot "
          "appear in an indexed field name");
  result.pairs = std::move(walker.pairs);

  const std::string text = value_text(doc, doc.root());
  if (!text.empty()) {
    const std::vector<int32_t> words =
        distinct_word_hashes(text, kMaxEntityWords);
    result.pairs.reserve(result.pairs.size() + words.size());
    for (const int32_t word : words)
      result.pairs.push_back(
          {std::string(kWordsField), JsonDocument::kNoNode, word});
  }
  return result;
}

Result<std::vector<std::string>> extract_field_names(
    const ExtractionSettings& settings, std::string_view document) {
  auto parsed = JsonDocument::parse(document);
  if (!parsed)
    return Status::invalid_argument("Invalid entity JSON: " +
                                    parsed.error().message());
  const JsonDocument& doc = *parsed;
  std::vector<std::string> names;
  if (doc.kind(doc.root()) != Kind::kObject) return names;
  Walker walker(settings, doc, /*names_only=*/true);
  TAVRIN_RETURN_IF_ERROR(walker.walk_entity(doc.root()));
  names = std::move(walker.names);
  if (!value_text(doc, doc.root()).empty()) names.emplace_back(kWordsField);
  // The same address can arise twice, for example "color" from a verb's top level and from its
  // flattened "metadata"; unique removes only neighbours, hence the sort.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool is_canonical_number_text(std::string_view text) {
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // strtod must consume everything, so trailing text or an embedded NUL fails here. What strtod
  // accepts more loosely, such as " 12" or "0x10", fails the comparison below, since the number
  // prints as "12" or "16".
  if (end != s.c_str() + s.size() || !std::isfinite(x)) return false;
  return codecs::js_number_to_string(x) == s;
}

}  // namespace tavrin::metadata_index

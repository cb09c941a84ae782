/*
 * Turns a family stamp into compact JSON and back, and reads and replaces it on disk. Encoding
 * appends straight to one string in a fixed member order. Decoding parses the text into a
 * JsonDocument, then a StampDecoder walks its nodes and copies values out, so the resulting stamp
 * does not depend on the document. The decoder's field helpers return nullopt for success and a
 * fault text otherwise, which the outer calls turn into a corruption status. Finding the next
 * generation goes through the same read and decode path.
 */
#include "vector/family_stamp.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <span>

#include "codecs/json_document.h"
#include "codecs/json_fields.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/civil_date.h"
#include "vector/slot_map/slot_map_format.h"

namespace tavrin::vector {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

std::string family_stamp_path(const std::string& index_path) {
  return replace_extension(index_path, "familygen");
}

// Splits the time into days and time of day, then formats the parts. For 86461005 ms: millis 5,
// secs 86461, days 1, tod 61, which gives 1970-01-02T00:01:01.005Z.
std::string committed_at_text(int64_t unix_millis) {
  // Division and remainder truncate toward zero, so a negative time would give negative fields; it
  // is clamped before any split.
  if (unix_millis < 0) unix_millis = 0;
  const int64_t millis = unix_millis % 1000;
  const int64_t secs = unix_millis / 1000;
  const int64_t days = secs / 86400;
  const int64_t tod = secs % 86400;
  const auto [year, month, day] = civil_from_days(days);
  // Even the largest int64 millisecond count has a nine-digit year, about 29 characters in all, so
  // the text is not cut short and len stays within the buffer.
  char buf[64];
  const int len = std::snprintf(
      buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
      static_cast<long long>(year), static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(tod / 3600),
      static_cast<long long>(tod / 60 % 60), static_cast<long long>(tod % 60),
      static_cast<long long>(millis));
  return std::string(buf, static_cast<size_t>(len));
}

// ---- Writing --------------------------------------------------------------

namespace {

// Writes the key and its colon; the separating comma is left to the caller, who knows whether a
// member came before.
void append_key(std::string* out, std::string_view key) {
  codecs::append_json_string(out, key);
  out->push_back(':');
}

// The variant's alternative picks the JSON shape: an object with mode and files, or a flat
// name-to-size object. The map iterates in name order, so equal maps encode to the same bytes.
void append_members(std::string* out, const Members& members) {
  if (const auto* e = std::get_if<EnumeratedMembers>(&members)) {
    out->push_back('{');
    append_key(out, "mode");
    codecs::append_json_string(out, e->mode);
    out->push_back(',');
    append_key(out, "files");
    out->push_back('[');
    for (size_t i = 0; i < e->files.size(); ++i) {
      if (i) out->push_back(',');
      out->push_back('{');
      append_key(out, "path");
      codecs::append_json_string(out, e->files[i].path);
      out->push_back(',');
      append_key(out, "bytes");
      codecs::append_json_integer(out, e->files[i].bytes);
      out->push_back('}');
    }
    out->append("]}");
    return;
  }
  out->push_back('{');
  bool first = true;
  for (const auto& [name, bytes] : std::get<MemberMap>(members)) {
    if (!first) out->push_back(',');
    first = false;
    append_key(out, name);
    codecs::append_json_integer(out, bytes);
  }
  out->push_back('}');
}

}  // namespace

std::string encode_family_stamp(const FamilyGenStamp& s) {
  std::string out = "{";
  append_key(&out, "family");
  codecs::append_json_string(&out, s.family);
  out.push_back(',');
  append_key(&out, "generation");
  codecs::append_json_integer(&out, s.generation);
  // An absent optional leaves out the key together with its comma, rather than writing null. The
  // required members around it keep the commas right.
  if (s.source_generation) {
    out.push_back(',');
    append_key(&out, "sourceGeneration");
    codecs::append_json_integer(&out, *s.source_generation);
  }
  out.push_back(',');
  append_key(&out, "committedAt");
  if (const auto* text = std::get_if<std::string>(&s.committed_at))
    codecs::append_json_string(&out, *text);
  else
    codecs::append_json_integer(&out, std::get<uint64_t>(s.committed_at));
  if (s.model) {
    out.push_back(',');
    append_key(&out, "model");
    out.push_back('{');
    append_key(&out, "id");
    codecs::append_json_string(&out, s.model->id);
    out.push_back(',');
    append_key(&out, "dimension");
    codecs::append_json_integer(&out, s.model->dimension);
    if (s.model->variant) {
      out.push_back(',');
      append_key(&out, "variant");
      codecs::append_json_string(&out, *s.model->variant);
    }
    out.push_back('}');
  }
  out.push_back(',');
  append_key(&out, "members");
  append_members(&out, s.members);
  out.push_back('}');
  return out;
}

// ---- Reading --------------------------------------------------------------

namespace {

// Keeps a reference to the document, which must outlive the decoder. Helpers write through an out
// pointer and may leave it partly filled on a fault, so a caller must drop the target then.
class StampDecoder {
 public:
  explicit StampDecoder(const JsonDocument& doc) : doc_(doc) {}

  Result<FamilyGenStamp> decode() {
    const Node root = doc_.root();
    if (doc_.kind(root) != Kind::kObject)
      return Status::corruption(
          at(root, "invalid type: " + codecs::describe_json_value(doc_, root) +
                       ", expected struct FamilyGenStamp"));
    // The position in this list is the index that the switch below and the missing() call use, so
    // the three have to change together.
    static constexpr std::array<std::string_view, 6> kNames = {
        "family", "generation", "sourceGeneration",
        "committedAt", "model", "members"};
    FamilyGenStamp s;
    codecs::JsonFields fields(doc_, root, kNames);
    auto failure = fields.each([&](size_t i, Node v) -> std::optional<std::string> {
      switch (i) {
        case 0: return string_field(v, &s.family);
        case 1: return u64_field(v, &s.generation);
        case 2:
          if (doc_.kind(v) == Kind::kNull) return std::nullopt;
          // The optional needs a value before the helper can write into it. Null has returned by
          // now, so it stays absent.
          s.source_generation.emplace();
          return u64_field(v, &*s.source_generation);
        case 3: return committed_at(v, &s.committed_at);
        case 4:
          if (doc_.kind(v) == Kind::kNull) return std::nullopt;
          s.model.emplace();
          return model(v, &*s.model);
        default: return members(v, &s.members);
      }
    });
    // Required are family, generation, committedAt and members. This runs after the fields that
    // are present, so a badly typed field is reported ahead of a missing one.
    if (!failure) failure = fields.missing({0, 1, 3, 5});
    if (failure) return Status::corruption(std::move(*failure));
    return s;
  }

 private:
  // Places a fault one byte before the value's source_end, at its tail rather than its start.
  std::string at(Node n, std::string what) const {
    return what + doc_.position_suffix(doc_.source_end(n) - 1);
  }

  std::optional<std::string> string_field(Node v, std::string* out) const {
    if (doc_.kind(v) != Kind::kString)
      return at(v, "invalid type: " + codecs::describe_json_value(doc_, v) +
                       ", expected a string");
    *out = std::string(doc_.text(v));
    return std::nullopt;
  }

  std::optional<std::string> u64_field(Node v, uint64_t* out) const {
    const auto n = codecs::json_u64(doc_, v);
    if (!n)
      return at(v, "invalid type: " + codecs::describe_json_value(doc_, v) + ", expected u64");
    *out = *n;
    return std::nullopt;
  }

  // Accepts a string without checking that it is a date, or else a u64; other kinds, null
  // included, match neither form.
  std::optional<std::string> committed_at(Node v, CommittedAt* out) const {
    if (doc_.kind(v) == Kind::kString) {
      *out = std::string(doc_.text(v));
      return std::nullopt;
    }
    if (const auto n = codecs::json_u64(doc_, v)) {
      *out = *n;
      return std::nullopt;
    }
    return at(v, "data did not match any variant of untagged enum "
                 "CommittedAt");
  }

  std::optional<std::string> model(Node v, ModelIdentity* out) const {
    if (doc_.kind(v) != Kind::kObject)
      return at(v, "invalid type: " + codecs::describe_json_value(doc_, v) +
                       ", expected struct ModelIdentity");
    static constexpr std::array<std::string_view, 3> kNames = {
        "id", "dimension", "variant"};
    codecs::JsonFields fields(doc_, v, kNames);
    auto failure = fields.each([&](size_t i, Node f) -> std::optional<std::string> {
      if (i == 0) return string_field(f, &out->id);
      if (i == 1) {
        uint64_t d = 0;
        if (auto e = u64_field(f, &d)) return e;
        // The number is read as u64 first so that an oversized one gets its own message:
        // 4294967296 passes u64_field but is refused here instead of being truncated to 0.
        if (d > UINT32_MAX)
          return at(f, "invalid value: integer `" + std::to_string(d) +
                           "`, expected u32");
        out->dimension = static_cast<uint32_t>(d);
        return std::nullopt;
      }
      if (doc_.kind(f) == Kind::kNull) return std::nullopt;
      out->variant.emplace();
      return string_field(f, &*out->variant);
    });
    if (!failure) failure = fields.missing({0, 1});
    return failure;
  }

  // The enumerated form; false when `v` does not fit it.
  bool enumerated(Node v, EnumeratedMembers* out) const {
    // The caller asks just whether this form fits, so fault texts made below, such as "files",
    // serve as failure marks and are not reported.
    if (doc_.kind(v) != Kind::kObject) return false;
    static constexpr std::array<std::string_view, 2> kNames = {"mode", "files"};
    codecs::JsonFields fields(doc_, v, kNames);
    auto failure = fields.each([&](size_t i, Node f) -> std::optional<std::string> {
      if (i == 0) return string_field(f, &out->mode);
      if (doc_.kind(f) != Kind::kArray) return std::string("files");
      std::optional<std::string> bad;
      // The callback cannot stop the iteration, so after the first bad entry the remaining ones
      // are passed over by this test.
      doc_.for_each_child(f, [&](Node file) {
        if (!bad) bad = member_file(file, out);
      });
      return bad;
    });
    return !failure && !fields.missing({0, 1});
  }

  std::optional<std::string> member_file(Node v, EnumeratedMembers* out) const {
    if (doc_.kind(v) != Kind::kObject) return std::string("file");
    static constexpr std::array<std::string_view, 2> kNames = {"path", "bytes"};
    MemberFile file;
    codecs::JsonFields fields(doc_, v, kNames);
    auto failure = fields.each([&](size_t i, Node f) {
      return i == 0 ? string_field(f, &file.path) : u64_field(f, &file.bytes);
    });
    if (!failure) failure = fields.missing({0, 1});
    // An entry joins the list once both path and bytes are decoded, so no half-filled file is
    // appended.
    if (!failure) out->files.push_back(std::move(file));
    return failure;
  }

  // The map form; false when `v` does not fit it. A repeated name keeps its
  // last value.
  bool member_map(Node v, MemberMap* out) const {
    if (doc_.kind(v) != Kind::kObject) return false;
    bool ok = true;
    doc_.for_each_child(v, [&](Node f) {
      // After one value that is no u64, the rest are skipped without being read. An empty object
      // fits and gives an empty map.
      const auto n = ok ? codecs::json_u64(doc_, f) : std::nullopt;
      if (!n) {
        ok = false;
        return;
      }
      (*out)[std::string(doc_.name(f))] = *n;
    });
    return ok;
  }

  // Tries the enumerated form first and falls back to the map, each into its own local so that a
  // failed try leaves nothing in the result. {"mode":5,"files":7} fails the first, as mode is no
  // string, and becomes a map of two names.
  std::optional<std::string> members(Node v, Members* out) const {
    EnumeratedMembers e;
    if (enumerated(v, &e)) {
      *out = std::move(e);
      return std::nullopt;
    }
    MemberMap m;
    if (member_map(v, &m)) {
      *out = std::move(m);
      return std::nullopt;
    }
    return at(v, "data did not match any variant of untagged enum Members");
  }

  const JsonDocument& doc_;
};

}  // namespace

Result<FamilyGenStamp> decode_family_stamp(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return Status::corruption(doc.error().message());
  return StampDecoder(*doc).decode();
}

// Keeps absence apart from failure: ENOENT alone gives an empty optional, while other read errors
// pass through unchanged and undecodable text becomes corruption naming the path.
Result<std::optional<FamilyGenStamp>> read_family_stamp(
    durable::FileSystem& fs, const std::string& path) {
  auto bytes = durable::read_file(fs, path);
  if (!bytes) {
    if (bytes.error().os_error() == ENOENT)
      return std::optional<FamilyGenStamp>();
    return bytes.error();
  }
  auto stamp = decode_family_stamp(*bytes);
  if (!stamp)
    return Status::corruption(
        "familygen stamp " + path +
        " present but unparseable: " + stamp.error().message());
  return std::optional<FamilyGenStamp>(std::move(stamp).value());
}

Status write_family_stamp(durable::FileSystem& fs, const std::string& path,
                          const FamilyGenStamp& stamp) {
  const std::string text = encode_family_stamp(stamp);
  return durable::replace_file_atomically(
      fs, path, std::as_bytes(std::span(text.data(), text.size())));
}

uint64_t next_family_generation(durable::FileSystem& fs,
                                const std::string& path) {
  auto stamp = read_family_stamp(fs, path);
  // A failed read has to be tested before the optional is looked into. Both cases restart the
  // count at 1.
  if (!stamp || !stamp->has_value()) return 1;
  const uint64_t g = (*stamp)->generation;
  // At the maximum the number repeats instead of wrapping to 0.
  return g == UINT64_MAX ? g : g + 1;
}

}  // namespace tavrin::vector

/*
 * Converts a tree's manifest between ManifestDataWire and JSON text. Reading parses the whole text
 * first, then hands each member or element of the root to read_field(), which picks a typed reader
 * by the field's index in kFields. The first refusal is kept, turns the rest of the walk into
 * no-ops, and is returned as a corruption status with a position. Writing builds the text
 * directly, and shortest_double_text() serves both the written time and the wording of refusals.
 */
#include "graph/graph_manifest.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codecs/json_document.h"
#include "codecs/json_writer.h"
#include "codecs/json_number.h"

namespace tavrin::graph {
namespace {

using codecs::append_json_string;
using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

// A reader refusal of the value `n`, positioned at its last byte.
Status at(const JsonDocument& doc, Node n, std::string text) {
  // source_end() is one past the value, hence the minus one.
  return Status::corruption(text + doc.position_suffix(doc.source_end(n) - 1));
}

// How a refused value is described: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected(const JsonDocument& doc, Node n) {
  switch (doc.kind(n)) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return doc.boolean(n) ? "boolean `true`" : "boolean `false`";
    case Kind::kString:
      return "string \"" + std::string(doc.text(n)) + "\"";
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
    case Kind::kNumber: {
      const std::string_view t = doc.text(n);
      // A token with a point or exponent counts as floating point even when its value is whole, as
      // in 5.0 or 1e3. Otherwise the unsigned parse covers values up to 2^64 - 1 and the signed
      // one covers negatives. An integer too large for both, such as 18446744073709551616, falls
      // through and is described as floating point `1.8446744073709552e19`.
      if (t.find_first_of(".eE") == std::string_view::npos) {
        uint64_t u;
        int64_t i;
        if (std::from_chars(t.data(), t.data() + t.size(), u).ec ==
                std::errc() ||
            std::from_chars(t.data(), t.data() + t.size(), i).ec == std::errc())
          return "integer `" + std::string(t) + "`";
      }
      double d = 0;
      codecs::json_number_to_double(t, &d);
      return "floating point `" + shortest_double_text(d) + "`";
    }
  }
  return {};
}

Status invalid_type(const JsonDocument& doc, Node n,
                    std::string_view expected) {
  return at(doc, n,
            "invalid type: " + unexpected(doc, n) + ", expected " +
                std::string(expected));
}

// An integer token within [0, max], or the reader's refusal.
Result<uint64_t> read_unsigned(const JsonDocument& doc, Node n, uint64_t max,
                               std::string_view expected) {
  if (doc.kind(n) != Kind::kNumber) return invalid_type(doc, n, expected);
  const std::string_view t = doc.text(n);
  const std::string what = unexpected(doc, n);
  // The decision rests on the wording of unexpected(), so changing its "integer" prefix would
  // change what is accepted. For a u32, -1 and 4294967296 are integers out of range and give
  // "invalid value", whereas 1.0 gives "invalid type".
  if (what.starts_with("integer")) {
    uint64_t v = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc() &&
        v <= max)
      return v;
    return at(doc, n,
              "invalid value: " + what + ", expected " + std::string(expected));
  }
  return invalid_type(doc, n, expected);
}

Result<std::map<std::string, uint32_t>> read_sstables(const JsonDocument& doc,
                                                      Node n) {
  if (doc.kind(n) != Kind::kObject) return invalid_type(doc, n, "a map");
  std::map<std::string, uint32_t> out;
  Status error;
  doc.for_each_child(n, [&](Node member) {
    // The callback returns nothing and so cannot end the walk; this test keeps the first error
    // from being overwritten.
    if (!error.is_ok()) return;
    auto level = read_unsigned(doc, member, UINT32_MAX, "u32");
    if (!level) {
      error = level.error();
      return;
    }
    // A repeated table id is not refused here, unlike a repeated top-level field: the member
    // visited later replaces the level.
    out[std::string(doc.name(member))] = static_cast<uint32_t>(*level);
  });
  if (!error.is_ok()) return error;
  return out;
}

Result<std::optional<double>> read_time(const JsonDocument& doc, Node n) {
  // Null reads as an absent value, so the resolved_ methods go on to the other spelling and then
  // to 0.
  if (doc.kind(n) == Kind::kNull) return std::optional<double>();
  if (doc.kind(n) != Kind::kNumber) return invalid_type(doc, n, "f64");
  double d = 0;
  codecs::json_number_to_double(doc.text(n), &d);
  return std::optional<double>(d);
}

Result<std::optional<uint64_t>> read_count(const JsonDocument& doc, Node n) {
  if (doc.kind(n) == Kind::kNull) return std::optional<uint64_t>();
  auto v = read_unsigned(doc, n, UINT64_MAX, "u64");
  if (!v) return v.error();
  return std::optional<uint64_t>(*v);
}

// The order is part of the format: read_field() switches on these indexes, and the array form
// assigns elements by them. Each spelling is its own field, so a manifest may carry both
// last_compaction and lastCompaction without being a duplicate.
constexpr std::string_view kFields[] = {"sstables", "last_compaction",
                                        "lastCompaction", "total_relationships",
                                        "totalRelationships"};

// Reads field `index` from `value` into `out`.
Status read_field(const JsonDocument& doc, size_t index, Node value,
                  ManifestDataWire* out) {
  switch (index) {
    case 0: {
      auto v = read_sstables(doc, value);
      if (!v) return v.error();
      out->sstables = std::move(*v);
      return Status::ok();
    }
    case 1:
    case 2: {
      auto v = read_time(doc, value);
      if (!v) return v.error();
      (index == 1 ? out->last_compaction : out->lastCompaction) = *v;
      return Status::ok();
    }
    // Takes indexes 3 and 4; callers keep the index below the size of kFields.
    default: {
      auto v = read_count(doc, value);
      if (!v) return v.error();
      (index == 3 ? out->total_relationships : out->totalRelationships) = *v;
      return Status::ok();
    }
  }
}

}  // namespace

std::string shortest_double_text(double x) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double.
  // Scientific form puts one digit before the point, so 1500 arrives as "1.5e+03", and its digits
  // and exponent can be laid out again below.
  const auto res =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // atoi needs a terminated string, which a view into buf is not, so the exponent is copied first;
  // it accepts the leading plus sign.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Zero has no leading digit to place. The sign is already in `out`, so negative zero becomes
  // "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // For 1500 the digits are "15" and point is 4, so two zeros are added to give "1500.0". The
  // bound of 16 sends 1e16, whose point is 17, to the exponent form.
  if (point >= length && point <= 16) {  // integral
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: "125" with point 2 gives "12.5".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // A point of zero or less counts the zeros after "0.": 0.00015 has digits "15" and point -3,
    // giving "0.00015".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // point - 1 is the original exponent, written without a plus sign or padding: "1.5e-07"
    // becomes "1.5e-7".
    out += std::to_string(point - 1);
  }
  return out;
}

std::string ManifestDataWire::serialize(
    const std::map<std::string, uint32_t>& sstables, double last_compaction,
    uint64_t total_relationships) {
  std::string out = "{\"sstables\":{";
  bool first = true;
  // The map iterates in id order, so equal inputs give identical text.
  for (const auto& [id, level] : sstables) {
    if (!first) out += ',';
    first = false;
    append_json_string(&out, id);
    out += ':';
    out += std::to_string(level);
  }
  out += "},\"last_compaction\":";
  // JSON has no NaN or infinity. The null written instead is read back as absent and resolves to
  // 0.
  out += std::isfinite(last_compaction) ? shortest_double_text(last_compaction)
                                        : "null";
  out += ",\"total_relationships\":";
  out += std::to_string(total_relationships);
  out += '}';
  return out;
}

Result<ManifestDataWire> ManifestDataWire::deserialize(std::string_view json) {
  auto parsed = JsonDocument::parse(json);
  if (!parsed) return Status::corruption(parsed.error().message());
  const JsonDocument& doc = *parsed;
  const Node root = doc.root();
  ManifestDataWire out;
  if (doc.kind(root) == Kind::kObject) {
    bool seen[std::size(kFields)] = {};
    Status error;
    doc.for_each_child(root, [&](Node member) {
      if (!error.is_ok()) return;
      for (size_t i = 0; i < std::size(kFields); ++i) {
        // A name that matches no field leaves the loop without effect, which is how unknown
        // members are skipped.
        if (doc.name(member) != kFields[i]) continue;
        if (seen[i]) {
          error = at(doc, member,
                     "duplicate field `" + std::string(kFields[i]) + "`");
          return;
        }
        seen[i] = true;
        error = read_field(doc, i, member, &out);
        return;
      }
    });
    if (!error.is_ok()) return error;
    // Checked after the walk, so a bad field is reported ahead of a missing one. The array form
    // needs no such test, because a count of at least 1 means element 0 was read as sstables.
    if (!seen[0]) return at(doc, root, "missing field `sstables`");
    return out;
  }
  if (doc.kind(root) == Kind::kArray) {
    const uint32_t count = doc.child_count(root);
    // One to five elements pass, and a shorter array leaves the later fields unset: [{"a":1},2.5]
    // sets sstables and last_compaction only. The upper bound also keeps i a valid field index in
    // the walk below.
    if (count == 0 || count > std::size(kFields))
      return at(doc, root,
                "invalid length " + std::to_string(count) +
                    ", expected struct ManifestDataWire with 5 elements");
    size_t i = 0;
    Status error;
    doc.for_each_child(root, [&](Node element) {
      if (error.is_ok()) error = read_field(doc, i, element, &out);
      ++i;
    });
    if (!error.is_ok()) return error;
    return out;
  }
  return invalid_type(doc, root, "struct ManifestDataWire");
}

}  // namespace tavrin::graph

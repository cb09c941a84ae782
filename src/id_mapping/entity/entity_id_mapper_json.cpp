// The JSON form of EntityIdMapperCore: to_json and load_json.
#include "id_mapping/entity/entity_id_mapper_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "codecs/json_value_text.h"
#include "common/text.h"
#include "id_mapping/entity/entity_id_mapper.h"

namespace tavrin::id_mapping {

using codecs::json_number_to_double;
using codecs::plain_decimal;

namespace {

using codecs::append_json_string;

using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1

// ---- writing --------------------------------------------------------------

// A number when a double holds it exactly, else its digits as a string.
void append_u64_number_or_string(std::string* out, uint64_t v) {
  if (v <= kMaxSafeInteger) {
    codecs::append_json_integer(out, v);
  } else {
    out->push_back('"');
    codecs::append_json_integer(out, v);
    out->push_back('"');
  }
}

// Orders ints as their decimal texts compare: scaling each to 20 digits makes
// text order numeric order, and among equal scalings ("1", "10") the shorter
// text, the smaller int, comes first.
unsigned __int128 decimal_order_key(uint64_t v) {
  unsigned __int128 key = v;
  int digits = 1;
  for (uint64_t t = v; t >= 10; t /= 10) ++digits;
  for (int i = digits; i < 20; ++i) key *= 10;
  return key;
}

// The first eight bytes of a text as a big-endian number, zero padded: a
// smaller key means a smaller text in byte order; equal keys decide nothing.
uint64_t text_prefix_key(std::string_view text) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < text.size()) key |= static_cast<uint8_t>(text[i]);
  }
  return key;
}

// ---- reading --------------------------------------------------------------

Status invalid(std::string message) {
  return Status::invalid_argument(std::move(message));
}

// The decimal digits of an int, for messages.
std::string int_text(uint64_t v) {
  std::string text;
  codecs::append_json_integer(&text, v);
  return text;
}

std::string ceiling_message(std::string_view context, std::string_view value,
                            IdSpace space) {
  std::string m(context);
  m += ": value ";
  m += value;
  m += " exceeds IdSpace::";
  m += id_space_name(space);
  m += " ceiling (";
  codecs::append_json_integer(&m, load_ceiling(space));
  m += ")";
  return m;
}

// Calls fn(member) for the members of an object in ascending byte order of
// their names, once per name: a repeated name stands for its last value.
// Stops at the first failing call and returns its status.
template <class Fn>
Status for_each_member_by_name(const JsonDocument& doc, Node object, Fn&& fn) {
  std::vector<Node> members;
  members.reserve(doc.child_count(object));
  bool strictly_sorted = true;
  doc.for_each_child(object, [&](Node child) {
    if (strictly_sorted && !members.empty())
      strictly_sorted = doc.name(members.back()) < doc.name(child);
    members.push_back(child);
  });
  if (!strictly_sorted) {
    std::stable_sort(members.begin(), members.end(),
                     [&](Node a, Node b) { return doc.name(a) < doc.name(b); });
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (!strictly_sorted && i + 1 < members.size() &&
        doc.name(members[i + 1]) == doc.name(members[i]))
      continue;
    TAVRIN_RETURN_IF_ERROR(fn(members[i]));
  }
  return Status::ok();
}

}  // namespace

Result<uint64_t> parse_u64_text(std::string_view text) {
  const char* reason = nullptr;
  uint64_t value = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
  } else if (digits.empty()) {
    reason = "invalid digit found in string";
  } else {
    for (char c : digits) {
      if (c < '0' || c > '9') {
        reason = "invalid digit found in string";
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - d) / 10) {
        reason = "number too large to fit in target type";
        break;
      }
      value = value * 10 + d;
    }
  }
  if (reason == nullptr) return value;
  return Status::invalid_argument("could not parse " + message_quote(text) +
                                  " as u64: " + reason);
}

Result<uint64_t, JsonIntError> json_value_to_u64(const JsonDocument& doc,
                                                 Node value) {
  using ErrorKind = JsonIntError::Kind;
  switch (doc.kind(value)) {
    case Kind::kString: {
      auto parsed = parse_u64_text(doc.text(value));
      if (parsed.is_ok()) return *parsed;
      return JsonIntError{ErrorKind::kInvalid, parsed.error().message()};
    }
    case Kind::kNumber: {
      const std::string_view token = doc.text(value);
      const bool integer = token.find_first_of(".eE") == std::string_view::npos;
      if (integer && token.front() != '-') {
        uint64_t v = 0;
        const auto res =
            std::from_chars(token.data(), token.data() + token.size(), v);
        if (res.ec == std::errc()) return v;
        return JsonIntError{ErrorKind::kAboveU64, std::string(token)};
      }
      double d = 0;
      json_number_to_double(token, &d);    // the parser refused overflow
      if (d >= 0 && std::trunc(d) == d) {  // -0 counts as 0
        if (d >= 18446744073709551616.0)
          return JsonIntError{ErrorKind::kAboveU64, plain_decimal(d)};
        return static_cast<uint64_t>(d);
      }
      return JsonIntError{ErrorKind::kInvalid,
                          "non-integer numeric value " + plain_decimal(d)};
    }
    default:
      return JsonIntError{ErrorKind::kInvalid,
                          "expected integer, got " + debug_render(doc, value)};
  }
}

std::string EntityIdMapperCore::to_json() const {
  // Texts sort by their first eight bytes as a big-endian number (zero
  // padded) before any byte comparison, so the sort rarely reads the
  // entries themselves.
  struct ByText {
    uint64_t prefix;
    uint64_t id;
    std::string_view text;
  };
  std::vector<ByText> by_uuid;
  by_uuid.reserve(uuid_to_int_.size());
  size_t bytes = 128;
  uuid_to_int_.for_each([&](uint32_t e) {
    const EntityEntry& entry = entries_.at(e);
    by_uuid.push_back(
        {text_prefix_key(entry.text.view()), entry.id, entry.text.view()});
    bytes += entry.text.size() + 26;
  });
  std::sort(
      by_uuid.begin(), by_uuid.end(), [](const ByText& a, const ByText& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.text < b.text;
      });

  struct ByDecimal {
    unsigned __int128 order;
    uint64_t id;
    std::string_view text;
  };
  std::vector<ByDecimal> by_int;
  by_int.reserve(int_to_uuid_.size());
  int_to_uuid_.for_each([&](uint32_t e) {
    const EntityEntry& entry = entries_.at(e);
    by_int.push_back(
        {decimal_order_key(entry.id), entry.id, entry.text.view()});
    bytes += entry.text.size() + 26;
  });
  std::sort(by_int.begin(), by_int.end(),
            [](const ByDecimal& a, const ByDecimal& b) {
              return a.order != b.order ? a.order < b.order : a.id < b.id;
            });

  const bool wide = id_space_ == IdSpace::kU64;
  std::string out;
  out.reserve(bytes);
  out += '{';
  if (wide) out += "\"idSpace\":\"u64\",";
  out += "\"intToUuid\":{";
  for (size_t i = 0; i < by_int.size(); ++i) {
    if (i) out += ',';
    out += '"';
    codecs::append_json_integer(&out, by_int[i].id);
    out += "\":";
    append_json_string(&out, by_int[i].text);
  }
  out += "},\"nextId\":";
  if (wide) {
    append_u64_number_or_string(&out, next_id_);
  } else {
    codecs::append_json_integer(&out, next_id_);
  }
  out += ",\"noun\":\"EntityIdMapper\",\"uuidToInt\":{";
  for (size_t i = 0; i < by_uuid.size(); ++i) {
    if (i) out += ',';
    append_json_string(&out, by_uuid[i].text);
    out += ':';
    append_u64_number_or_string(&out, by_uuid[i].id);
  }
  out += '}';
  if (wide) out += ",\"version\":2";
  out += '}';
  return out;
}

namespace {

// The tables a document loads into, kept apart until all of it is checked.
struct LoadedTables {
  EntityEntryArena entries;
  EntryIndexTable uuid_to_int;
  EntryIndexTable int_to_uuid;
  // The largest uuidToInt int that a mint could hand out again; ints above
  // the assignment ceiling (the load ceiling itself) never are.
  std::optional<uint64_t> largest;
};

// "idSpace" when the root names one, u32 otherwise.
Result<IdSpace> read_id_space(const JsonDocument& doc, Node root) {
  if (doc.kind(root) != Kind::kObject) return IdSpace::kU32;
  const Node named = doc.find(root, "idSpace");
  if (named == JsonDocument::kNoNode || doc.kind(named) != Kind::kString)
    return IdSpace::kU32;
  if (doc.text(named) == "u64") return IdSpace::kU64;
  if (doc.text(named) != "u32")
    return invalid("Unknown idSpace " + message_quote(doc.text(named)) +
                   " (expected \"u32\" or \"u64\")");
  return IdSpace::kU32;
}

Status load_uuid_to_int(const JsonDocument& doc, Node by_uuid, IdSpace space,
                        LoadedTables& t) {
  const uint64_t ceiling = load_ceiling(space);
  t.uuid_to_int.reserve(doc.child_count(by_uuid));
  return for_each_member_by_name(doc, by_uuid, [&](Node member) -> Status {
    const std::string_view name = doc.name(member);
    auto id = json_value_to_u64(doc, member);
    auto context = [&] { return "uuidToInt['" + message_value(name) + "']"; };
    if (!id.is_ok()) {
      const JsonIntError& e = id.error();
      if (e.kind() == JsonIntError::Kind::kAboveU64)
        return invalid(ceiling_message(context(), e.detail(), space));
      return invalid(context() + ": " + e.message());
    }
    if (*id > ceiling) {
      return invalid(ceiling_message(context(), int_text(*id), space));
    }
    // Names are unique here, so no lookup is needed.
    t.uuid_to_int.insert(hash_text(name),
                         t.entries.add(name, *id, kInUuidToInt));
    if (*id <= assignment_ceiling(space))
      t.largest = std::max(t.largest.value_or(0), *id);
    return Status::ok();
  });
}

Status load_int_to_uuid(const JsonDocument& doc, Node by_int, IdSpace space,
                        LoadedTables& t) {
  const uint64_t ceiling = load_ceiling(space);
  t.int_to_uuid.reserve(doc.child_count(by_int));
  return for_each_member_by_name(doc, by_int, [&](Node member) -> Status {
    const std::string_view name = doc.name(member);
    auto id = parse_u64_text(name);
    if (!id.is_ok()) {
      return invalid("intToUuid key '" + message_value(name) +
                     "': " + id.error().message());
    }
    const uint64_t int_id = *id;
    if (int_id > ceiling) {
      return invalid(ceiling_message("intToUuid['" + message_value(name) + "']",
                                     int_text(int_id), space));
    }
    if (doc.kind(member) != Kind::kString) {
      return invalid("Invalid UUID value for key '" + message_value(name) +
                     "'");
    }
    // A pair that uuid_to_int holds too shares its entry.
    const std::string_view text = doc.text(member);
    uint32_t e = t.uuid_to_int.find(hash_text(text), [&](uint32_t other) {
      return t.entries.at(other).text == text;
    });
    if (e != EntryIndexTable::kNone && t.entries.at(e).id == int_id &&
        (t.entries.at(e).tables & kInIntToUuid) == 0) {
      t.entries.at(e).tables |= kInIntToUuid;
    } else {
      e = t.entries.add(text, int_id, kInIntToUuid);
    }
    // "7", "07" and "+7" name one int: the last in byte order wins.
    const uint32_t replaced = t.int_to_uuid.insert_or_replace(
        hash_int(int_id), e,
        [&](uint32_t other) { return t.entries.at(other).id == int_id; });
    if (replaced != EntryIndexTable::kNone)
      t.entries.leave(replaced, kInIntToUuid);
    return Status::ok();
  });
}

// The maps must be inverse of each other: a pair held by both shares one
// entry, so every entry left must be in both. Otherwise a lookup in one map
// would contradict the other.
Status check_maps_inverse(const JsonDocument& doc, Node by_uuid, Node by_int,
                          const LoadedTables& t) {
  TAVRIN_RETURN_IF_ERROR(
      for_each_member_by_name(doc, by_uuid, [&](Node member) -> Status {
        const std::string_view name = doc.name(member);
        const uint32_t e = t.uuid_to_int.find(
            hash_text(name),
            [&](uint32_t other) { return t.entries.at(other).text == name; });
        if ((t.entries.at(e).tables & kInIntToUuid) != 0) return Status::ok();
        return invalid("uuidToInt['" + message_value(name) + "']: value " +
                       int_text(t.entries.at(e).id) +
                       " does not map back through intToUuid");
      }));
  return for_each_member_by_name(doc, by_int, [&](Node member) -> Status {
    const uint64_t int_id = parse_u64_text(doc.name(member)).value();
    const uint32_t e = t.int_to_uuid.find(
        hash_int(int_id),
        [&](uint32_t other) { return t.entries.at(other).id == int_id; });
    if ((t.entries.at(e).tables & kInUuidToInt) != 0) return Status::ok();
    return invalid("intToUuid['" + message_value(doc.name(member)) +
                   "']: value " + message_quote(t.entries.at(e).text.view()) +
                   " does not map back through uuidToInt");
  });
}

}  // namespace

Status EntityIdMapperCore::load_json(std::string_view json) {
  auto parsed = JsonDocument::parse(json);
  if (!parsed.is_ok()) return invalid("Invalid JSON: " + parsed.error().message());
  const JsonDocument& doc = *parsed;
  const Node root = doc.root();
  constexpr Node kNoNode = JsonDocument::kNoNode;

  auto space = read_id_space(doc, root);
  if (!space) return space.error();

  const Node next_value =
      doc.kind(root) == Kind::kObject ? doc.find(root, "nextId") : kNoNode;
  if (next_value == kNoNode) return invalid("Missing field 'nextId'");
  auto next = json_value_to_u64(doc, next_value);
  if (!next.is_ok()) {
    const JsonIntError& e = next.error();
    // The id space bounds the ints, not nextId: only 2^64 and up is refused.
    if (e.kind() == JsonIntError::Kind::kAboveU64)
      return invalid(ceiling_message("nextId", e.detail(), IdSpace::kU64));
    return invalid("nextId: " + e.message());
  }

  const Node by_uuid = doc.find(root, "uuidToInt");
  if (by_uuid == kNoNode || doc.kind(by_uuid) != Kind::kObject)
    return invalid("Missing or invalid 'uuidToInt'");
  const Node by_int = doc.find(root, "intToUuid");
  if (by_int == kNoNode || doc.kind(by_int) != Kind::kObject)
    return invalid("Missing or invalid 'intToUuid'");

  LoadedTables t;
  TAVRIN_RETURN_IF_ERROR(load_uuid_to_int(doc, by_uuid, *space, t));
  TAVRIN_RETURN_IF_ERROR(load_int_to_uuid(doc, by_int, *space, t));
  TAVRIN_RETURN_IF_ERROR(check_maps_inverse(doc, by_uuid, by_int, t));
  // Every int a mint can reach must lie below nextId, or a later assignment
  // would hand out an int that a loaded text already holds.
  if (t.largest && *next <= *t.largest) {
    return invalid("nextId: value " + int_text(*next) +
                   " is not above the largest int (" + int_text(*t.largest) +
                   ")");
  }

  entries_ = std::move(t.entries);
  uuid_to_int_ = std::move(t.uuid_to_int);
  int_to_uuid_ = std::move(t.int_to_uuid);
  next_id_ = *next;
  id_space_ = *space;
  dirty_ = false;
  return Status::ok();
}

}  // namespace tavrin::id_mapping

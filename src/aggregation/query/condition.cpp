/*
 * Tests one row against a filter tree by mutual recursion. filter_matches walks the combinators
 * and hands every other member, with the row value found under its name, to condition_holds, which
 * compares a plain value or asks operator_holds about each operator. An operator name outside the
 * vocabulary leads back to condition_holds with an absent value. Absent (nullopt) and null are
 * kept apart: a field the row lacks equals nothing, not even null. The only state kept between
 * calls is the caller's PatternCache, which "matches" fills.
 */
#include "aggregation/query/condition.h"

#include <re2/re2.h>

#include <cmath>

#include "codecs/json_number.h"

namespace tavrin::aggregation {

namespace {

// Equality of a row value and a JSON value: numbers by double value, texts
// by bytes, null with null; a text never equals a number.
bool equals(const RowValue& f, const DocView& c) {
  switch (f.kind) {
    case RowValue::Kind::kNull: return c.kind() == ValueKind::kNull;
    case RowValue::Kind::kNumber:
      return c.kind() == ValueKind::kNumber && c.number() == f.number;
    case RowValue::Kind::kString:
      return c.kind() == ValueKind::kString && c.string() == f.text;
  }
  return false;
}

// `f` ordered against a number operand: -1, 0, 1; nullopt when either is
// not a number or they do not compare (NaN).
std::optional<int> compare(const std::optional<RowValue>& f,
                           const DocView& operand) {
  if (!f || f->kind != RowValue::Kind::kNumber ||
      operand.kind() != ValueKind::kNumber)
    return std::nullopt;
  const double a = f->number, b = operand.number();
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  return std::nullopt;
}

// The presence that "exists" and "missing" ask for: a boolean operand as given, anything else as
// when_true. "missing" negates the comparison, so {"missing": false} holds for a field that is
// there, null included.
bool exists_flag(const DocView& operand, bool when_true) {
  if (operand.kind() != ValueKind::kBool) return when_true;
  return operand.boolean() == when_true;
}

// The text "matches" searches: a text itself, a number in plain decimal,
// null as "null".
std::string text_form(const RowValue& f) {
  switch (f.kind) {
    case RowValue::Kind::kString: return std::string(f.text);
    case RowValue::Kind::kNumber:
      return std::isfinite(f.number) ? codecs::plain_decimal(f.number)
                                     : std::string("null");
    case RowValue::Kind::kNull: return "null";
  }
  return {};
}

// Whether one operator holds for the field value f. Names match exactly; under an unknown one,
// {"size": 3} does not hold, since an absent value equals nothing, while {"size": {"exists":
// false}} does.
bool operator_holds(std::string_view name, const DocView& operand,
                    const std::optional<RowValue>& f, PatternCache* patterns) {
  if (name == "is" || name == "eq" || name == "equals")
    return f && equals(*f, operand);
  // The exact negation of "eq", so it also holds for an absent field and for an operand of another
  // kind.
  if (name == "ne" || name == "isNot" || name == "notEquals")
    return !f || !equals(*f, operand);
  // An empty optional orders below every value, so nullopt > 0 is false without a test; the "lt"
  // and "lte" comparisons would be true for nullopt and need the explicit check.
  if (name == "gt" || name == "greaterThan") return compare(f, operand) > 0;
  if (name == "gte" || name == "greaterEqual") {
    auto c = compare(f, operand);
    return c && *c >= 0;
  }
  if (name == "lt" || name == "lessThan") {
    auto c = compare(f, operand);
    return c && *c < 0;
  }
  if (name == "lte" || name == "lessEqual") {
    auto c = compare(f, operand);
    return c && *c <= 0;
  }
  if (name == "between") {
    if (!f || f->kind != RowValue::Kind::kNumber ||
        operand.kind() != ValueKind::kArray || operand.size() != 2)
      return false;
    // The size test above guarantees both ends before they are indexed. They are inclusive and not
    // reordered: [1, 5] takes 5, while [5, 1] takes nothing.
    std::vector<DocView> ends;
    operand.for_each_element([&](const DocView& e) { ends.push_back(e); });
    if (ends[0].kind() != ValueKind::kNumber ||
        ends[1].kind() != ValueKind::kNumber)
      return false;
    return ends[0].number() <= f->number && f->number <= ends[1].number();
  }
  if (name == "oneOf") {
    if (!f || operand.kind() != ValueKind::kArray) return false;
    bool found = false;
    operand.for_each_element([&](const DocView& e) {
      if (!found && equals(*f, e)) found = true;
    });
    return found;
  }
  if (name == "noneOf") {
    if (operand.kind() != ValueKind::kArray) return false;
    // An absent field is in no list, so this holds, but only once the operand is known to be an
    // array.
    if (!f) return true;
    bool found = false;
    operand.for_each_element([&](const DocView& e) {
      if (!found && equals(*f, e)) found = true;
    });
    return !found;
  }
  // Row values are never arrays, so the array operators never hold.
  if (name == "contains" || name == "excludes" || name == "hasAll" ||
      name == "length")
    return false;
  if (name == "exists") return f.has_value() == exists_flag(operand, true);
  if (name == "missing") return f.has_value() != exists_flag(operand, true);
  if (name == "startsWith" || name == "endsWith") {
    if (!f || f->kind != RowValue::Kind::kString ||
        operand.kind() != ValueKind::kString)
      return false;
    return name == "startsWith" ? f->text.starts_with(operand.string())
                                : f->text.ends_with(operand.string());
  }
  if (name == "matches") {
    if (!f || operand.kind() != ValueKind::kString) return false;
    return patterns->search(operand.string(), text_form(*f));
  }
  // Any other name reads a member of F; row values have no members.
  return condition_holds(std::nullopt, operand, patterns);
}

}  // namespace

// Names and texts are kept as views, so their bytes must stay alive until clear() or the last
// find().
void RowObject::set(std::string_view name, RowValue value) {
  for (auto& [n, v] : members_)
    if (n == name) {
      v = value;
      return;
    }
  members_.emplace_back(name, value);
}

std::optional<RowValue> RowObject::find(std::string_view name) const {
  for (const auto& [n, v] : members_)
    if (n == name) return v;
  return std::nullopt;
}

// Defined here, where RE2 is a complete type: the header only declares it, and unique_ptr needs
// the full type to destroy the map's entries.
PatternCache::PatternCache() = default;
PatternCache::~PatternCache() = default;

bool PatternCache::search(std::string_view pattern, std::string_view text) {
  if (pattern.size() > kMaxPatternBytes) return false;
  auto it = compiled_.find(pattern);
  if (it == compiled_.end()) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kMaxProgramBytes);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(),
                                                     pattern.size()),
                                    options);
    // A failed pattern stays in the map as a null pointer, so later rows get false without
    // compiling it again.
    if (!re->ok()) re.reset();
    it = compiled_.emplace(std::string(pattern), std::move(re)).first;
  }
  if (!it->second) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                           *it->second);
}

bool condition_holds(const std::optional<RowValue>& value,
                     const DocView& condition, PatternCache* patterns) {
  if (condition.kind() != ValueKind::kObject)
    return value && equals(*value, condition);
  bool holds = true;
  condition.for_each_member([&](std::string_view name, const DocView& operand) {
    if (holds && !operator_holds(name, operand, value, patterns)) holds = false;
  });
  return holds;
}

bool filter_matches(const RowObject& row, const DocView& filter,
                    PatternCache* patterns) {
  if (filter.kind() != ValueKind::kObject) return true;
  bool passes = true;
  filter.for_each_member([&](std::string_view name, const DocView& value) {
    if (!passes) return;
    if (name == "not") {
      // A "not" whose operand is no object fails the row, because the nested filter lets every row
      // pass.
      passes = !filter_matches(row, value, patterns);
    } else if (name == "allOf" || name == "anyOf") {
      if (value.kind() != ValueKind::kArray) {
        passes = false;
        return;
      }
      const bool all = name == "allOf";
      // While result == all the outcome is open: allOf goes on while true, anyOf while false. For
      // anyOf over false, true, false the second sets result to true and the third is not tested.
      // An empty list leaves allOf true and anyOf false.
      bool result = all;
      value.for_each_element([&](const DocView& f) {
        if (result == all) result = filter_matches(row, f, patterns);
      });
      passes = result;
    } else {
      passes = condition_holds(row.find(name), value, patterns);
    }
  });
  return passes;
}

}  // namespace tavrin::aggregation

/*
 * Turns metric texts into doubles and enumerates the group keys of a projection. The key count is
 * the product of the unnest items' text counts, and an index is decoded into one text per unnest
 * item. Callers get the count first, stay below it, and pass the definition the projection was
 * filled from.
 */
#include "aggregation/group_key/entity_projection.h"

#include <cmath>
#include <limits>

#include "codecs/json_number.h"
#include "common/decimal.h"

namespace tavrin::aggregation {

namespace {

// Folds only ASCII letters of `text`; `lower` must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether `text` (sign removed) is decimal digits with a point somewhere
// and at least one digit, then an optional exponent.
bool is_decimal(std::string_view text) {
  size_t i = 0;
  size_t digits = 0;
  while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

}  // namespace

// One sign is removed up front and applied at the end, so "-1e999" gives -infinity, while "+-5"
// fails because its second sign is not a digit.
std::optional<double> parse_metric_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double magnitude;
  if (equals_ignoring_case(text, "inf") ||
      equals_ignoring_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal(text)) {
    if (!codecs::json_number_to_double(text, &magnitude))
      magnitude = std::numeric_limits<double>::infinity();
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

size_t group_key_count(const EntityProjection& p) {
  if (p.keyless) return 0;
  size_t n = 1;
  // Field and windowed items have no texts and count as a factor of 1, so a projection without
  // unnest items has one key.
  for (const KeyPart& part : p.parts)
    if (!part.texts.empty()) n *= part.texts.size();
  return n;
}

void group_key_at(const EntityProjection& p, const AggregateDefinition& def,
                  size_t index, std::string* text, GroupKey* key) {
  // The unnest text each item contributes to key `index`.
  thread_local std::vector<size_t> digits;
  digits.assign(def.group_by.size(), 0);
  // Works from the last item, which varies fastest. For items with 2 and 3 texts, index 4 gives 4
  // % 3 = 1 for the last, then 4 / 3 = 1 and 1 % 2 = 1 for the first.
  for (size_t i = def.group_by.size(); i-- > 0;) {
    if (def.group_by[i].kind != GroupByItem::Kind::kUnnest) continue;
    // Never 0 for a valid index, since an unnest item without texts makes the projection keyless
    // and its key count 0.
    const size_t n = p.parts[i].texts.size();
    digits[i] = index % n;
    index /= n;
  }
  if (key) key->clear();
  // The order of key_fields, not of the group-by items, fixes the key text, such as "a=x|b=y";
  // `item` leads back to the part holding the value.
  for (size_t f = 0; f < def.key_fields.size(); ++f) {
    const KeyField& field = def.key_fields[f];
    const KeyPart& part = p.parts[field.item];
    const bool unnest =
        def.group_by[field.item].kind == GroupByItem::Kind::kUnnest;
    if (text) {
      if (f) text->push_back('|');
      text->append(field.path);
      text->push_back('=');
      if (unnest)
        text->append(part.texts[digits[field.item]]);
      else
        append_key_value(text, part.value);
    }
    if (key)
      key->emplace_back(field.path,
                        unnest ? GroupKeyValue::of_text(
                                     part.texts[digits[field.item]])
                               : part.value);
  }
}

}  // namespace tavrin::aggregation

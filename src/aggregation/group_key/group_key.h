// Group keys: the values an entity's group-by items give, and the group key
// text that identifies a group within its aggregate.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::aggregation {

// One value of a group key: a number or a text.
struct GroupKeyValue {
  bool is_number = false;
  double number = 0;
  std::string text;

  static GroupKeyValue of_number(double x) { return {true, x, {}}; }
  static GroupKeyValue of_text(std::string t) { return {false, 0, std::move(t)}; }
};

// A group key: one value per group-by field path, in ascending byte order
// of the paths, each path once.
using GroupKey = std::vector<std::pair<std::string, GroupKeyValue>>;

// A number as group key texts write it: the shortest decimal digits that
// read back to the same double, never an exponent, no fraction when
// integral ("2024", "0.5", "0.0000001", "-0"); "NaN", "inf" and "-inf".
void append_key_number(std::string* out, double x);

// Appends a value as group key texts write it: a text unchanged, a number
// by append_key_number.
void append_key_value(std::string* out, const GroupKeyValue& v);

// The group key text: "name=value" pieces in ascending byte order of the
// names, joined with "|"; nothing is escaped, and a number and the text of
// its digits give the same piece. An empty key gives "".
std::string group_key_text(const GroupKey& key);

// Appends the JSON object of a key: a text as a string, a number as a
// floating-point JSON number (5 as 5.0), or null when it is not finite.
void append_group_key_json(std::string* out, const GroupKey& key);

// Adds (path, value) to a key, replacing the value of a path it holds.
void set_key_value(GroupKey* key, std::string_view path, GroupKeyValue value);

}  // namespace tavrin::aggregation

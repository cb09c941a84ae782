// The where and having filters of aggregate queries, tested against one row
// object at a time: combinators ("not", "allOf", "anyOf") over field
// conditions with an operator vocabulary of 19 operators. Pure; never fails:
// an operand of the wrong type makes its operator not hold (or hold, as the
// vocabulary says), and a pattern that does not compile matches nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/view/json_view.h"

namespace re2 {
class RE2;
}

namespace tavrin::aggregation {

// A member value of a row object: null, a number or a text.
struct RowValue {
  enum class Kind : uint8_t { kNull, kNumber, kString };
  Kind kind = Kind::kNull;
  double number = 0;
  std::string_view text;

  static RowValue null() { return {}; }
  static RowValue of(double x) { return {Kind::kNumber, x, {}}; }
  static RowValue of(std::string_view t) { return {Kind::kString, 0, t}; }
};

// A row object: named values. A later set() of a name replaces it.
class RowObject {
 public:
  void clear() { members_.clear(); }
  void set(std::string_view name, RowValue value);
  std::optional<RowValue> find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, RowValue>> members_;
};

// Patterns of "matches" compiled once per query: linear-time matching, a
// cap on the pattern's length and on the memory of its compiled form.
class PatternCache {
 public:
  static constexpr size_t kMaxPatternBytes = 4096;
  static constexpr int64_t kMaxProgramBytes = int64_t{1} << 20;

  PatternCache();
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // Whether `pattern` finds a match anywhere in `text` (unanchored, case
  // sensitive); false for a pattern that is too long or does not compile.
  bool search(std::string_view pattern, std::string_view text);

 private:
  std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> compiled_;
};

// Whether a row passes a filter. A filter that is not an object, or an
// empty one, lets every row pass.
bool filter_matches(const RowObject& row, const DocView& filter,
                    PatternCache* patterns);

// Whether a field value (nullopt when the row lacks the field) meets one
// condition: a plain value (equality), an empty object (always), or an
// object of operators that must all hold.
bool condition_holds(const std::optional<RowValue>& value,
                     const DocView& condition, PatternCache* patterns);

}  // namespace tavrin::aggregation

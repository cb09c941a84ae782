// The find plan: the JSON document with which JavaScript asks for one page
// of entities (which entities qualify, which visibility values to drop, how
// to order the survivors, which page), and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::query_planner {

enum class ConnectedDirection : uint8_t { kOut = 0, kIn = 1, kBoth = 2 };

// "out", "in" or "both".
const char* direction_text(ConnectedDirection direction);
// "out" and "in" swapped, "both" kept: the walk from a `to` anchor.
ConnectedDirection reversed(ConnectedDirection direction);

// The graph constraint. At least one anchor is present after parse (an
// empty text counts as present).
struct ConnectedPlan {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::vector<uint32_t>> verb_types;
  std::optional<std::vector<std::string>> subtypes;  // refused at execution
  uint32_t depth = 0;                                // >= 1 after parse
  ConnectedDirection direction = ConnectedDirection::kOut;
};

struct OrderPlan {
  std::string field;  // untrimmed, as given; not blank after parse
  bool descending = false;
};

struct FindPlan {
  // The filter as compact JSON with object members in ascending name order
  // (a repeated name written once, with its last value); after parse an
  // object with at least one member.
  std::optional<std::string> filter;
  std::optional<ConnectedPlan> connected;
  std::vector<std::string> exclude_visibility;
  std::optional<OrderPlan> order_by;
  uint32_t limit = 0;  // >= 1 after parse
  uint32_t offset = 0;

  // Reads the plan from UTF-8 JSON and validates it; the first failure ends
  // it. Keys the records do not name are ignored; each record may also be a
  // JSON array of its values in declaration order, trailing optional ones
  // left off. A value that is not one JSON value, a repeated key, a missing
  // required key, a wrong type or an integer that is not a plain JSON
  // integer within 0..4294967295 fails with "plan JSON is not a FindPlan:
  // <the reader's text>". Then, in order: limit 0, a filter that is not an
  // object, an empty filter object, neither filter nor connected, connected
  // without an anchor, connected.depth 0, a blank orderBy.field, each with
  // its own text (invalid_argument, no prefix).
  static Result<FindPlan> parse(std::string_view json);
};

}  // namespace tavrin::query_planner

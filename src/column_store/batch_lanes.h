// One page of column values in one call: every lane is checked before any
// row is applied, and a page that breaks a rule is refused whole (counted
// as refused, nothing applied).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "column_store/column_store.h"

namespace tavrin::column_store {

// One lane as the host passes it: a field, a kind text, the entity ints
// (u64 little-endian, 8 bytes each) and one value column: `values` (8-byte
// little-endian elements) for numeric and float lanes, `strings` for string
// lanes. The spans must stay valid for the call.
struct ColumnLane {
  std::string field;
  std::string kind;
  std::span<const uint8_t> entity_ints;
  std::optional<std::span<const uint8_t>> values;
  std::optional<std::span<const std::string_view>> strings;
};

struct LaneOutcome {
  std::string field;
  ColumnValueKind kind;
  uint32_t accepted;  // the lane's rows
};

struct BatchOutcome {
  uint32_t lanes = 0;
  uint32_t accepted = 0;  // rows of every lane, modulo 2^32
  std::vector<LaneOutcome> per_lane;
  uint64_t generation = 0;  // after the page
};

// Checks every lane (the first lane that breaks a rule refuses the page with
// a message naming its index, field and reason; the refused counter +1),
// then appends every row in lane order and, within a lane, column order,
// through the single-row rules (revivals included). An applied page adds 1
// to the pages counter and its rows to the rows counter.
Result<BatchOutcome> add_values_batch(ColumnStore& store,
                                      std::span<const ColumnLane> lanes);

// The lane kind texts: "numeric", "float", "string".
const char* kind_text(ColumnValueKind kind);

}  // namespace tavrin::column_store

/*
 * Applies a page of column lanes in two passes. The first runs lane_fault over each lane and
 * returns at the first reason it gives, with only the refused counter touched. The second appends
 * the lanes in order and leans on those checks: it dereferences the kind and the value column
 * without testing them again. The outcome and the served counter are filled in as the rows go in.
 */
#include "column_store/batch_lanes.h"

#include "common/text.h"

namespace tavrin::column_store {
namespace {

// Entity ints and fixed values share this width, so one row count serves both spans.
constexpr size_t kElementBytes = 8;

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string not_whole_elements(const char* column, size_t bytes) {
  return std::string(column) + " is " + std::to_string(bytes) +
         " bytes, which is not a whole number of 8-byte little-endian u64 "
         "elements";
}

std::string length_disagreement(size_t ids, size_t values) {
  return "lane has " + std::to_string(ids) + " entity int(s) but " +
         std::to_string(values) +
         " value(s) — a lane's columns are positionally aligned, so a length "
         "disagreement means at least one value or id has no partner";
}

// Exact and case-sensitive: "Float" or an empty text gives nullopt. These texts must stay in step
// with kind_text.
std::optional<ColumnValueKind> parse_kind(std::string_view text) {
  if (text == "numeric") return ColumnValueKind::kNumeric;
  if (text == "float") return ColumnValueKind::kFloat;
  if (text == "string") return ColumnValueKind::kString;
  return std::nullopt;
}

// The reason a lane breaks a rule, or "" when it passes.
std::string lane_fault(const ColumnLane& lane) {
  if (lane.field.empty())
    return "lane has an empty field name — the column store keys its tails "
           "by field, and an empty key would collide every unnamed lane into "
           "one column";
  // Settled before the column checks, because the kind decides which value column must be present
  // and which must be absent.
  const std::optional<ColumnValueKind> kind = parse_kind(lane.kind);
  if (!kind)
    return "unknown lane kind " + debug_quote(lane.kind) +
           " — expected \"numeric\", \"float\" or \"string\"";
  // Tested before dividing: 20 bytes would otherwise count as 2 ids and silently lose 4 bytes.
  if (lane.entity_ints.size() % kElementBytes != 0)
    return not_whole_elements("entityInts", lane.entity_ints.size());
  const size_t n = lane.entity_ints.size() / kElementBytes;
  if (*kind == ColumnValueKind::kString) {
    // Presence counts, not size: a values column that is present but empty still refuses a string
    // lane.
    if (lane.values)
      return "string lane carries a numeric values column — a lane carries "
             "exactly one value column, and the extra one names values that "
             "would be dropped";
    if (!lane.strings)
      return "string lane has no strings column — its entity ints would land "
             "with no value";
    if (lane.strings->size() != n)
      return length_disagreement(n, lane.strings->size());
    return "";
  }
  if (lane.strings)
    return "lane kind " + quoted(lane.kind) +
           " carries a strings column — a lane carries exactly one value "
           "column, and the extra one names values that would be dropped";
  if (!lane.values)
    return "lane kind " + quoted(lane.kind) + " has no values column — " +
           std::to_string(n) + " entity int(s) would land with no value";
  // Without this, 17 bytes would divide to 2 and match a lane of two ids.
  if (lane.values->size() % kElementBytes != 0)
    return not_whole_elements("values", lane.values->size());
  if (lane.values->size() / kElementBytes != n)
    return length_disagreement(n, lane.values->size() / kElementBytes);
  // A lane of zero rows passes too, as long as its value column is present and empty.
  return "";
}

}  // namespace

const char* kind_text(ColumnValueKind kind) {
  switch (kind) {
    case ColumnValueKind::kNumeric:
      return "numeric";
    case ColumnValueKind::kFloat:
      return "float";
    case ColumnValueKind::kString:
      return "string";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "numeric";
}

Result<BatchOutcome> add_values_batch(ColumnStore& store,
                                      std::span<const ColumnLane> lanes) {
  // This loop must finish before any append: a fault in the last lane has to stop the first one as
  // well.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const std::string reason = lane_fault(lanes[i]);
    if (reason.empty()) continue;
    store.batch_counters().refuse();
    // The index is zero-based, so a fault in the second lane reads "index 1". An empty field name
    // is shown as <page>.
    return Status::invalid_argument(
        "columnAddValuesBatch: REFUSED the whole page at index " +
        std::to_string(i) + " (" +
        (lanes[i].field.empty() ? std::string("<page>") : lanes[i].field) +
        ") — " + reason +
        ". Nothing was applied: a half-applied page is indistinguishable "
        "afterwards from one that never started, so this door refuses the "
        "page whole (batch-apply law L3).");
  }

  BatchOutcome out;
  out.lanes = static_cast<uint32_t>(lanes.size());
  out.per_lane.reserve(lanes.size());
  for (const ColumnLane& lane : lanes) {
    // The first pass has already parsed this text, so the optional holds a kind.
    const ColumnValueKind kind = *parse_kind(lane.kind);
    const size_t n = lane.entity_ints.size() / kElementBytes;
    // The string call takes its row count from the strings column, which the check made equal to
    // n; the fixed call is given n directly.
    if (kind == ColumnValueKind::kString)
      store.append_string_lane(lane.field, lane.entity_ints.data(),
                               *lane.strings);
    else
      store.append_fixed_lane(lane.field, kind, lane.values->data(),
                              lane.entity_ints.data(), n);
    out.accepted += static_cast<uint32_t>(n);
    out.per_lane.push_back({lane.field, kind, static_cast<uint32_t>(n)});
  }
  store.batch_counters().served(out.accepted);
  // Read after the last append, so it covers the whole page.
  out.generation = store.generation();
  return out;
}

}  // namespace tavrin::column_store

// The resumable reverse-record backfill: rebuilds the reverse entries of
// every forward posting, a bounded number of values per call.
#include <algorithm>
#include <deque>

#include "codecs/json_writer.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

namespace {

// The budget counts forward values, not pairs: a value costs one unit however many entities its
// posting list holds.
constexpr uint32_t kDefaultBackfillBudget = 2000;
// Pending pairs written as one batch.
constexpr size_t kBackfillBatchPairs = 50000;

// Outcome of one call. When `complete` is false, next_field and next_value are the cursor for the
// next call; next_value is the last value already done, and null means that none of next_field has
// been done.
struct BackfillResult {
  bool complete = false;
  uint64_t fields_completed = 0;
  std::optional<std::string> next_field;
  std::optional<std::string> next_value;
  uint64_t pairs_written = 0;
  uint64_t values_scanned = 0;

  std::string to_json() const {
    std::string out = "{\"complete\":";
    out.append(complete ? "true" : "false");
    out.append(",\"fieldsCompleted\":");
    codecs::append_json_integer(&out, fields_completed);
    out.append(",\"nextField\":");
    if (next_field)
      codecs::append_json_string(&out, *next_field);
    else
      out.append("null");
    out.append(",\"nextValue\":");
    if (next_value)
      codecs::append_json_string(&out, *next_value);
    else
      out.append("null");
    out.append(",\"pairsWritten\":");
    codecs::append_json_integer(&out, pairs_written);
    out.append(",\"valuesScanned\":");
    codecs::append_json_integer(&out, values_scanned);
    out.push_back('}');
    return out;
  }
};

// Reverse entries waiting for their batch, with the texts they view.
struct PendingPairs {
  // A deque keeps its elements in place when it grows at the end, so the views in `records` stay
  // valid; a vector could move the strings and leave them dangling.
  std::deque<std::string> arena;
  std::vector<lsm::PostingRecord> records;

  Status write(lsm::LsmEngine& engine) {
    if (records.empty()) return Status::ok();
    Status st = engine.insert_batch(records);
    if (!st.is_ok())
      return st.with_prefix("reverse backfill insert_batch: ");
    // Both are emptied together, since the records view the arena. After a failed insert neither
    // is touched.
    records.clear();
    arena.clear();
    return Status::ok();
  }
};

}  // namespace

Result<std::string> MetadataIndex::backfill_reverse_records_chunk(
    std::optional<std::string_view> next_field,
    std::optional<std::string_view> next_value,
    std::optional<uint32_t> budget_arg) {
  // A budget of 0 is raised to 1; otherwise a call would stop before its first value and the walk
  // would never advance.
  const uint64_t budget =
      std::max<uint32_t>(budget_arg.value_or(kDefaultBackfillBudget), 1);
  const std::vector<std::string> names = serving_.fields.field_names();
  size_t start = 0;
  bool named = false;
  if (next_field) {
    auto it = std::find(names.begin(), names.end(), *next_field);
    if (it != names.end()) {
      start = static_cast<size_t>(it - names.begin());
      named = true;
    }
  }

  lsm::LsmEngine& engine = *serving_.lsm;
  BackfillResult result;
  PendingPairs pending;
  for (size_t i = start; i < names.size(); ++i) {
    const std::string& field = names[i];
    // Names that start with 0x1F are pseudo-fields such as the reverse records themselves. They
    // count as completed but use no budget.
    if (!field.empty() && field[0] == '\x1F') {
      ++result.fields_completed;
      continue;
    }
    auto scanned = engine.snapshot()->scan_field(field);
    if (!scanned)
      return Status::io_error("reverse backfill scan_field('" + field +
                              "'): " + scanned.error().message());
    // The resume point applies to the field the walk starts at.
    const std::optional<std::string_view> after =
        i == start ? next_value : std::nullopt;
    std::optional<std::string_view> last;
    for (const auto& [value, list] : *scanned) {
      // Resuming by comparison needs the scan to deliver values in ascending byte order, and works
      // even if the value named by the cursor has since disappeared.
      if (after && value <= *after) continue;
      // Tested only when another value is waiting. With a budget of 2 and values a, b, c, the call
      // does a and b, stops at c and returns b as next_value; if b were the last value of the last
      // field, the call would finish as complete.
      if (result.values_scanned == budget) {
        // The pairs must be stored before the cursor is handed out, or the next call would resume
        // past pairs that were never written.
        TAVRIN_RETURN_IF_ERROR(pending.write(engine));
        result.next_field = field;
        if (last)
          result.next_value = std::string(*last);
        else if (i == start && named && next_value)
          result.next_value = std::string(*next_value);
        return result.to_json();
      }
      pending.arena.push_back(encode_reverse_value(field, value));
      std::string_view reverse_value = pending.arena.back();
      for (uint64_t n : list) {
        pending.arena.push_back(reverse_field_name(n));
        pending.records.push_back({pending.arena.back(), reverse_value, n});
        ++result.pairs_written;
        // The limit is checked per pair, so one value with a very long posting list is split over
        // several batches instead of growing the arena without bound.
        if (pending.records.size() == kBackfillBatchPairs) {
          TAVRIN_RETURN_IF_ERROR(pending.write(engine));
          // The write emptied the arena: keep a new copy of the value.
          pending.arena.push_back(encode_reverse_value(field, value));
          reverse_value = pending.arena.back();
        }
      }
      ++result.values_scanned;
      last = value;
    }
    ++result.fields_completed;
  }
  TAVRIN_RETURN_IF_ERROR(pending.write(engine));
  // Set only once the last batch is stored; a failed scan or write returns earlier and leaves the
  // backfill owed if it was.
  reverse_counters_.backfill_complete = true;
  result.complete = true;
  return result.to_json();
}

// Owed once a heal or a fallback delete has been counted, until a walk reaches its end. Swapping
// in a shadow generation clears the completion flag, so the same counters can make it owed again.
bool MetadataIndex::reverse_backfill_owed() const {
  return (reverse_counters_.heals > 0 ||
          reverse_counters_.fallback_deletes > 0) &&
         !reverse_counters_.backfill_complete;
}

}  // namespace tavrin::metadata_index

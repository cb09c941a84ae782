// The batch door of NativeBinaryIdMapper: one page of UUID texts resolved,
// and minted when asked, in one call.
#include "common/coding.h"
#include "common/text.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper_class.h"

namespace tavrin::id_mapping {
namespace {

constexpr std::string_view kDoor = "mapperGetIntBatch";

// Formats the refusal for the first text that fails to parse. An empty text would leave the
// parentheses blank, so it is shown as <page>.
std::string page_refusal(size_t index, const std::string& text) {
  return std::string(kDoor) + ": REFUSED the whole page at index " +
         std::to_string(index) + " (" +
         (text.empty() ? "<page>" : message_value(text)) +
         ") \u2014 not a UUID \u2014 expected 32 hex characters once hyphens "
         "are stripped (the same form the per-row door accepts). Nothing was "
         "applied: a half-applied page is indistinguishable afterwards from "
         "one that never started, so this door refuses the page whole "
         "(batch-apply law L3).";
}

// Builds the I/O error for a store failure at one row. The caller supplies `tail` because what has
// already happened to the earlier rows differs between minting and plain lookup.
Status row_failure(std::string_view step, size_t index, const std::string& text,
                   const BinaryIdMapperError& error, std::string_view tail) {
  std::string m(kDoor);
  m += ": ";
  m += step;
  m += " failed at index " + std::to_string(index) + " (" +
       message_value(text) + ") \u2014 " + error.message() + ". ";
  m += tail;
  return Status::io_error(std::move(m));
}

}  // namespace

Result<MapperGetIntBatchResult> BinaryIdMapperClass::mapper_get_int_batch(
    std::span<const std::string> uuids, bool mint) {
  const size_t n = uuids.size();
  std::vector<UuidBytes> parsed(n);
  // Every text is parsed before the mapper is called, so a bad text in the last row still leaves
  // both stores untouched.
  for (size_t i = 0; i < n; ++i) {
    auto uuid = durable::parse_uuid_hex(uuids[i]);
    if (!uuid) {
      counters_.refuse();
      return Status::invalid_argument(page_refusal(i, uuids[i]));
    }
    parsed[i] = *uuid;
  }

  MapperGetIntBatchResult result;
  // Eight bytes per row, so row 2 occupies bytes 16 to 23. Because 0 is a valid int, a zero here
  // means "absent" only when the row's `found` byte is also 0.
  result.ints.assign(8 * n, 0);
  result.found.assign(n, 0);
  if (mint) {
    // The page's new pairs are written together: one sync of each log.
    BinaryIdMapper::AssignedPage page = mapper_->get_or_assign_page(parsed);
    // On failure `ints` and `known` cover only the rows before `done`, so this return must precede
    // the loop below, which reads all n rows.
    if (page.error) {
      const size_t i = page.done;
      if (page.lookup_failed)
        return row_failure("get_int", i, uuids[i], *page.error,
                           "Indices before this one are already applied; "
                           "the mapper is unreadable, not empty.");
      return row_failure("get_or_assign", i, uuids[i], *page.error,
                         "Indices before this one are already minted.");
    }
    for (size_t i = 0; i < n; ++i) {
      store_u64(result.ints.data() + 8 * i, page.ints[i]);
      result.found[i] = 1;
      ++(page.known[i] ? result.resolved : result.minted);
    }
    counters_.served(n);
    return result;
  }
  // Each row is a separate lookup without a shard lock, so a concurrent mint may show up in later
  // rows but not in earlier ones.
  for (size_t i = 0; i < n; ++i) {
    auto known = mapper_->get_int(parsed[i]);
    if (!known)
      return row_failure("get_int", i, uuids[i], known.error(),
                         "A store that cannot be read is an error, never an "
                         "absent mapping.");
    // An absent UUID is a normal answer: its zeroed int and `found` byte stay as initialised.
    if (!known->has_value()) {
      ++result.absent;
      continue;
    }
    store_u64(result.ints.data() + 8 * i, **known);
    result.found[i] = 1;
    ++result.resolved;
  }
  counters_.served(n);
  return result;
}

}  // namespace tavrin::id_mapping

// The column ordering of a find plan: the first k candidates by one field
// of the column store, candidates with a value first, the rest by UUID.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "column_store/column_store.h"
#include "common/status.h"
#include "codecs/posting_list.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::query_planner {

// At most k entity ints of `candidates`:
//   1. the candidates with a live row of `field`: the first min(present, k)
//      rows in the kernels' order (value, then entity int; the whole order
//      reversed when `descending`), then arranged by value in the asked
//      direction with non-finite floats after every finite value (in both
//      directions), equal values and non-finite ones by ascending UUID;
//   2. while fewer than k: the candidates without a live row, by ascending
//      UUID in both directions.
// A candidate without a UUID in the index's mapper (and a valued one whose
// UUID maps back to no int) is left out. `field` is compared bytewise, as
// given. Only reads; the mapper's lookups take its own lock.
// Refused when the store holds no row of `field` (tombstones not
// consulted): "orderBy '<field>' is not column-store-served on this korvel
// — ..." (invalid_argument). REQUIRES: k >= 1.
Result<std::vector<uint64_t>> order_by_column(
    const metadata_index::MetadataIndex& index,
    const column_store::ColumnStore& store, const codecs::PostingList& candidates,
    std::string_view field, bool descending, uint64_t k);

}  // namespace tavrin::query_planner

// The distinct values of a field, ascending, as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "column_store/column_store.h"

namespace tavrin::column_store {

// Every row of the field counts (no liveness rule: values of deleted
// entities and superseded values too), in its segments and its tail of the
// read kind. Texts ascend bytewise (identical bytes are one value); floats
// by totalOrder, one per bit pattern, rendered as JavaScript's String(x)
// renders them (so -0 and +0 both give "0", one after the other); numbers
// in signed order as decimal text. Segments whose values ascend are read by
// runs of equal values, others row by row; the result is the same.
std::vector<std::string> distinct_values(const ColumnStore& store,
                                         std::string_view field);

}  // namespace tavrin::column_store

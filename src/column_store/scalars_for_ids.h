// The current value of several fields for several entities, as JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "column_store/column_store.h"

namespace tavrin::column_store {

// A compact JSON array with one element per position of `ids`: null when no
// field serves a value for that id, else an object of field -> value, keys
// ascending bytewise. A field serves a value for an entity only when
// exactly one live row of the field's read kind holds one (a text, a
// number, or a finite float; a text that cannot be read is ""). No ids
// give "[]".
std::string scalars_for_ids(const ColumnStore& store,
                            std::span<const std::string> fields,
                            std::span<const uint64_t> ids);

}  // namespace tavrin::column_store

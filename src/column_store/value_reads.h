// Value filters (equality) and inclusive range reads of one field: the
// live entities holding a value equal to a target, or between two bounds,
// in the field's segments (one binary search each, then the matching run)
// and in its tail of the read's kind (scanned in full). Each returns the
// set as a U64 posting list; its serialised form is the id-set Buffer
// (docs/formats/roaring_portable.md, 64-bit form; no empty bucket, no run
// containers).
//
// Floats compare as IEEE 754 numbers: -0 equals +0 and NaN matches nothing;
// a NaN target or bound gives the empty set. Texts compare bytewise. A
// segment of another kind is read with the method's accessor (texts: the
// empty text), within its bounds.
#pragma once

#include <cstdint>
#include <string_view>

#include "column_store/column_store.h"
#include "codecs/posting_list.h"

namespace tavrin::column_store {

codecs::PostingList filter_numeric(const ColumnStore& store,
                                std::string_view field, int64_t value);
codecs::PostingList filter_float(const ColumnStore& store, std::string_view field,
                              double value);
codecs::PostingList filter_string(const ColumnStore& store,
                               std::string_view field, std::string_view value);

// min <= value <= max, both inclusive; reversed bounds give the empty set.
codecs::PostingList range_numeric(const ColumnStore& store,
                               std::string_view field, int64_t min,
                               int64_t max);
codecs::PostingList range_float(const ColumnStore& store, std::string_view field,
                             double min, double max);
codecs::PostingList range_string(const ColumnStore& store,
                              std::string_view field, std::string_view min,
                              std::string_view max);

}  // namespace tavrin::column_store

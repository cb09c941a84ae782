// The typed value keys of extracted pairs: the one place that turns an
// extraction into the value bytes every writer of postings uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata_index/extract.h"

namespace tavrin::metadata_index {

// The value key of every pair of `ex`, in pair order: a word hash as a
// number key of "__words__" (never bucketed), any other value normalised
// for its field with the bucket width `width`.
std::vector<std::string> extraction_value_keys(const Extraction& ex,
                                               uint64_t width);

}  // namespace tavrin::metadata_index

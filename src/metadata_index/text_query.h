// Free-text queries over the word postings ("__words__"): entities ranked by
// how many distinct query words they hold (count descending, then int
// ascending), as the compact JSON array [{"id":..,"matchCount":N},...].
// One snapshot per call; nothing changes. A failed word read contributes
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

// The typed number key under which the word's postings are stored.
std::string word_value_key(std::string_view word);

// Over the whole index; "id" is the mapper's UUID text, unmapped ints are
// left out. "[]" when the query has no word.
std::string text_query(const MetadataIndex& index, std::string_view query);

// Over the candidates only; "id" is the caller's string, the first string
// of each entity wins, unmapped strings are skipped. Error:
// "getIdsForTextQueryWithin (mapper read for '<id>'): <mapper message>".
Result<std::string> text_query_within(const MetadataIndex& index,
                                      std::string_view query,
                                      const std::vector<std::string>& ids);

}  // namespace tavrin::metadata_index

// The engine's order of texts: by UTF-8 bytes (unsigned), a text that is a
// prefix of another first. That is the order of Unicode code points, which
// differs from JavaScript's default string order (UTF-16 code units) for
// characters above U+FFFF: U+1F600 sorts after U+FFFD here, before it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::metadata_index {

// -1, 0 or 1 as `a` sorts before, equal to or after `b`.
int compare_code_points(std::string_view a, std::string_view b);

// Sorts `texts` ascending in that order (equal texts all kept).
void sort_code_points(std::vector<std::string>& texts);

}  // namespace tavrin::metadata_index

#include "metadata_index/string_order.h"

#include <algorithm>

namespace tavrin::metadata_index {

// std::char_traits<char> compares as unsigned bytes, which is the order
// wanted here.
int compare_code_points(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void sort_code_points(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
}

}  // namespace tavrin::metadata_index

/*
 * Builds a side file's path by splitting the index path into directory, final name and extension,
 * and returns the path as given when the final name is not a usable one.
 */
#include "vector/side_path.h"

namespace tavrin::vector {

std::string side_file_path(std::string_view index_path,
                           std::string_view extension) {
  // Trailing separators do not end the final component ("a/b/" names b).
  size_t end = index_path.size();
  while (end > 0 && index_path[end - 1] == '/') --end;
  // The search starts before the trimmed separators: "a/b/" has end 3, finds the slash at 1 and
  // gives "a/b.ext", without the trailing slash.
  const size_t slash = index_path.rfind('/', end == 0 ? 0 : end - 1);
  const size_t start =
      (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
  const std::string_view name = index_path.substr(start, end - start);
  if (name.empty() || name == "." || name == "..")
    return std::string(index_path);
  const size_t dot = name.rfind('.');
  std::string out(index_path.substr(0, start));
  if (dot == std::string_view::npos || dot == 0) {
    out += name;
    out += '.';
  } else {
    out += name.substr(0, dot + 1);
  }
  out += extension;
  return out;
}

}  // namespace tavrin::vector

// Paths of the side files that sit beside an index file.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::vector {

// `index_path` with the extension of its final component replaced by
// `extension` (the text after the component's last dot, unless that dot is
// its first character), or "." and `extension` appended when it has none:
// "dir/index.bin" -> "dir/index.familygen", "dir/index" ->
// "dir/index.familygen", "dir/.hidden" -> "dir/.hidden.familygen". A path
// whose final component is not a plain name ("", "/", "..", "a/.") is
// returned unchanged.
std::string side_file_path(std::string_view index_path,
                           std::string_view extension);

}  // namespace tavrin::vector

// Page cursors of the canonical walk: "cn1" (nouns) or "cv1" (verbs), the
// shard number in decimal, and the entity id, joined by colons. The id is
// everything after the second colon, so it may hold colons itself. A cursor
// names the position just after one entity. Cursors come back from
// JavaScript: parse_page_cursor takes any text. Grammar in
// docs/formats/canonical_tree.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canonical/canonical_error.h"
#include "canonical/canonical_tree.h"

namespace tavrin::canonical {

struct PageCursor {
  uint32_t shard = 0;  // 0 to 255
  std::string id;      // not empty
};

// "cn1" or "cv1".
std::string_view cursor_prefix(EntityKind kind);

// The cursor that resumes after entity `id` of `shard`.
std::string format_page_cursor(EntityKind kind, uint32_t shard,
                               std::string_view id);

// Parses a cursor of a `kind` walk. INVALID_CURSOR when the prefix is not
// the kind's or there are fewer than three parts, when the shard is not an
// unsigned 16-bit decimal (an optional "+", digits, at most 65535) or is
// 256 or more, or when the id is empty.
ReaderResult<PageCursor> parse_page_cursor(EntityKind kind,
                                           std::string_view text);

}  // namespace tavrin::canonical

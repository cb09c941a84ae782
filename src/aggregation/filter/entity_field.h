// How a field path is looked up on an entity: the one rule behind source
// filters, group keys and metric values. Works on any view (view/json_view.h).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "aggregation/view/json_view.h"

namespace tavrin::aggregation {

// The value at a dotted path: a path without a dot gives nullopt; otherwise
// each piece between dots (empty pieces included) names a member of the
// current object. Arrays are never indexed.
template <class V>
std::optional<V> walk_dotted_path(const V& value, std::string_view path) {
  if (path.find('.') == std::string_view::npos) return std::nullopt;
  std::optional<V> current = value;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? path.npos
                                                         : dot - start);
    current = current->member(piece);
    if (!current) return std::nullopt;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

namespace detail {

inline constexpr std::array<std::string_view, 9> kSystemMembers = {
    "id",        "weight",    "subtype",    "service",   "createdAt",
    "updatedAt", "createdBy", "confidence", "visibility"};

// Top-level names that a path never reads on an entity without a metadata
// object ("type" is reserved only when the entity has no "noun").
inline constexpr std::array<std::string_view, 15> kReservedNames = {
    "id",        "noun",      "data",       "_rev",       "level",
    "weight",    "vector",    "subtype",    "service",    "createdAt",
    "updatedAt", "createdBy", "confidence", "visibility", "connections"};

template <size_t N>
bool one_of(std::string_view name,
            const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

}  // namespace detail

// The value an entity holds under a field path (JSON null is a value), or
// nullopt:
//   "system.<name>": the top-level member of that name for the system
//   fields; "system.type" reads "type", else "noun"; any other name nothing.
//   Otherwise a "metadata." prefix is dropped; an entity with a metadata
//   object answers from it alone (the member named exactly the path, else
//   the dotted walk); any other entity answers from its top level, where
//   the reserved names give nothing.
template <class V>
std::optional<V> resolve_entity_field(const V& entity, std::string_view path) {
  constexpr std::string_view kSystem = "system.";
  constexpr std::string_view kMetadata = "metadata.";
  if (path.starts_with(kSystem)) {
    const std::string_view rest = path.substr(kSystem.size());
    if (entity.kind() != ValueKind::kObject) return std::nullopt;
    if (rest == "type") {
      if (auto t = entity.member("type")) return t;
      return entity.member("noun");
    }
    if (detail::one_of(rest, detail::kSystemMembers))
      return entity.member(rest);
    return std::nullopt;
  }
  if (path.starts_with(kMetadata)) path.remove_prefix(kMetadata.size());
  if (entity.kind() != ValueKind::kObject) return std::nullopt;
  if (auto metadata = entity.member("metadata");
      metadata && metadata->kind() == ValueKind::kObject) {
    if (auto v = metadata->member(path)) return v;
    return walk_dotted_path(*metadata, path);
  }
  if (detail::one_of(path, detail::kReservedNames)) return std::nullopt;
  if (path == "type" && !entity.member("noun")) return std::nullopt;
  if (auto v = entity.member(path)) return v;
  return walk_dotted_path(entity, path);
}

}  // namespace tavrin::aggregation

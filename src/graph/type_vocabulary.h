// The noun and verb type vocabularies: 42 noun type names and 127 verb type
// names in a fixed order. A verb's type is stored as its index in the verb
// list (the endpoints store's verb type byte, the membership's type
// buckets), so the order of both lists never changes and names are only
// ever appended. Index 3 is the fallback of both lists ("thing",
// "relatedTo").
//
// Thread-safe: the tables are constants; the name maps are built once, on
// first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::graph {

inline constexpr uint32_t kNounTypeCount = 42;
inline constexpr uint32_t kVerbTypeCount = 127;
inline constexpr uint32_t kFallbackTypeIndex = 3;

enum class Vocabulary : uint8_t { kNoun, kVerb };

// The number of names in `vocabulary`.
uint32_t type_count(Vocabulary vocabulary);

// The index of `name`: exact, case-sensitive match of the whole name;
// nullopt when it is not in the list.
std::optional<uint32_t> type_index(Vocabulary vocabulary,
                                   std::string_view name);
// type_index, or kFallbackTypeIndex for a name that is not in the list.
uint32_t type_index_or_fallback(Vocabulary vocabulary, std::string_view name);

// The name at `index`; nullopt past the end of the list. The text is static.
std::optional<std::string_view> type_name(Vocabulary vocabulary,
                                          uint32_t index);
// type_name, or the fallback name ("thing", "relatedTo") past the end.
std::string_view type_name_or_fallback(Vocabulary vocabulary, uint32_t index);

}  // namespace tavrin::graph

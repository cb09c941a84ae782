// Module functions graphNoun* and graphVerb*: the type vocabularies by name
// and by index. Conversion only; the lists are type_vocabulary.
#include <optional>
#include <string_view>

#include "boundary/registry_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {
namespace {

template <Vocabulary V>
std::optional<uint32_t> index_of(std::string_view name) {
  return type_index(V, name);
}

template <Vocabulary V>
uint32_t index_or_fallback(std::string_view name) {
  return type_index_or_fallback(V, name);
}

template <Vocabulary V>
auto name_of(uint32_t index) {
  return type_name(V, index);
}

template <Vocabulary V>
auto name_or_fallback(uint32_t index) {
  return type_name_or_fallback(V, index);
}

template <Vocabulary V>
uint32_t count() {
  return type_count(V);
}

// One fallback for both vocabularies.
uint32_t fallback_index() { return kFallbackTypeIndex; }

constexpr Vocabulary kNoun = Vocabulary::kNoun;
constexpr Vocabulary kVerb = Vocabulary::kVerb;

using boundary::register_function;

const boundary::FunctionRegistration kFunctions[] = {
    register_function<index_of<kNoun>>("graphNounIndex"),
    register_function<index_of<kVerb>>("graphVerbIndex"),
    register_function<name_of<kNoun>>("graphNounFromIndex"),
    register_function<count<kNoun>>("graphNounTypeCount"),
    register_function<name_of<kVerb>>("graphVerbFromIndex"),
    register_function<count<kVerb>>("graphVerbTypeCount"),
    register_function<fallback_index>("graphNounFallbackIndex"),
    register_function<fallback_index>("graphVerbFallbackIndex"),
    register_function<index_or_fallback<kNoun>>("graphNounIndexOrFallback"),
    register_function<index_or_fallback<kVerb>>("graphVerbIndexOrFallback"),
    register_function<name_or_fallback<kNoun>>(
        "graphNounFromIndexOrFallback"),
    register_function<name_or_fallback<kVerb>>("graphVerbFromIndexOrFallback"),
};

}  // namespace
}  // namespace tavrin::graph

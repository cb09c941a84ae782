// Module functions that let JavaScript compute exactly the value texts,
// value hashes, words, word hashes and text order of the metadata index:
// parityTokenize, parityHashWord, parityHashValue, parityNormalizeValue,
// paritySortStrings and parityCompareCodePoints. Convert and delegate.
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "metadata_index/normalize.h"
#include "metadata_index/string_order.h"
#include "metadata_index/words.h"

namespace tavrin::metadata_index {
namespace {

std::vector<std::string> sorted(std::vector<std::string> texts) {
  sort_code_points(texts);
  return texts;
}

const boundary::FunctionRegistration kFunctions[] = {
    boundary::register_function<&tokenize_words>("parityTokenize"),
    boundary::register_function<&word_hash>("parityHashWord"),
    boundary::register_function<&value_hash>("parityHashValue"),
    boundary::register_function<&normalize_value_json>("parityNormalizeValue"),
    boundary::register_function<sorted>("paritySortStrings"),
    boundary::register_function<&compare_code_points>(
        "parityCompareCodePoints"),
};

}  // namespace
}  // namespace tavrin::metadata_index

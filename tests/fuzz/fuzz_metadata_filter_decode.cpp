// Feeds arbitrary bytes as a filter to the metadata index's evaluator and
// as a query to the text search, over a small index with postings for ints
// 0-15. Checks that evaluation never fails without a message, never
// returns an int that neither the postings nor the universe hold, answers
// the same twice, and that a negation never leaves its universe.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "codecs/json_writer.h"
#include "metadata_index/filter.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/text_query.h"
#include "metadata_index/value_key.h"

namespace mi = tavrin::metadata_index;
using tavrin::IdSpace;
using tavrin::codecs::PostingList;

namespace {

constexpr uint64_t kPosted = 16;
constexpr uint64_t kUniverseHigh = 24;  // the universe is 8..23

mi::MetadataIndex& fixture() {
  static mi::MetadataIndex* index = [] {
    auto* ix = new mi::MetadataIndex(mi::MetadataIndexConfig{}, IdSpace::kU32);
    const auto n = [](uint64_t v) {
      return mi::encode_value_key(mi::ValueKind::kNumber, std::to_string(v));
    };
    const auto s = [](std::string_view v) {
      return mi::encode_value_key(mi::ValueKind::kString, v);
    };
    std::map<std::string, std::map<std::string, int>> stats;
    for (uint64_t e = 0; e < kPosted; ++e) {
      const std::string keys[][2] = {
          {"n", n(e % 7)}, {"s", s(e % 2 ? "a" : "b")}, {"t", s("x")},
          {"__words__", mi::word_value_key(e % 3 ? "red" : "blue")}};
      for (const auto& k : keys) {
        if (!ix->lsm()->insert_one(k[0], k[1], e).is_ok()) std::abort();
        ++stats[k[0]][k[1]];
      }
    }
    for (const auto& [field, values] : stats) {
      std::string json = "{\"values\":{";
      for (const auto& [key, count] : values) {
        if (json.back() != '{') json += ',';
        tavrin::codecs::append_json_string(&json, key);
        json += ':' + std::to_string(count);
      }
      if (!ix->load_field_index(field, json + "}}").is_ok()) std::abort();
    }
    if (!ix->lsm()->insert_one("s", "a", 3).is_ok()) std::abort();  // legacy
    return ix;
  }();
  return *index;
}

void check(const tavrin::Result<PostingList>& r, const PostingList* universe) {
  if (!r.is_ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  for (uint64_t v : *r) {
    const bool posted = v < kPosted;
    const bool in_universe = universe != nullptr && universe->contains(v);
    if (!posted && !in_universe) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mi::MetadataIndex& index = fixture();
  PostingList universe(IdSpace::kU32);
  for (uint64_t v = 8; v < kUniverseHigh; ++v)
    if (!universe.add(v).is_ok()) std::abort();

  auto with = mi::evaluate_filter_json(index, text, &universe);
  check(with, &universe);
  auto again = mi::evaluate_filter_json(index, text, &universe);
  if (with.is_ok() != again.is_ok()) std::abort();
  if (with.is_ok() && with->to_vector() != again->to_vector()) std::abort();
  auto without = mi::evaluate_filter_json(index, text, nullptr);
  check(without, nullptr);

  const std::string hits = mi::text_query(index, text);
  if (hits.empty() || hits.front() != '[' || hits.back() != ']') std::abort();
  return 0;
}

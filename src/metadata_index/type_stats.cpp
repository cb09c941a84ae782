// Entity counts by noun type, and the posted-verb tally.
#include <algorithm>
#include <map>

#include "codecs/json_writer.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

// Ranks types by the real length of their postings; the count kept beside each key in the index is
// not used. An unknown field or a limit of 0 gives "[]", and a key whose read fails or whose list
// is empty adds no type.
std::string MetadataIndex::top_noun_types(uint32_t limit) const {
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  const MetadataFieldIndex* index = serving_.fields.find("system.type");
  if (index == nullptr || limit == 0) return "[]";
  // Keys of one text (typed and legacy, or of two kinds) count as one type.
  std::map<std::string, codecs::PostingList, std::less<>> by_text;
  for (const auto& [key, count] : index->values) {
    auto list = snap->read_posting_list("system.type", key);
    if (!list || list->is_empty()) continue;
    // This text is a slice of the key, so the map stores its own string; the transparent
    // comparator lets find() take the slice without building one.
    const std::string_view text = decode_value_key(key).text;
    auto it = by_text.find(text);
    if (it == by_text.end())
      by_text.emplace(std::string(text), std::move(*list));
    else
      (void)it->second.union_assign(*list);  // one id space per snapshot
  }
  // The views point into the keys of by_text, which must stay alive and unchanged until the JSON
  // is written.
  std::vector<std::pair<uint32_t, std::string_view>> ranked;
  for (const auto& [text, list] : by_text) {
    const uint64_t n = list.len();
    if (n == 0) continue;
    ranked.emplace_back(n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n),
                        text);
  }
  // Equal counts fall back to the text, which makes the order fixed: thing 9, place 5, person 5
  // with limit 2 gives thing, then person.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  std::string out = "[";
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"count\":");
    codecs::append_json_integer(&out, ranked[i].first);
    out.append(",\"type\":");
    codecs::append_json_string(&out, ranked[i].second);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Unites the postings of every verb value before counting, so an int under two keys counts once:
// {1,2} and {2,3} tally 3, not 4. An unknown field still marks the tally as seeded, with 0.
uint64_t MetadataIndex::seed_posted_verb_tally() {
  std::shared_ptr<const lsm::LsmSnapshot> snap = serving_.lsm->snapshot();
  uint64_t tally = 0;
  const MetadataFieldIndex* index = serving_.fields.find("verb");
  if (index != nullptr && !index->values.empty()) {
    codecs::PostingList all(id_space_);
    for (const auto& [key, count] : index->values) {
      auto list = snap->read_posting_list("verb", key);
      if (list) (void)all.union_assign(*list);
    }
    tally = all.len();
  }
  serving_.posted_verb_tally = tally;
  serving_.posted_verb_tally_seeded = true;
  return tally;
}

// The check comes first, so a refused value leaves both the tally and its seeded flag as they
// were.
Status MetadataIndex::adopt_posted_verb_tally(const BigIntWord& value) {
  if (value.negative || !value.single_word)
    return Status::invalid_argument(
        "adoptPostedVerbTally: the sealed tally must be a non-negative u64 "
        "BigInt \u2014 refusing rather than adopting a truncated or negative "
        "count");
  serving_.posted_verb_tally = value.low;
  serving_.posted_verb_tally_seeded = true;
  return Status::ok();
}

}  // namespace tavrin::metadata_index

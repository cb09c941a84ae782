// Free-text queries over the word postings (see text_query.h).
#include "metadata_index/text_query.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "codecs/json_writer.h"
#include "metadata_index/filter.h"
#include "metadata_index/normalize.h"
#include "metadata_index/value_key.h"
#include "metadata_index/words.h"

namespace tavrin::metadata_index {
namespace {

struct Ranked {
  uint64_t entity_int;
  uint32_t count;
  std::string id;
};

void rank(std::vector<Ranked>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.entity_int < b.entity_int;
  });
}

std::string to_json(const std::vector<Ranked>& rows) {
  std::string out = "[";
  for (const Ranked& r : rows) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    codecs::append_json_string(&out, r.id);
    out += ",\"matchCount\":";
    codecs::append_json_integer(&out, r.count);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

std::string word_value_key(std::string_view word) {
  return encode_value_key(ValueKind::kNumber,
                          std::to_string(word_hash(word)));
}

std::string text_query(const MetadataIndex& index, std::string_view query) {
  const std::vector<std::string> words = tokenize_words(query);
  if (words.empty()) return "[]";
  auto snapshot = take_index_snapshot(index);
  std::unordered_map<uint64_t, uint32_t> counts;
  for (const std::string& w : words) {
    GuardedRead r =
        read_value_postings_guarded(*snapshot, kWordsField, word_value_key(w));
    if (r.failure) continue;
    for (uint64_t n : r.list) ++counts[n];
  }
  std::vector<Ranked> rows;
  rows.reserve(counts.size());
  for (const auto& [n, c] : counts) rows.push_back({n, c, {}});
  rank(rows);
  std::vector<Ranked> mapped;
  mapped.reserve(rows.size());
  for (Ranked& r : rows) {
    auto uuid = index.id_mapper().get_uuid(r.entity_int);
    if (!uuid) continue;
    r.id = std::move(*uuid);
    mapped.push_back(std::move(r));
  }
  return to_json(mapped);
}

Result<std::string> text_query_within(const MetadataIndex& index,
                                      std::string_view query,
                                      const std::vector<std::string>& ids) {
  const std::vector<std::string> words = tokenize_words(query);
  if (words.empty() || ids.empty()) return std::string("[]");
  std::vector<Ranked> kept;
  std::unordered_map<uint64_t, size_t> seen;
  for (const std::string& id : ids) {
    auto n = index.id_mapper().get_int(id);
    if (!n)
      return Status::io_error("getIdsForTextQueryWithin (mapper read for '" +
                              id + "'): " + n.error().message());
    if (!*n || !seen.emplace(**n, kept.size()).second) continue;
    kept.push_back({**n, 0, id});
  }
  if (kept.empty()) return std::string("[]");
  auto snapshot = take_index_snapshot(index);
  for (const std::string& w : words) {
    GuardedRead r =
        read_value_postings_guarded(*snapshot, kWordsField, word_value_key(w));
    if (r.failure) continue;
    for (Ranked& k : kept)
      if (r.list.contains(k.entity_int)) ++k.count;
  }
  std::erase_if(kept, [](const Ranked& k) { return k.count == 0; });
  rank(kept);
  return to_json(kept);
}

}  // namespace tavrin::metadata_index

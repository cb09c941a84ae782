// Free-text queries over the word postings (see text_query.h).
#include "metadata_index/text_query.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "codecs/json_writer.h"
#include "common/fatal.h"
#include "common/large_allocator.h"
#include "durable/uuid_text.h"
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

void must(codecs::PostingListStatus st) {
  if (!st.is_ok())
    fatal("PostingList variant invariant: text query: " +
          st.error().debug_string());
}

// Many words: counts in a table keyed by int, then sorted.
std::string text_query_counted(const id_mapping::BinaryIdMapper& mapper,
                               const std::vector<PostingList>& lists) {
  std::unordered_map<uint64_t, uint32_t> counts;
  for (const PostingList& list : lists)
    for (uint64_t n : list) ++counts[n];
  std::vector<Ranked> rows;
  rows.reserve(counts.size());
  for (const auto& [n, c] : counts) rows.push_back({n, c, {}});
  rank(rows);
  std::vector<Ranked> mapped;
  mapped.reserve(rows.size());
  for (Ranked& r : rows) {
    auto uuid = mapper.get_uuid(r.entity_int);
    if (!uuid) continue;
    r.id = durable::format_uuid(*uuid);
    mapped.push_back(std::move(r));
  }
  return to_json(mapped);
}

}  // namespace

std::string word_value_key(std::string_view word) {
  return encode_value_key(ValueKind::kNumber,
                          std::to_string(word_hash(word)));
}

namespace {

// Above this many words the count table is a hash map; up to it, one set
// per count (words^2 / 2 set operations, no per-int table or sort).
constexpr size_t kMaxLeveledWords = 16;

// Appends {"id":"<uuid>","matchCount":N} for every int of `ints` that maps
// to a UUID, in ascending int order.
void append_mapped(const std::shared_ptr<id_mapping::BinaryIdMapper>& mapper,
                   const PostingList& ints, uint32_t count, std::string& out) {
  char text[36];
  for_each_uuid(*mapper, ints, [&](uint64_t, const auto& uuid) {
    if (!uuid) return true;
    durable::format_uuid_to(*uuid, text);
    if (out.size() > 1) out += ',';
    out += "{\"id\":\"";
    out.append(text, sizeof text);
    out += "\",\"matchCount\":";
    codecs::append_json_integer(&out, count);
    out += '}';
    return true;
  });
}

}  // namespace

std::string text_query(const MetadataIndex& index, std::string_view query) {
  const std::vector<std::string> words = tokenize_words(query);
  if (words.empty()) return "[]";
  auto snapshot = take_index_snapshot(index);
  std::vector<PostingList> lists;
  lists.reserve(words.size());
  for (const std::string& w : words) {
    GuardedRead r =
        read_value_postings_guarded(*snapshot, kWordsField, word_value_key(w));
    if (r.failure || r.list.is_empty()) continue;
    lists.push_back(std::move(r.list));
  }
  if (lists.empty()) return "[]";
  const auto mapper = index.id_mapper().mapper();
  if (!mapper) return "[]";  // no int maps to a UUID
  if (lists.size() > kMaxLeveledWords)
    return text_query_counted(*mapper, lists);
  // at_least[c] = the ints held by at least c + 1 of the lists read so far.
  std::vector<PostingList> at_least;
  at_least.reserve(lists.size());
  for (PostingList& list : lists) {
    for (size_t c = at_least.size(); c > 0; --c) {
      PostingList more = at_least[c - 1].copy();
      must(more.intersect_assign(list));
      if (c == at_least.size()) {
        if (more.is_empty()) continue;
        at_least.push_back(std::move(more));
      } else {
        must(at_least[c].union_assign(more));
      }
    }
    if (at_least.empty())
      at_least.push_back(std::move(list));
    else
      must(at_least[0].union_assign(list));
  }
  // Count descending, then int ascending: exactly c + 1 matches is
  // at_least[c] minus at_least[c + 1].
  for (size_t c = 0; c + 1 < at_least.size(); ++c)
    must(at_least[c].difference_assign(at_least[c + 1]));
  // Room for every record: {"id":"<36>","matchCount":N}, and a comma.
  uint64_t rows = 0;
  for (const PostingList& level : at_least) rows += level.len();
  std::string out = "[";
  out.reserve(2 + rows * 62);
  // The text is lent to the host, which keeps it until a full collection,
  // so a large one is fresh memory on every call: its pages are faulted in
  // by one call rather than by one fault each as the records are written.
  prefault_for_write(out.data(), out.capacity());
  for (size_t c = at_least.size(); c > 0; --c)
    append_mapped(mapper, at_least[c - 1], static_cast<uint32_t>(c), out);
  out += ']';
  return out;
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

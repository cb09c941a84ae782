// Applying a page of canonical records to the open shadow generation: the
// bulk path of a rebuild, one insert batch per page.
#include <algorithm>
#include <deque>
#include <span>

#include "codecs/json_writer.h"
#include "common/background_task.h"
#include "common/flat_text_map.h"
#include "common/saturating.h"
#include "common/thread_pool.h"
#include "metadata_index/lsm/memtable.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/pair_keys.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {

namespace {

struct PageSummary {
  std::vector<uint64_t> int_ids;
  std::vector<std::string_view> minted_ids;
  uint64_t pairs = 0;
  uint64_t posted = 0;
  uint64_t skipped_no_fields = 0;
  uint64_t verbs = 0;

  std::string to_json() const {
    std::string out = "{\"intIds\":[";
    for (size_t i = 0; i < int_ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::append_json_integer(&out, int_ids[i]);
    }
    out.append("],\"minted\":");
    codecs::append_json_integer(&out, minted_ids.size());
    out.append(",\"mintedIds\":[");
    for (size_t i = 0; i < minted_ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::append_json_string(&out, minted_ids[i]);
    }
    out.append("],\"pairs\":");
    codecs::append_json_integer(&out, pairs);
    out.append(",\"posted\":");
    codecs::append_json_integer(&out, posted);
    out.append(",\"rows\":");
    codecs::append_json_integer(&out, int_ids.size());
    out.append(",\"skippedNoFields\":");
    codecs::append_json_integer(&out, skipped_no_fields);
    out.append(",\"verbs\":");
    codecs::append_json_integer(&out, verbs);
    out.push_back('}');
    return out;
  }
};

// One row of a page, as extraction and value-key encoding leave it.
struct PreparedRow {
  Status lookup_error;              // the id mapper's lookup failure
  std::optional<uint64_t> mapped;   // the id's int when it had one
  Status error;                             // the extraction's refusal
  std::vector<std::string> fields;          // pair i's field, walk order
  std::vector<std::string> keys;            // pair i's typed value key
  // The reverse values of the distinct pairs, sorted, back to back in one
  // text: value i ends at reverse_ends[i].
  std::string reverse_text;
  std::vector<uint32_t> reverse_ends;
  std::vector<uint32_t> multi_value_fields;  // a pair of each such field
  bool verb = false;  // the row has a field named "verb"
  std::string reverse_field;  // set once the row has its int
  // The engine's refusal (check_posting) of the row's first record it
  // would refuse, its int aside: the batch is handed over checked.
  Status refused;
};

// Fills `out` from one record: its pairs, their value keys, the reverse
// entries of its distinct pairs, the fields whose values hold at least two
// texts once the typed-key prefix is stripped ("5" and 5 are one), and
// whether it has a verb. Touches nothing shared.
void prepare_row(const ExtractionSettings& settings, uint64_t width,
                 std::string_view record, PreparedRow* out) {
  auto ex = extract_index_fields(settings, record);
  if (!ex) {
    out->error = ex.error();
    return;
  }
  if (ex->pairs.empty()) return;
  out->keys = extraction_value_keys(*ex, width);
  out->fields.reserve(ex->pairs.size());
  for (ExtractedPair& pair : ex->pairs)
    out->fields.push_back(std::move(pair.field));

  std::vector<uint32_t> distinct(out->fields.size());
  for (uint32_t i = 0; i < distinct.size(); ++i) distinct[i] = i;
  auto key_of = [&](uint32_t i) {
    return std::pair<std::string_view, std::string_view>(out->fields[i],
                                                         out->keys[i]);
  };
  std::sort(distinct.begin(), distinct.end(),
            [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  distinct.erase(std::unique(distinct.begin(), distinct.end(),
                             [&](uint32_t a, uint32_t b) {
                               return key_of(a) == key_of(b);
                             }),
                 distinct.end());
  out->reverse_ends.reserve(distinct.size());
  for (size_t i = 0; i < distinct.size();) {
    size_t j = i + 1;
    const std::string_view field = out->fields[distinct[i]];
    while (j < distinct.size() && out->fields[distinct[j]] == field) ++j;
    if (field == "verb") out->verb = true;
    if (j - i > 1) {
      // At least two texts: some text differs from the first.
      const std::string_view first = decode_value_key(out->keys[distinct[i]]).text;
      for (size_t k = i + 1; k < j; ++k) {
        if (decode_value_key(out->keys[distinct[k]]).text != first) {
          out->multi_value_fields.push_back(distinct[i]);
          break;
        }
      }
    }
    i = j;
  }
  size_t bytes = 0;
  for (uint32_t i : distinct)
    bytes += out->fields[i].size() + 1 + out->keys[i].size();
  out->reverse_text.reserve(bytes);
  for (uint32_t i : distinct) {
    append_reverse_value(&out->reverse_text, out->fields[i], out->keys[i]);
    out->reverse_ends.push_back(static_cast<uint32_t>(out->reverse_text.size()));
  }
  // In the row's record order: its postings, then its reverse entries
  // (whose field, made from the int, is always accepted).
  for (size_t i = 0; i < out->fields.size() && out->refused.is_ok(); ++i)
    out->refused =
        lsm::check_posting(out->fields[i], out->keys[i], 0, IdSpace::kU64);
  uint32_t from = 0;
  for (uint32_t to : out->reverse_ends) {
    if (!out->refused.is_ok()) break;
    out->refused = lsm::check_posting(
        {}, std::string_view(out->reverse_text).substr(from, to - from), 0,
        IdSpace::kU64);
    from = to;
  }
}

// The value keys of a page's postings grouped by field, each group in
// record order, for counting into the fields' statistics. Each group keeps
// its field's name once for the page, so that the page's postings of one
// field share one text (the engine checks and hashes a run of one text
// once).
class FieldCounts {
 public:
  struct Group {
    std::string name;
    MetadataFieldIndex* stats;
    std::vector<std::string_view> keys;
  };
  // The group of `field`, or null when the page has not counted it yet. A
  // run of one field (an entity's words) is looked up once.
  Group* find(std::string_view field) {
    if (last_ != nullptr && last_->name == field) return last_;
    auto slot = group_of_.find(field);
    if (slot == group_of_.end()) return nullptr;
    last_ = &groups_[slot->second];
    return last_;
  }
  // Adds the group of `field`, not counted yet, whose statistics are
  // `stats` (or are given by resolve).
  Group* add_group(std::string_view field, MetadataFieldIndex* stats) {
    group_of_.try_emplace(field, groups_.size());
    groups_.push_back({std::string(field), stats, {}});
    last_ = &groups_.back();
    return last_;
  }
  // Forgets the keys of `pairs[from..]`, the page's last pairs, each of
  // the group it names (rows not posted after all).
  void drop_from(std::span<Group* const> pairs, size_t from) {
    for (size_t p = pairs.size(); p > from; --p) pairs[p - 1]->keys.pop_back();
  }
  // Gives each group that holds keys its field's statistics, stats_of(name),
  // in order of the groups' first use.
  template <class F>
  void resolve(F&& stats_of) {
    for (Group& group : groups_)
      if (!group.keys.empty()) group.stats = stats_of(group.name);
  }
  // Adds 1 per key to its field's count: the fields side by side on the
  // shared pool, each field's distinct keys once, by their number in the
  // page, in order of first occurrence (a page repeats its common values
  // and words many times).
  void count() {
    parallel_for_isolated(0, groups_.size(), 1, [&](size_t begin, size_t end) {
      for (size_t f = begin; f < end; ++f) {
        const std::vector<std::string_view>& keys = groups_[f].keys;
        if (keys.empty()) continue;
        std::vector<std::pair<std::string_view, int64_t>> distinct;
        FlatTextMap<size_t> slot_of;
        slot_of.reserve(keys.size());
        for (std::string_view key : keys) {
          auto [slot, added] = slot_of.try_emplace(key, distinct.size());
          if (added)
            distinct.emplace_back(key, 1);
          else
            ++distinct[slot->second].second;
        }
        for (const auto& [key, times] : distinct)
          groups_[f].stats->adjust(key, times);
      }
    });
  }

 private:
  FlatTextMap<size_t> group_of_;
  std::deque<Group> groups_;  // stable addresses for last_ and the names
  Group* last_ = nullptr;
};

// What a page's batch views: handed to the engine with the batch, which
// lets it go once the batch is applied.
struct PageTexts {
  std::vector<PreparedRow> rows;
  FieldCounts counts;  // its groups keep the field names
};

// What a row yields needs neither the index nor the engine: every row is
// extracted side by side on the shared pool.
void prepare_page_rows(const id_mapping::SharedIdMapper& mapper,
                       const ExtractionSettings& settings, uint64_t width,
                       std::span<const std::string> ids,
                       std::span<const std::string> records,
                       std::vector<PreparedRow>& rows) {
  rows.resize(records.size());
  parallel_for_isolated(0, rows.size(), 16, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      // Lookups take no lock shared with other UUIDs; mints stay in row
      // order below, so that ints follow the page as they would one by one.
      auto found = mapper.get_int(ids[row]);
      if (found)
        rows[row].mapped = *found;
      else
        rows[row].lookup_error = found.error();
      prepare_row(settings, width, records[row], &rows[row]);
    }
  });
}

// The postable rows' records, grouped for the statistics and queued in row
// order (a row's postings, then its reverse entries, whose field and ints
// are filled in once the ints are known).
struct QueuedPage {
  std::vector<FieldCounts::Group*> group_of_pair;  // the page's pairs in order
  std::vector<uint32_t> first_pair;    // of each row, and one past the last
  std::vector<uint32_t> first_record;  // of each row in `batch`, likewise
  std::vector<lsm::PostingRecord> batch;
};

QueuedPage queue_postable_rows(const std::vector<PreparedRow>& rows,
                               size_t postable, FieldCounts& counts) {
  QueuedPage q;
  q.first_pair.resize(postable + 1);
  q.first_record.resize(postable + 1);
  size_t records_of_page = 0;
  for (size_t row = 0; row < postable; ++row)
    records_of_page += rows[row].fields.size() + rows[row].reverse_ends.size();
  q.batch.reserve(records_of_page);
  q.group_of_pair.reserve(records_of_page);
  // Rows of a page mostly list the same fields in the same order: a pair's
  // group is first looked for at its place in the row before.
  std::vector<FieldCounts::Group*> row_before;
  for (size_t row = 0; row < postable; ++row) {
    const PreparedRow& r = rows[row];
    q.first_pair[row] = static_cast<uint32_t>(q.group_of_pair.size());
    q.first_record[row] = static_cast<uint32_t>(q.batch.size());
    for (size_t i = 0; i < r.fields.size(); ++i) {
      FieldCounts::Group* group =
          i < row_before.size() && row_before[i]->name == r.fields[i]
              ? row_before[i]
              : counts.find(r.fields[i]);
      if (group == nullptr) group = counts.add_group(r.fields[i], nullptr);
      group->keys.push_back(r.keys[i]);
      q.group_of_pair.push_back(group);
      q.batch.push_back({group->name, r.keys[i], 0});
    }
    const std::string_view reverse_text(r.reverse_text);
    uint32_t from = 0;
    for (uint32_t to : r.reverse_ends) {
      q.batch.push_back({{}, reverse_text.substr(from, to - from), 0});
      from = to;
    }
    if (!r.fields.empty())
      row_before.assign(q.group_of_pair.begin() + q.first_pair[row],
                        q.group_of_pair.end());
  }
  q.first_pair[postable] = static_cast<uint32_t>(q.group_of_pair.size());
  q.first_record[postable] = static_cast<uint32_t>(q.batch.size());
  return q;
}

// Gives the rows before `stop` their ints (the unmapped ones minted in
// order), marks multi-valued fields and tallies the summary. Returns the
// engine's refusal of the page's first bad record.
Status settle_rows(std::vector<PreparedRow>& rows, size_t stop,
                   std::span<const std::string> ids,
                   const id_mapping::SharedIdMapper::AssignedRows& minted,
                   const QueuedPage& q, IdSpace id_space,
                   uint64_t* posted_verb_tally, PageSummary* summary) {
  Status refused;
  size_t next_minted = 0;  // the first unmapped row not reached yet
  for (size_t row = 0; row < stop; ++row) {
    PreparedRow& r = rows[row];
    uint64_t n = 0;
    if (r.mapped) {
      n = *r.mapped;
    } else {
      const size_t k = next_minted++;
      n = minted.ints[k];
      // A UUID given twice (also once without hyphens) is minted once.
      if (!minted.known[k]) summary->minted_ids.push_back(ids[row]);
    }
    summary->int_ids.push_back(n);
    if (r.fields.empty()) {
      ++summary->skipped_no_fields;
      continue;
    }
    if (refused.is_ok()) {
      // The int is checked with the row's first record.
      refused = lsm::check_posting({}, {}, n, id_space);
      if (refused.is_ok()) refused = r.refused;
    }
    for (uint32_t i : r.multi_value_fields)
      q.group_of_pair[q.first_pair[row] + i]->stats->multi_value = true;
    summary->pairs += r.fields.size();
    ++summary->posted;
    if (r.verb) {
      *posted_verb_tally = saturating_add(*posted_verb_tally, 1);
      ++summary->verbs;
    }
  }
  return refused;
}

// The ints and reverse fields into the queued records, rows side by side.
void fill_ints(std::vector<PreparedRow>& rows, size_t stop,
               const std::vector<uint64_t>& int_ids, QueuedPage& q) {
  parallel_for_isolated(0, stop, 64, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      PreparedRow& r = rows[row];
      if (r.fields.empty()) continue;
      const uint64_t n = int_ids[row];
      r.reverse_field = reverse_field_name(n);
      const uint32_t reverse_at = q.first_record[row] + r.fields.size();
      for (uint32_t k = q.first_record[row]; k < q.first_record[row + 1]; ++k) {
        q.batch[k].id = n;
        if (k >= reverse_at) q.batch[k].field = r.reverse_field;
      }
    }
  });
}

}  // namespace

Result<std::string> MetadataIndex::apply_canonical_page_to_shadow(
    std::span<const std::string> ids, std::span<const std::string> records) {
  if (ids.size() != records.size())
    return Status::invalid_argument(
        "applyCanonicalPageToShadow: " + std::to_string(ids.size()) +
        " id(s) against " + std::to_string(records.size()) +
        " record(s) \u2014 a misaligned page would post one entity's fields "
        "under another's int");
  if (shadow_failure_) {
    std::string message = std::move(*shadow_failure_);
    shadow_failure_.reset();
    return Status::failed_precondition(
        "applyCanonicalPageToShadow: the build was ended by a dual-write "
        "failure and cannot be continued: " +
        message);
  }
  if (!shadow_)
    return Status::failed_precondition(
        "applyCanonicalPageToShadow: no shadow generation is open \u2014 "
        "call beginShadowGeneration() first");
  MetadataGeneration& g = *shadow_;

  auto page = std::make_shared<PageTexts>();
  std::vector<PreparedRow>& rows = page->rows;
  prepare_page_rows(id_mapper_, extraction_settings(),
                    config_.timestamp_precision_ms, ids, records, rows);

  // The rows that can be posted: those before the first that fails its
  // lookup or extraction. Their ids without an int are minted together in
  // row order, with the failing row's own when its lookup succeeded (a
  // row's id is minted before its record is looked at); rows after a
  // failure mint nothing.
  size_t postable = 0;
  std::vector<uint32_t> unmapped;
  std::vector<std::string_view> to_mint;
  for (; postable < rows.size(); ++postable) {
    const PreparedRow& r = rows[postable];
    if (!r.lookup_error.is_ok()) break;
    if (!r.mapped) {
      unmapped.push_back(static_cast<uint32_t>(postable));
      to_mint.push_back(ids[postable]);
    }
    if (!r.error.is_ok()) break;
  }
  id_mapping::SharedIdMapper::AssignedRows minted;
  std::optional<BackgroundTask> minting;
  if (!to_mint.empty())
    minting.emplace([&] { minted = id_mapper_.get_or_assign_page(to_mint); });
  // Meanwhile, what needs no int.
  FieldCounts& counts = page->counts;
  QueuedPage queued = queue_postable_rows(rows, postable, counts);
  minting.reset();  // waits

  // The first failure in row order: a mint, then the row that ended the
  // postable rows. Rows before it are posted (their statistics counted,
  // also when the call fails); a group first seen after it goes.
  size_t stop = postable;
  Status failed;
  if (minted.done < to_mint.size()) {
    stop = unmapped[minted.done];
    failed = Status::failed_precondition("entity id mint failed for '" +
                                         ids[stop] + "': " +
                                         minted.error.message());
  } else if (postable < rows.size()) {
    PreparedRow& r = rows[postable];
    failed = r.lookup_error.is_ok()
                 ? std::move(r.error)
                 : Status::failed_precondition("entity id lookup failed for '" +
                                               ids[postable] + "': " +
                                               r.lookup_error.message());
  }
  if (stop < postable)
    counts.drop_from(queued.group_of_pair, queued.first_pair[stop]);

  // The last page's count is done before this one touches the statistics.
  settle_shadow_count();
  // Field registrations in order of first use, then the rows in order.
  std::vector<std::string_view> new_fields;
  counts.resolve([&](std::string_view field) {
    auto entry = g.fields.indexes.find(field);
    if (entry == g.fields.indexes.end()) {
      register_field(g.fields, field);
      entry = g.fields.indexes.find(field);
      new_fields.push_back(entry->first);
    }
    return &entry->second;
  });
  PageSummary summary;
  summary.int_ids.reserve(ids.size());
  // The engine's refusal of the page's first bad record.
  const Status refused = settle_rows(rows, stop, ids, minted, queued, id_space_,
                                     &g.posted_verb_tally, &summary);
  if (!failed.is_ok()) {
    counts.count();
    return failed;
  }
  fill_ints(rows, stop, summary.int_ids, queued);
  // The engine takes the batch with the texts it views and applies it (an
  // in-memory engine goes on applying it after the call returns, as it
  // does addToIndex's writes); a refused batch is not handed over.
  Status st = refused;
  if (st.is_ok())
    st = g.lsm->insert_owned_batch(
        {std::move(queued.batch), page, /*checked=*/true});
  // The statistics are counted beside it, also after the call returns,
  // until something reads them or the next page counts.
  shadow_count_.emplace([page] { page->counts.count(); });
  if (!st.is_ok())
    return Status::io_error("shadow lsm insert_batch for a page of " +
                            std::to_string(ids.size()) + " row(s) (" +
                            std::to_string(summary.pairs) +
                            " posting(s)): " + st.message());
  for (std::string_view field : new_fields) ensure_field_generation(field);
  return summary.to_json();
}

}  // namespace tavrin::metadata_index

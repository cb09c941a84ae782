// Every read of the column store against a brute-force oracle over small
// random stores: several segments plus a tail, tombstones and revivals, ±0,
// NaNs of both signs, entity ints at and above 2^32. The oracle sees the
// store only through its raw state (segment rows, tail rows, tombstones,
// revival records) and answers each read by sorting or filtering every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "column_store/distinct_values.h"
#include "column_store/scalars_for_ids.h"
#include "column_store/segment/value_order.h"
#include "column_store/sorted_reads.h"
#include "column_store/value_reads.h"
#include "common/coding.h"
#include "codecs/js_number_text.h"
#include "test_util.h"

namespace tavrin::column_store {
namespace {
namespace reads_oracle_test {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The list crosses the 32-bit border on purpose. 4294967295 is the last int a 32-bit bitmap can
// hold, while 4294967296 and 4294967301 have the low words 0 and 5, so code that cut an entity to
// 32 bits would confuse them with entities 0 and 5.
const std::vector<uint64_t> kEntities = {
    0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 4294967295ull, 4294967296ull,
    4294967301ull, uint64_t{1} << 40, UINT64_MAX};
const std::vector<int64_t> kNumbers = {INT64_MIN, -5, -1, 0, 3, 9, INT64_MAX};
const std::vector<double> kFloats = {-0.0, 0.0,  kNan, -kNan, kInf,
                                     -kInf, 1.5, -2.25, 3.0, 1e-300};
// The last two texts separate byte order from UTF-16 order: by bytes EF BF BD sorts before F0 9F
// 98 80, while in UTF-16 the surrogate pair of the latter would sort first. "B" and "b" show that
// case counts.
const std::vector<std::string> kTexts = {
    "", "a", "ab", "B", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};

// A row as the oracle sees it.
template <class V>
struct Row {
  V value;
  uint64_t entity;
  bool live;
};

// A random store: three fields ("n" numeric, "x" float, "s" text) written,
// deleted, flushed and loaded in random order.
class Fixture {
 public:
  // Of 20 equally likely draws, 14 append a row, 3 delete an entity and 3 flush the tail and load
  // the result as a segment. The same seed gives the same store, so a failing label is enough to
  // rebuild it.
  explicit Fixture(uint32_t seed) : rng_(seed) {
    uint64_t next_id = 1;
    for (int step = 0; step < 160; ++step) {
      const int field = pick(3);
      const char* name = field == 0 ? "n" : field == 1 ? "x" : "s";
      const uint64_t entity = kEntities[pick(kEntities.size())];
      const int op = pick(20);
      if (op < 14) {
        if (field == 0) store.append_numeric(name, entity, number());
        if (field == 1) store.append_float(name, entity, kFloats[pick(kFloats.size())]);
        if (field == 2) store.append_string(name, entity, kTexts[pick(kTexts.size())]);
      } else if (op < 17) {
        store.delete_entity(name, entity);
      } else {
        // A flush may hand back no buffer, in which case nothing is loaded. The id is drawn before
        // that check, so next_id can advance without a segment being made.
        auto bytes = store.flush_tail_buffer(name, 0).value();
        // Ids mostly rise; now and then an older id comes back.
        const uint64_t id = pick(5) == 0 ? next_id / 2 : next_id++;
        if (bytes)
          EXPECT_OK(store.load_segment_from_buffer(name, std::to_string(id),
                                                   *bytes));
      }
    }
  }

  int pick(size_t n) { return static_cast<int>(rng_() % n); }
  int64_t number() {
    // One number in four is an arbitrary 64-bit value; the others come from the short list, so
    // that equal values and exact filter hits stay common.
    return pick(4) == 0 ? static_cast<int64_t>(rng_())
                        : kNumbers[pick(kNumbers.size())];
  }
  // A random subset of the entity ints below 2^32, as a bitmap.
  Roaring candidates() {
    Roaring r;
    for (uint64_t e : kEntities)
      if (e <= UINT32_MAX && pick(2) == 0) r.add(static_cast<uint32_t>(e));
    // Half of the bitmaps are offered run containers, so readers of the serialized form meet both
    // kinds of layout.
    if (pick(2) == 0) r.runOptimize();
    return r;
  }

  // Every row of the field, with its liveness by the rule.
  template <class V>
  std::vector<Row<V>> rows(std::string_view name) const {
    // Liveness is worked out here from raw state alone. A tombstone kills all rows of its entity,
    // and a revival epoch kills the rows in segments with a smaller id. Dead rows are still
    // returned, marked as such, because some reads count them.
    std::vector<Row<V>> out;
    const FieldColumns* f = store.field(name);
    if (f == nullptr) return out;
    std::map<uint64_t, uint64_t> epochs;
    const std::vector<uint8_t> pairs = store.revived_pairs(name);
    // Each revival record is 16 bytes: the entity as a u64, then its epoch as a u64.
    for (size_t at = 0; at < pairs.size(); at += 16)
      epochs[load_u64(&pairs[at])] = load_u64(&pairs[at + 8]);
    auto dead = [&](uint64_t e) {
      return f->tombstones() != nullptr && f->tombstones()->contains(e);
    };
    for (size_t s = 0; s < f->segments().size(); ++s) {
      const ColumnSegment& seg = *f->segments()[s];
      for (uint64_t r = 0; r < seg.row_count(); ++r) {
        const uint64_t e = seg.entity_id(r);
        auto epoch = epochs.find(e);
        // The comparison is strict: with epoch 4, a row in segment 3 is stale and a row in segment
        // 4 counts.
        const bool stale =
            epoch != epochs.end() && f->segment_ids()[s] < epoch->second;
        out.push_back({seg.value_at<V>(r), e, !dead(e) && !stale});
      }
    }
    // Tail rows are tested against the tombstones only. An epoch is compared with segment ids, and
    // a tail row has none.
    if constexpr (std::is_same_v<V, std::string_view>) {
      if (const StringTail* t = f->string_tail())
        for (const auto& row : t->rows())
          out.push_back({t->text_of(row), row.entity, !dead(row.entity)});
    } else if constexpr (std::is_same_v<V, double>) {
      if (const FloatTail* t = f->float_tail())
        for (const auto& row : t->rows())
          out.push_back({row.value, row.entity, !dead(row.entity)});
    } else {
      if (const NumericTail* t = f->numeric_tail())
        for (const auto& row : t->rows())
          out.push_back({row.value, row.entity, !dead(row.entity)});
    }
    return out;
  }

  ColumnStore store;

 private:
  std::mt19937_64 rng_;
};

template <class V>
bool same(const V& a, const V& b) {
  // Plain == will not do here, since a NaN never equals itself and a correct answer holding one
  // would be reported as wrong.
  return value_same(a, b);
}

template <class V>
TopK<V> oracle_top_k(std::vector<Row<V>> rows, const CandidateSet& candidates,
                     bool descending, uint64_t k) {
  // Ties on value are broken by entity, which makes the order total up to identical rows. Both
  // directions of value_less are tried before the entities are compared, so equality is taken from
  // the store's own order and not from ==.
  std::sort(rows.begin(), rows.end(), [](const Row<V>& a, const Row<V>& b) {
    if (value_less(a.value, b.value)) return true;
    if (value_less(b.value, a.value)) return false;
    return a.entity < b.entity;
  });
  // Reversing the whole order also reverses the ties: rows (9, entity 1) and (9, entity 2) give 1,
  // 2 when ascending and 2, 1 when descending.
  if (descending) std::reverse(rows.begin(), rows.end());
  TopK<V> out;
  std::set<uint64_t> seen;
  for (const Row<V>& r : rows) {
    // The test comes before the push, so k = 0 yields an empty answer.
    if (out.entities.size() == k) break;
    // Dead and excluded rows are skipped before the entity is marked as seen. Otherwise a deleted
    // best row would use up the entity's only place and hide its next live value.
    if (!r.live || !candidates.contains(r.entity)) continue;
    if (!seen.insert(r.entity).second) continue;
    out.entities.push_back(r.entity);
    out.values.push_back(r.value);
  }
  return out;
}

template <class V>
void expect_top_k(const Fixture& fx, std::string_view name,
                  const CandidateSet& candidates, const std::string& label) {
  for (bool descending : {false, true}) {
    // With 15 possible entities, the sizes cover nothing, a short prefix, a larger part and far
    // more than can exist.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{9},
                       uint64_t{UINT32_MAX}}) {
      const SortedTopK got =
          sorted_top_k(fx.store, name, descending, k, candidates);
      const TopK<V>& r = std::get<TopK<V>>(got);
      const TopK<V> want =
          oracle_top_k(fx.rows<V>(name), candidates, descending, k);
      ASSERT_EQ(r.entities, want.entities)
          << label << " desc=" << descending << " k=" << k;
      // Entities were compared as whole vectors first, so the indexes line up; values then go one
      // by one through same because of NaN.
      for (size_t i = 0; i < want.values.size(); ++i)
        ASSERT_TRUE(same(r.values[i], want.values[i])) << label << " " << i;
    }
  }
}

std::vector<uint64_t> ints_of(const codecs::PostingList& list) {
  return list.to_vector();
}

template <class V, class Match>
std::vector<uint64_t> oracle_matching(const std::vector<Row<V>>& rows,
                                      Match match) {
  // The set makes the answer ascending and free of duplicates. An entity is in it as soon as one
  // of its live rows matches, whatever its other rows hold.
  std::set<uint64_t> out;
  for (const Row<V>& r : rows)
    if (r.live && match(r.value)) out.insert(r.entity);
  return {out.begin(), out.end()};
}

constexpr int kSeeds = 40;

// A candidate bitmap as the host hands it in, with its view.
struct CandidateBytes {
  // The size and the write must both ask for the portable layout, or the buffer would be sized for
  // a different format than the one written. The buffer stays a member beside the view parsed from
  // it, so the two share one lifetime.
  explicit CandidateBytes(const Roaring& r) : bytes(r.getSizeInBytes(true)) {
    r.write(reinterpret_cast<char*>(bytes.data()), true);
    view = parse_candidate_bitmap(bytes, "test").value();
  }
  std::vector<uint8_t> bytes;
  codecs::PortableView32 view;
};

TEST(ColumnReadsOracle, SortedTopKAndPresence) {
  // What the fixtures hold, so that a change to them cannot quietly leave
  // revivals or multi-segment fields out.
  size_t revived = 0, multi_segment = 0, high_ints = 0, dead_rows = 0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    Fixture fx(seed);
    for (const char* name : {"n", "x", "s"}) {
      // Sixteen bytes per record, so this counts revived entities.
      revived += fx.store.revived_pairs(name).size() / 16;
      const FieldColumns* f = fx.store.field(name);
      if (f != nullptr && f->segments().size() >= 2) ++multi_segment;
    }
    for (const auto& r : fx.rows<double>("x")) {
      high_ints += r.entity > UINT32_MAX;
      dead_rows += !r.live;
    }
    // These picks continue the fixture's own random sequence, so they are reproducible from the
    // seed but depend on every draw made before them.
    const Roaring picked = fx.candidates();
    const CandidateBytes bitmap(picked);
    const CandidateBytes none{Roaring()};
    codecs::PostingList far(IdSpace::kU64);  // a planner's set: high ints too
    for (uint64_t e : kEntities)
      if (fx.pick(2) == 0) ASSERT_TRUE(far.add(e).is_ok());
    const std::string label = "seed " + std::to_string(seed);
    const CandidateSet forms[] = {
        CandidateSet(), CandidateSet::of_bitmap(bitmap.view, 0),
        CandidateSet::of_bitmap(bitmap.view, UINT32_MAX),
        CandidateSet::of_bitmap(none.view, UINT32_MAX), CandidateSet(far)};
    // The same candidate set goes to the read and to the oracle, which asks it about each row. All
    // forms run over one store, so a mismatch in just one of them points at how that form is read.
    for (const CandidateSet& c : forms) {
      expect_top_k<int64_t>(fx, "n", c, label + " n");
      expect_top_k<double>(fx, "x", c, label + " x");
      expect_top_k<std::string_view>(fx, "s", c, label + " s");
    }
    for (const char* name : {"n", "x", "s"}) {
      std::set<uint64_t> want;
      auto add = [&](const auto& rows) {
        // The cast alone would let 4294967301 pass as entity 5, so the bound on r.entity is needed
        // as well. The bitmap speaks only for ints below 2^32.
        for (const auto& r : rows)
          if (r.live && picked.contains(static_cast<uint32_t>(r.entity)) &&
              r.entity <= UINT32_MAX)
            want.insert(r.entity);
      };
      // The row type is a template argument, so the field name has to be turned into a type by
      // hand; exactly one of the three lines runs.
      if (std::string_view(name) == "n") add(fx.rows<int64_t>(name));
      if (std::string_view(name) == "x") add(fx.rows<double>(name));
      if (std::string_view(name) == "s") add(fx.rows<std::string_view>(name));
      EXPECT_EQ(ints_of(field_presence(fx.store, name, bitmap.view)),
                std::vector<uint64_t>(want.begin(), want.end()))
          << label << " " << name;
    }
  }
  // These totals run over all seeds. If the mix of operations changes and one falls to 20 or
  // below, the comparisons above may still pass while testing much less.
  EXPECT_GT(revived, 20u);
  EXPECT_GT(multi_segment, 20u);
  EXPECT_GT(high_ints, 20u);
  EXPECT_GT(dead_rows, 20u);
}

TEST(ColumnReadsOracle, FiltersAndRanges) {
  for (int seed = 0; seed < kSeeds; ++seed) {
    Fixture fx(seed);
    const std::string label = "seed " + std::to_string(seed);
    const auto numbers = fx.rows<int64_t>("n");
    for (int64_t a : kNumbers) {
      EXPECT_EQ(ints_of(filter_numeric(fx.store, "n", a)),
                oracle_matching(numbers, [&](int64_t v) { return v == a; }))
          << label << " " << a;
      // All 49 pairs are tried, including a > b. Such a range matches no value, so the read has to
      // answer with an empty set and not swap its bounds.
      for (int64_t b : kNumbers)
        EXPECT_EQ(ints_of(range_numeric(fx.store, "n", a, b)),
                  oracle_matching(numbers,
                                  [&](int64_t v) { return a <= v && v <= b; }))
            << label << " " << a << ".." << b;
    }
    const auto floats = fx.rows<double>("x");
    // The oracle uses ordinary floating-point comparison. Filtering by -0.0 therefore finds 0.0
    // too, a NaN filter or bound matches nothing, and -inf to inf takes every value except the
    // NaNs.
    for (double a : kFloats) {
      EXPECT_EQ(ints_of(filter_float(fx.store, "x", a)),
                oracle_matching(floats, [&](double v) { return v == a; }))
          << label << " " << a;
      for (double b : kFloats)
        EXPECT_EQ(ints_of(range_float(fx.store, "x", a, b)),
                  oracle_matching(floats,
                                  [&](double v) { return a <= v && v <= b; }))
            << label << " " << a << ".." << b;
    }
    const auto texts = fx.rows<std::string_view>("s");
    for (const std::string& a : kTexts) {
      EXPECT_EQ(ints_of(filter_string(fx.store, "s", a)),
                oracle_matching(texts,
                                [&](std::string_view v) { return v == a; }))
          << label << " " << a;
      // Bounds are inclusive and compared byte by byte: "a" to "b" takes "a", "ab" and "b" but not
      // "B", whose byte is smaller than that of "a".
      for (const std::string& b : kTexts)
        EXPECT_EQ(ints_of(range_string(fx.store, "s", a, b)),
                  oracle_matching(texts,
                                  [&](std::string_view v) {
                                    return a <= v && v <= b;
                                  }))
            << label << " " << a << ".." << b;
    }
  }
}

TEST(ColumnReadsOracle, DistinctValuesReadEveryRow) {
  for (int seed = 0; seed < kSeeds; ++seed) {
    Fixture fx(seed);
    const std::string label = "seed " + std::to_string(seed);
    std::map<uint64_t, double> floats;  // by order key: one per bit pattern
    // r.live is left out on purpose: the expected list holds the values of deleted and stale rows
    // too.
    for (const auto& r : fx.rows<double>("x"))
      floats[float_order_key(r.value)] = r.value;
    std::vector<std::string> want;
    // The texts keep the order of the float keys and are not merged again, so two different bit
    // patterns with the same text give two entries.
    for (const auto& [key, v] : floats)
      want.push_back(codecs::js_number_to_string(v));
    EXPECT_EQ(distinct_values(fx.store, "x"), want) << label;

    std::set<int64_t> numbers;
    // Numbers are sorted before they become text; sorted as text, "-1" would come before "-5".
    for (const auto& r : fx.rows<int64_t>("n")) numbers.insert(r.value);
    want.clear();
    for (int64_t v : numbers) want.push_back(std::to_string(v));
    EXPECT_EQ(distinct_values(fx.store, "n"), want) << label;

    std::set<std::string> texts;
    for (const auto& r : fx.rows<std::string_view>("s"))
      texts.insert(std::string(r.value));
    EXPECT_EQ(distinct_values(fx.store, "s"),
              std::vector<std::string>(texts.begin(), texts.end()))
        << label;
  }
}

// Segments of long runs are read by their kept run starts: the same values,
// on every call.
TEST(ColumnReadsOracle, DistinctValuesOfLongRuns) {
  ColumnStore store;
  // 4000 rows over 7 numbers give about 571 rows per value, so runs are long once equal values
  // stand together.
  for (uint64_t e = 0; e < 4000; ++e) {
    store.append_numeric("n", e, static_cast<int64_t>(e % 7) - 3);
    // Both zeros occur: entity 0 gets -0.0, and entity 3 gets 0.0 because 3 % 3 is 0 while 3 % 5
    // is not.
    store.append_float("x", e, e % 5 == 0 ? -0.0 : static_cast<double>(e % 3));
    store.append_string("s", e, kTexts[e % kTexts.size()]);
  }
  for (const char* name : {"n", "x", "s"}) {
    auto bytes = store.flush_tail_buffer(name, 0).value();
    ASSERT_OK(store.load_segment_from_buffer(name, "1", *bytes));
  }
  const std::vector<std::string> numbers = {"-3", "-2", "-1", "0", "1", "2", "3"};
  // "0" stands twice, once for each zero, since they differ in bits but share their text.
  const std::vector<std::string> floats = {"0", "0", "1", "2"};
  std::vector<std::string> texts(kTexts.begin(), kTexts.end());
  // kTexts is not in byte order ("ab" stands before "B"), so the expected list has to be sorted.
  std::sort(texts.begin(), texts.end());
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(distinct_values(store, "n"), numbers);
    EXPECT_EQ(distinct_values(store, "x"), floats);
    EXPECT_EQ(distinct_values(store, "s"), texts);
  }
}

// The JSON member value the oracle expects for a field, or "" for none.
template <class V>
std::string oracle_scalar(const std::vector<Row<V>>& rows, uint64_t entity) {
  int live = 0;
  V value{};
  for (const Row<V>& r : rows)
    if (r.live && r.entity == entity) {
      ++live;
      value = r.value;
    }
  // Two live rows serve nothing even when their values are equal; the rule counts rows, not
  // distinct values.
  if (live != 1) return "";
  std::string out;
  if constexpr (std::is_same_v<V, double>) {
    // Infinities and NaNs have no JSON number, so the text stays empty and the field is left out
    // as if it had no row.
    if (std::isfinite(value)) out = codecs::json_double_text(value);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    codecs::append_json_integer(&out, value);
  } else {
    codecs::append_json_string(&out, value);
  }
  return out;
}

TEST(ColumnReadsOracle, ScalarsForIdsServeExactlyOneLiveRow) {
  for (int seed = 0; seed < kSeeds; ++seed) {
    Fixture fx(seed);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(kEntities[fx.pick(kEntities.size())]);
    ids.push_back(ids.front());  // a duplicate
    // The request is out of order, names one field twice and one that does not exist. The answer
    // must still list each key once, in ascending order.
    const std::vector<std::string> fields = {"x", "s", "missing", "n", "s"};
    std::string want = "[";
    for (size_t p = 0; p < ids.size(); ++p) {
      if (p > 0) want += ",";
      std::string members;
      // Keys ascending: n, s, x.
      for (auto [name, value] :
           {std::pair<std::string, std::string>{
                "n", oracle_scalar(fx.rows<int64_t>("n"), ids[p])},
            {"s", oracle_scalar(fx.rows<std::string_view>("s"), ids[p])},
            {"x", oracle_scalar(fx.rows<double>("x"), ids[p])}}) {
        // An empty string means no scalar. An empty text value is not lost here, because its JSON
        // form is two quote characters.
        if (value.empty()) continue;
        // The first member brings the opening brace with it: n = 3 and x = 2.5 build {"n":3 and
        // then ,"x":2.5. If no member was added there is no brace to close, and the position
        // becomes null.
        members += (members.empty() ? "{\"" : ",\"") + name + "\":" + value;
      }
      want += members.empty() ? "null" : members + "}";
    }
    want += "]";
    EXPECT_EQ(scalars_for_ids(fx.store, fields, ids), want) << seed;
  }
}

}  // namespace reads_oracle_test
}  // namespace
}  // namespace tavrin::column_store

/*
 * Checks that building groups from a whole list in parallel chunks gives a result that does not
 * depend on the number of threads. Generated lists go through build_groups and, for comparison,
 * through a plain loop that filters, projects and adds one entity at a time. Where several chunks
 * take part, the reference is either the order-independent part of the state or the same chunks
 * built by the loop and merged in list order. The last test works out one merge by hand.
 */
#include "aggregation/engine/rebuild.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <random>

#include "aggregation/group/accumulate.h"
#include "aggregation/group/group_json.h"
#include "aggregation_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace rebuild_test {

using testing::Json;

constexpr const char* kDefinition = R"({"name": "r",
  "groupBy": ["cat", {"field": "ts", "window": "day"}],
  "metrics": {"n": {"op": "count"}, "s": {"op": "sum", "field": "x"},
              "v": {"op": "variance", "field": "x"},
              "p": {"op": "percentile", "field": "x", "p": 0.9}},
  "source": {"type": "event", "where": {"x": {"gte": 0}}}})";

// n entities: most count; some are of another type, fail the where filter
// or belong to the aggregation service.
std::string entities(size_t n, uint64_t seed) {
  // The engine's output for a given seed is fixed by the C++ standard, so each run sees the same
  // list.
  std::mt19937_64 rng(seed);
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    // One draw decides all fields of an entity. Five categories and timestamps spread over
    // 300000000 ms, about 3.5 days starting late on one, touch five UTC days, so at most 25 groups
    // arise.
    const uint64_t r = rng();
    const char* type = r % 17 == 0 ? "other" : "event";
    // r % 200 is 0 to 199; taking 300 away leaves -300 to -101, so these entities surely fail the
    // x >= 0 filter.
    const int x = static_cast<int>(r % 200) - (r % 23 == 0 ? 300 : 0);
    out += std::string("{\"type\":\"") + type + "\"" +
           (r % 29 == 0 ? ",\"service\":\"tavrin:aggregation\"" : "") +
           ",\"metadata\":{\"cat\":\"c" + std::to_string(r % 5) +
           "\",\"x\":" + std::to_string(x) +
           ",\"ts\":" + std::to_string(1700000000000 + (r >> 20) % 300000000) +
           "}}";
  }
  return out + "]";
}

struct Fixture {
  AggregateDefinition def;
  SourceWhere where;
};

Fixture fixture() {
  auto def = parse_definition(kDefinition);
  EXPECT_TRUE(def.is_ok());
  // The filter is compiled from def->source, so this must come before def is moved out below.
  auto where = SourceWhere::compile(def->source);
  EXPECT_TRUE(where.is_ok());
  return {std::move(*def), std::move(*where)};
}

// The groups' state texts, sorted.
std::vector<std::string> texts(const GroupMap& groups) {
  std::vector<std::string> out;
  for (const auto& [key, g] : groups) {
    std::string t = key + " ";
    append_group_state_json(&t, g);
    out.push_back(t);
  }
  // Sorting takes the map's iteration order out of the comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// Every entity in order on this thread, as a list under 1000 is built.
GroupMap sequential(const Fixture& f, const codecs::JsonDocument& doc,
                    size_t begin, size_t end, const Clock& clock) {
  GroupMap groups;
  EntityProjection p;
  size_t i = 0;
  doc.for_each_child(doc.root(), [&](codecs::JsonDocument::Node n) {
    // The first test sees the index, the second the index plus one, so the range is begin up to
    // but not including end. With 1024 and 2000, entities 1024 to 1999 are used. Filtered entities
    // count as well, since chunks are cut by list position.
    if (i++ < begin || i > end) return;
    const DocView e(doc, n);
    if (!f.where.matches(e)) return;
    project_entity(e, f.def, &p);
    apply_change(f.def, groups, p, ChangeOp::kAdd, nullptr, clock.wall_ms(),
                 nullptr);
  });
  return groups;
}

// count, sum (integers here, so exact), min, max and value counts.
std::vector<std::string> exact_parts(const GroupMap& groups) {
  // m2 is left out because its last bits depend on how the additions were grouped.
  std::vector<std::string> out;
  for (const auto& [key, g] : groups)
    for (const NamedMetric& m : g.metrics) {
      std::string t = key + "/" + m.name + " " + std::to_string(m.state.count) +
                      " " + std::to_string(m.state.sum) + " " +
                      std::to_string(m.state.min) + " " +
                      std::to_string(m.state.max);
      m.state.value_counts.for_each([&](double v, uint32_t c) {
        t += " " + std::to_string(v) + "x" + std::to_string(c);
      });
      out.push_back(t);
    }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AggregateRebuild, SameResultAtPoolSizesOneAndEight) {
  const Fixture f = fixture();
  ManualClock clock;
  // The sizes sit on both sides of two limits: 1000, below which no chunks are used, and 1024, the
  // size of one chunk. 1025 leaves a second chunk with a single entity.
  for (size_t n : {999u, 1000u, 1024u, 1025u, 2000u, 5000u}) {
    Json list(entities(n, n));
    std::vector<std::string> results[2];
    size_t slot = 0;
    for (size_t threads : {1u, 8u}) {
      // The limit holds only while this object lives, so it must be in scope during the build.
      oneapi::tbb::global_control limit(
          oneapi::tbb::global_control::max_allowed_parallelism, threads);
      results[slot++] =
          texts(build_groups(f.def, f.where, list.doc(), list.doc().root(), clock));
    }
    EXPECT_FALSE(results[0].empty());
    EXPECT_EQ(results[0], results[1]) << n;

    const GroupMap seq = sequential(f, list.doc(), 0, n, clock);
    const GroupMap built =
        build_groups(f.def, f.where, list.doc(), list.doc().root(), clock);
    if (n <= 1024) {
      // One chunk (or none): exactly the sequential build.
      EXPECT_EQ(texts(built), texts(seq)) << n;
    } else {
      EXPECT_EQ(exact_parts(built), exact_parts(seq)) << n;
    }
  }
}

// Entities whose groups skip chunks: categories k0..k6 only in even
// chunks, k7..k9 only in odd ones, with fractional values so that sums and
// m2 depend on the order of additions and merges.
std::string gapped_entities(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    // Entity 1023 is in chunk 0 and gets k1; entity 1024 opens chunk 1 and gets k8. All timestamps
    // fall on one UTC day, so the category alone picks the group.
    const size_t cat = (i / kChunkEntities) % 2 == 0 ? i % 7 : 7 + i % 3;
    out += "{\"type\":\"event\",\"metadata\":{\"cat\":\"k" +
           std::to_string(cat) + "\",\"x\":" +
           std::to_string((i * 7919 % 1000) / 7.0) +
           ",\"ts\":" + std::to_string(1700000000000 + i * 1000) + "}}";
  }
  return out + "]";
}

TEST(AggregateRebuild, ChunksMergeInOrder) {
  const Fixture f = fixture();
  ManualClock clock;
  for (const std::string& text : {entities(2000, 3), gapped_entities(5500)}) {
    Json list(text);
    const size_t n = list.doc().child_count(list.doc().root());
    // The first chunk is the base and the others are merged into it from front to back. The state
    // texts include m2, so a build that merged in another order could differ in the last digits.
    // 5500 entities make six chunks, the last with 380.
    GroupMap merged = sequential(f, list.doc(), 0, kChunkEntities, clock);
    for (size_t b = kChunkEntities; b < n; b += kChunkEntities)
      merge_groups(merged, sequential(f, list.doc(), b,
                                      std::min(n, b + kChunkEntities), clock));
    EXPECT_EQ(texts(build_groups(f.def, f.where, list.doc(),
                                 list.doc().root(), clock)),
              texts(merged))
        << n;
  }
}

TEST(AggregateRebuild, MergeCombinesMomentsAndKeepsTheLaterStamp) {
  GroupMap a, b;
  AggregateGroup ga, gb;
  ga.last_updated = 5;
  gb.last_updated = 9;
  MetricState ma, mb;
  for (double x : {1.0, 2.0}) {
    ma.count++, ma.sum += x, ma.value_counts.add(x);
  }
  ma.m2 = 0.5, ma.min = 1, ma.max = 2;
  for (double x : {4.0, 5.0, 6.0}) {
    mb.count++, mb.sum += x, mb.value_counts.add(x);
  }
  // The means are 1.5 and 5, so the merged m2 is 0.5 + 2 + 3.5 * 3.5 * 2 * 3 / 5 = 17.2.
  mb.m2 = 2, mb.min = 4, mb.max = 6;
  ga.metrics = {{"v", ma}};
  gb.metrics = {{"v", mb}, {"extra", mb}};
  a.try_emplace("k", ga);
  b.try_emplace("k", gb);
  b.try_emplace("only-b", gb);
  merge_groups(a, std::move(b));
  // A group found only in b is taken over, and so is the metric that only b's group k has.
  ASSERT_EQ(a.size(), 2u);
  const AggregateGroup& g = a.at("k");
  EXPECT_EQ(g.last_updated, 9u);
  const MetricState& v = *g.find_metric("v");
  EXPECT_EQ(v.count, 5u);
  EXPECT_EQ(v.sum, 18);
  // m2 of 1, 2, 4, 5, 6 around their mean 3.6.
  EXPECT_NEAR(v.m2, 17.2, 1e-12);
  EXPECT_EQ(v.min, 1);
  EXPECT_EQ(v.max, 6);
  EXPECT_EQ(v.value_counts.size(), 5u);
  EXPECT_EQ(g.find_metric("extra")->count, 3u);
}

}  // namespace rebuild_test
}  // namespace
}  // namespace tavrin::aggregation

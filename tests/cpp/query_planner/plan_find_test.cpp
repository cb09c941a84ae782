// Find plans run over small real indexes: a metadata index with an id
// mapper in a temporary directory, an in-memory graph index and a column
// store. UUIDs are chosen so that UUID order is the reverse of int order,
// which tells the UUID tie-break from the kernels' int order.
#include "query_planner/execute/plan_find.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "column_store/column_store.h"
#include "durable/file_system.h"
#include "durable/uuid_text.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/metadata_index.h"
#include "query_planner/order/order_by_column.h"
#include "test_util.h"

namespace tavrin::query_planner {
namespace {
namespace plan_find_test {

using Names = std::vector<std::string>;

// Entity names are single letters; a later letter gets a smaller UUID.
std::string uuid_of(const std::string& name) {
  char text[40];
  std::snprintf(text, sizeof text, "0000aaaa-0000-4000-8000-%012x",
                0xFFFF - static_cast<unsigned>(name[0]));
  return text;
}

class PlanFind : public ::testing::Test {
 protected:
  void SetUp() override {
    mapper_ = id_mapping::mapper_testing::open_mapper(
        id_mapping::mapper_testing::small_params(dir_.path()), false);
    ASSERT_NE(mapper_, nullptr);
    index_ = std::make_unique<metadata_index::MetadataIndex>(
        metadata_index::MetadataIndexConfig{}, IdSpace::kU32);
    ASSERT_OK(index_->set_id_mapper(mapper_));
    auto graph = graph::GraphAdjacencyIndex::open(durable::posix_file_system(),
                                                  graph::GraphAdjacencyOptions{});
    ASSERT_OK(graph);
    graph_ = std::move(graph).value();

    // a..h in int order. Category x: a b c d e; y: f g h.
    // Visibility: b private, d hidden.
    const char* docs[] = {
        R"({"category":"x"})",
        R"({"category":"x","visibility":"private"})",
        R"({"category":"x"})",
        R"({"category":"x","visibility":"hidden"})",
        R"({"category":"x"})",
        R"({"category":"y"})",
        R"({"category":"y"})",
        R"({"category":"y"})",
    };
    for (char c = 'a'; c <= 'h'; ++c) {
      const std::string name(1, c);
      auto r = index_->add_to_index(uuid_of(name), docs[c - 'a'], std::nullopt);
      ASSERT_TRUE(r.is_ok()) << r.error().message();
      auto i = index_->id_mapper().get_int(uuid_of(name));
      ASSERT_TRUE(i.is_ok() && i->has_value());
      ints_[name] = **i;
      names_[**i] = name;
    }
    // Edges: a->c, a->b, a->h, c->d, f->a, g->g; e has none.
    edge("a", "c");
    edge("a", "b");
    edge("a", "h");
    edge("c", "d");
    edge("f", "a");
    edge("g", "g");
  }

  void edge(const std::string& from, const std::string& to) {
    const std::string verb = "verb-" + from + "-" + to;
    ASSERT_OK(graph_->add_verb(verb, ints_[from], ints_[to], 0, "", 1));
  }

  Result<FindPlanResult> run(const std::string& plan) {
    return plan_find(*index_, *graph_, store_, plan);
  }
  // The page as names, checking ids and ints agree.
  Names page(const FindPlanResult& r) {
    Names out;
    EXPECT_EQ(r.ids.size(), r.ints.size() * 36);
    for (size_t i = 0; i < r.ints.size(); ++i) {
      const std::string name = names_[r.ints[i]];
      EXPECT_EQ(r.ids.substr(i * 36, 36), uuid_of(name));
      out.push_back(name);
    }
    return out;
  }
  Names stages(const FindPlanResult& r) {
    return Names(r.stages.begin(), r.stages.end());
  }
  std::string anchor(const std::string& name) {
    return "\"" + uuid_of(name) + "\"";
  }

  ::tavrin::testing::TempDir dir_;
  std::shared_ptr<id_mapping::BinaryIdMapper> mapper_;
  std::unique_ptr<metadata_index::MetadataIndex> index_;
  std::unique_ptr<graph::GraphAdjacencyIndex> graph_;
  column_store::ColumnStore store_;
  std::map<std::string, uint64_t> ints_;
  std::map<uint64_t, std::string> names_;
};

TEST_F(PlanFind, FilterOnlyPagesInIntOrder) {
  auto r = run(R"({"filter":{"category":"x"},"limit":3,"offset":1})");
  ASSERT_OK(r);
  EXPECT_EQ(page(*r), (Names{"b", "c", "d"}));
  EXPECT_EQ(stages(*r), (Names{"filter", "page"}));
  EXPECT_STREQ(r->empty_at, "none");
  EXPECT_EQ(r->total, 5u);
  EXPECT_EQ(r->filtered, 5u);
  EXPECT_EQ(r->neighbours, 0u);
  EXPECT_EQ(r->ordered, 0u);
  EXPECT_EQ(r->ids_materialized, 3u);
}

TEST_F(PlanFind, EmptyFilterResultEndsAtFilter) {
  auto r = run(R"({"filter":{"category":"nothing"},"limit":3})");
  ASSERT_OK(r);
  EXPECT_EQ(stages(*r), (Names{"filter"}));
  EXPECT_STREQ(r->empty_at, "filter");
  EXPECT_TRUE(r->ints.empty());
  EXPECT_EQ(r->total + r->filtered + r->neighbours + r->ordered +
                r->ids_materialized,
            0u);
}

TEST_F(PlanFind, AnchorsThatAreNotMappedUuidsEndAtGraph) {
  for (const char* from : {R"("not-a-uuid")", R"("")",
                           R"("0000aaaa-0000-4000-8000-00000000ffff")"}) {
    SCOPED_TRACE(from);
    auto r = run(std::string(R"({"connected":{"from":)") + from +
                 R"(,"depth":1,"direction":"out"},"limit":5})");
    ASSERT_OK(r);
    EXPECT_EQ(stages(*r), (Names{"graph"}));
    EXPECT_STREQ(r->empty_at, "graph");
    EXPECT_EQ(r->neighbours, 0u);
  }
  // The walk that reaches only its own anchor leaves no neighbour.
  auto self = run(R"({"connected":{"from":)" + anchor("g") +
                  R"(,"depth":3,"direction":"both"},"limit":5})");
  ASSERT_OK(self);
  EXPECT_STREQ(self->empty_at, "graph");
}

TEST_F(PlanFind, GraphPageFollowsDiscoveryOrder) {
  auto r = run(R"({"connected":{"from":)" + anchor("a") +
               R"(,"depth":2,"direction":"out"},"limit":10})");
  ASSERT_OK(r);
  // The walk's order, not int order: h (first hop) before d (second).
  EXPECT_EQ(page(*r), (Names{"b", "c", "h", "d"}));
  EXPECT_EQ(r->neighbours, 4u);
  EXPECT_EQ(stages(*r), (Names{"graph", "page"}));
}

TEST_F(PlanFind, ToAnchorWalksTheReverseDirection) {
  // "out" from the `to` anchor a follows its in-edges: f.
  auto in = run(R"({"connected":{"to":)" + anchor("a") +
                R"(,"depth":1,"direction":"out"},"limit":10})");
  ASSERT_OK(in);
  EXPECT_EQ(page(*in), (Names{"f"}));
  // Both anchors: the union; the `from` entity a counts when the `to`
  // walk from d reaches it (d <- c <- a).
  auto both = run(R"({"connected":{"from":)" + anchor("a") + R"(,"to":)" +
                  anchor("d") +
                  R"(,"depth":2,"direction":"out"},"limit":10})");
  ASSERT_OK(both);
  Names got = page(*both);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"a", "b", "c", "d", "h"}));
  EXPECT_EQ(both->neighbours, 5u);
  // "both" walks both ways from either anchor.
  auto around = run(R"({"connected":{"from":)" + anchor("a") +
                    R"(,"depth":1,"direction":"both"},"limit":10})");
  ASSERT_OK(around);
  got = page(*around);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"b", "c", "f", "h"}));
}

TEST_F(PlanFind, FilterNarrowsTheNeighbours) {
  auto r = run(R"({"filter":{"category":"x"},"connected":{"from":)" +
               anchor("a") + R"(,"depth":2,"direction":"out"},"limit":10})");
  ASSERT_OK(r);
  Names got = page(*r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"b", "c", "d"}));  // h is y
  EXPECT_EQ(r->neighbours, 4u);
  EXPECT_EQ(r->filtered, 3u);
  EXPECT_EQ(stages(*r), (Names{"graph", "filter", "page"}));
}

TEST_F(PlanFind, VisibilityExclusion) {
  auto one = run(R"({"filter":{"category":"x"},"excludeVisibility":["private"],"limit":10})");
  ASSERT_OK(one);
  EXPECT_EQ(page(*one), (Names{"a", "c", "d", "e"}));
  EXPECT_EQ(one->filtered, 5u);
  EXPECT_EQ(one->total, 4u);
  EXPECT_EQ(stages(*one), (Names{"filter", "visibility", "page"}));

  auto two = run(R"({"filter":{"category":"x"},"excludeVisibility":["private","hidden"],"limit":10})");
  ASSERT_OK(two);
  EXPECT_EQ(page(*two), (Names{"a", "c", "e"}));

  // Removing every candidate: filtered keeps the count before it.
  auto all = run(R"({"connected":{"from":)" + anchor("c") +
                 R"(,"depth":1,"direction":"out"},"excludeVisibility":["hidden"],"limit":10})");
  ASSERT_OK(all);
  EXPECT_STREQ(all->empty_at, "visibility");
  EXPECT_EQ(all->filtered, 1u);
  EXPECT_EQ(all->total, 0u);
  EXPECT_EQ(stages(*all), (Names{"graph", "visibility"}));

  // A value holding quotes stays one value: written by hand it would
  // become a second "system.visibility" member (the last one wins) and
  // exclude b.
  auto quoted = run(
      R"({"filter":{"category":"x"},"excludeVisibility":["zzz\",\"system.visibility\":\"private"],"limit":10})");
  ASSERT_OK(quoted);
  EXPECT_EQ(page(*quoted), (Names{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(visibility_filter_json({"a\"b"}), R"({"system.visibility":"a\"b"})");
  EXPECT_EQ(visibility_filter_json({"p", "q"}),
            R"({"system.visibility":{"oneOf":["p","q"]}})");
}

TEST_F(PlanFind, OffsetBeyondTheCandidates) {
  auto r = run(R"({"filter":{"category":"y"},"limit":2,"offset":7})");
  ASSERT_OK(r);
  EXPECT_TRUE(r->ints.empty());
  EXPECT_STREQ(r->empty_at, "none");
  EXPECT_EQ(r->total, 3u);
}

TEST_F(PlanFind, RefusalsCarryThePrefix) {
  auto subtypes = run(R"({"connected":{"from":)" + anchor("a") +
                      R"(,"depth":1,"direction":"out","subtypes":[]},"limit":1})");
  ASSERT_FALSE(subtypes.is_ok());
  EXPECT_TRUE(subtypes.error().message().starts_with(
      "findPlan: connected.subtypes is not served by the native planner yet"));
  EXPECT_OK(validate_find_plan(R"({"connected":{"from":"a","depth":1,"direction":"out","subtypes":[]},"limit":1})"));

  auto bad = validate_find_plan(R"({"limit":0,"filter":{}})");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_TRUE(bad.error().message().starts_with("findPlan: limit must be ≥ 1"));

  auto unserved = run(R"({"filter":{"category":"x"},"orderBy":{"field":"nope","descending":false},"limit":1})");
  ASSERT_FALSE(unserved.is_ok());
  EXPECT_EQ(unserved.error().message(),
            "findPlan: orderBy 'nope' is not column-store-served on this "
            "korvel — ordering it would read one value per candidate row from "
            "canonical storage. Order by an index-served field, or rebuild the "
            "metadata index so 'nope' is column-indexed");
}

TEST_F(PlanFind, CandidatesWithoutUuid) {
  // c loses its UUID but stays in the metadata postings.
  ASSERT_TRUE(mapper_->remove(*durable::parse_uuid_hex(uuid_of("c"))).is_ok());
  // Unordered: c neither counts towards the offset nor fills the page.
  auto paged = run(R"({"filter":{"category":"x"},"limit":2,"offset":1})");
  ASSERT_OK(paged);
  EXPECT_EQ(page(*paged), (Names{"b", "d"}));
  EXPECT_EQ(paged->total, 5u);
  // Ordered: positions count, c's place is dropped from the page.
  store_.append_numeric("n", ints_["a"], 1);
  store_.append_numeric("n", ints_["b"], 2);
  store_.append_numeric("n", ints_["c"], 3);
  store_.append_numeric("n", ints_["d"], 4);
  auto ordered = run(R"({"filter":{"category":"x"},"orderBy":{"field":"n","descending":false},"limit":3})");
  ASSERT_OK(ordered);
  // k = 3 rows are selected (a, b, c); c has no UUID and is left out,
  // and the place goes to the first entity without a value.
  EXPECT_EQ(page(*ordered), (Names{"a", "b", "e"}));
  EXPECT_EQ(ordered->ordered, 3u);
  EXPECT_EQ(stages(*ordered), (Names{"filter", "order"}));
}

// ---- Ordering ---------------------------------------------------------------

class OrderByColumn : public PlanFind {
 protected:
  // The ordered names of every entity of the fixture, k = 8 unless given.
  Names order(const std::string& field, bool descending, uint64_t k = 8) {
    codecs::PostingList all(IdSpace::kU32);
    for (const auto& [name, i] : ints_) EXPECT_TRUE(all.add(i).is_ok());
    auto r = order_by_column(*index_, store_, all, field, descending, k);
    EXPECT_OK(r);
    Names out;
    if (r.is_ok())
      for (uint64_t i : *r) out.push_back(names_[i]);
    return out;
  }
};

TEST_F(OrderByColumn, TiesByUuidBothWaysThenTheRestByUuid) {
  // a, c, e share 5; g has 9; b has 1. UUID order is h..a.
  for (const char* n : {"a", "c", "e"}) store_.append_numeric("n", ints_[n], 5);
  store_.append_numeric("n", ints_["g"], 9);
  store_.append_numeric("n", ints_["b"], 1);
  EXPECT_EQ(order("n", false),
            (Names{"b", "e", "c", "a", "g", "h", "f", "d"}));
  EXPECT_EQ(order("n", true),
            (Names{"g", "e", "c", "a", "b", "h", "f", "d"}));
  // k bounds both parts.
  EXPECT_EQ(order("n", true, 2), (Names{"g", "e"}));
  EXPECT_EQ(order("n", false, 6), (Names{"b", "e", "c", "a", "g", "h"}));
}

TEST_F(OrderByColumn, FloatsNonFiniteLastAndSignedZeros) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  store_.append_float("f", ints_["a"], nan);
  store_.append_float("f", ints_["b"], 2.5);
  store_.append_float("f", ints_["c"], -inf);
  store_.append_float("f", ints_["d"], 0.0);
  store_.append_float("f", ints_["e"], -0.0);
  store_.append_float("f", ints_["f"], inf);
  EXPECT_EQ(order("f", false),
            (Names{"e", "d", "b", "f", "c", "a", "h", "g"}));
  EXPECT_EQ(order("f", true),
            (Names{"b", "d", "e", "f", "c", "a", "h", "g"}));
}

TEST_F(OrderByColumn, TextsByUnsignedBytes) {
  store_.append_string("s", ints_["a"], "\xC3\xA9");  // é
  store_.append_string("s", ints_["b"], "a");
  store_.append_string("s", ints_["c"], "B");
  store_.append_string("s", ints_["d"], "ab");
  EXPECT_EQ(order("s", false, 4), (Names{"c", "b", "d", "a"}));
}

TEST_F(OrderByColumn, ServedFieldsAndDeletedRows) {
  // A field never held is refused whatever the candidates are.
  codecs::PostingList none(IdSpace::kU32);
  EXPECT_FALSE(order_by_column(*index_, store_, none, "n", false, 1).is_ok());
  // Flushed and not loaded back: refused until the segment is loaded.
  store_.append_numeric("n", ints_["a"], 3);
  store_.append_numeric("n", ints_["b"], 4);
  auto bytes = store_.flush_tail_buffer("n", 0);
  ASSERT_OK(bytes);
  ASSERT_TRUE(bytes->has_value());
  EXPECT_FALSE(order_by_column(*index_, store_, none, "n", false, 1).is_ok());
  ASSERT_OK(store_.load_segment_from_buffer(
      "n", "7", std::span<const uint8_t>((*bytes)->data(), (*bytes)->size())));
  EXPECT_EQ(order("n", true, 3), (Names{"b", "a", "h"}));
  // Every row deleted: the field is still served; all land in the rest.
  store_.delete_entity("n", ints_["a"]);
  store_.delete_entity("n", ints_["b"]);
  EXPECT_EQ(order("n", false, 3), (Names{"h", "g", "f"}));
}

TEST_F(OrderByColumn, ValuedCandidateWithoutUuidIsLeftOut) {
  store_.append_numeric("n", ints_["a"], 1);
  store_.append_numeric("n", ints_["b"], 2);
  ASSERT_TRUE(mapper_->remove(*durable::parse_uuid_hex(uuid_of("a"))).is_ok());
  EXPECT_EQ(order("n", false, 3), (Names{"b", "h", "g"}));
}

}  // namespace plan_find_test
}  // namespace
}  // namespace tavrin::query_planner

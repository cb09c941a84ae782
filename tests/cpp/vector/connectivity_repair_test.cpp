#include "vector/connectivity_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "vector/self_recall_sweep.h"

namespace tavrin::vector {
namespace {
namespace connectivity_repair_test {

using testing::all_rows;
using testing::Ids;
using testing::make_rows;
using testing::Points;

std::string lines_of(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += "[tavrin:diskann] " + m + "\n";
  return out;
}

const std::string kStoppedTail =
    " node(s) remain unreachable (every anchor candidate row is saturated "
    "with protected repair edges); recall for those rows is broken and this "
    "build should not ship";

struct RepairCase {
  const char* name;
  std::vector<float> xs;  // points on a line; node 0 is the entry point
  std::vector<Ids> rows;
  uint64_t max_degree;
  RepairOutcome want;
  std::vector<Ids> want_rows;
  std::vector<std::string> want_lines;
  std::optional<uint64_t> round_limit = std::nullopt;
  uint64_t search_list_size = 8;
};

TEST(ConnectivityRepair, CraftedGraphs) {
  const std::vector<RepairCase> cases = {
      {"whole graph: one sweep, no line",
       {0, 1, 2, 3}, {{1}, {2}, {3}, {0}}, 2, {1, 0, 0},
       {{1}, {2}, {3}, {0}}, {}},
      {"single node", {4}, {{}}, 2, {1, 0, 0}, {{}}, {}},
      // Exact duplicates of node 3 fill a list of 2 at distance 0: reached.
      {"duplicates fill the list", {5, 0, 0, 0}, {{1, 2}, {}, {}, {}}, 2,
       {1, 0, 0}, {{1, 2}, {}, {}, {}}, {}, std::nullopt, 2},
      // 2 is nearest 1, whose row has room: one edge, nothing evicted.
      {"free anchor slot", {0, 5, 6}, {{1}, {0}, {}}, 2, {2, 1, 0},
       {{1}, {0, 2}, {}},
       {"connectivity repair reached a clean fixpoint after 2 round(s) (1 "
        "reconnected, 0 unreachable)"}},
      // Anchor 0 is full of 1 (one in-edge, farthest), 2 and 3 (two
      // in-edges each): 3, the farther of the two, is evicted and stays
      // reachable through 2.
      {"evicts a node with two in-edges, the farthest",
       {0, -100, 5, -20, 1}, {{1, 2, 3}, {}, {3}, {2}, {}}, 3, {2, 1, 0},
       {{1, 2, 4}, {}, {3}, {2}, {}},
       {"connectivity repair reached a clean fixpoint after 2 round(s) (1 "
        "reconnected, 0 unreachable)"}},
      // 2 and 3 both have two in-edges at equal distance: the earlier slot.
      {"equal distance keeps the earlier slot",
       {0, -100, 5, -5, 1}, {{1, 2, 3}, {}, {3}, {2}, {}}, 3, {2, 1, 0},
       {{1, 4, 3}, {}, {3}, {2}, {}},
       {"connectivity repair reached a clean fixpoint after 2 round(s) (1 "
        "reconnected, 0 unreachable)"}},
      // Every neighbour has one in-edge: the farthest (1) goes, becomes
      // unreachable, and is reconnected in the second round through 3.
      {"evicted node reconnected next round",
       {0, -100, 5, -20, 1}, {{1, 2, 3}, {}, {}, {}, {}}, 3, {3, 2, 0},
       {{4, 2, 3}, {}, {}, {1}, {}},
       {"connectivity repair reached a clean fixpoint after 3 round(s) (2 "
        "reconnected, 0 unreachable)"}},
      // Repairing 2 makes 3 findable, so the walk toward 3 lists 3 itself
      // first: skipped (never a self-loop); 2 already holds 3, a repair
      // without a new edge.
      {"self anchor skipped, anchor already holding the node",
       {0, -10, 1, 2}, {{1}, {0}, {3}, {}}, 2, {2, 2, 0},
       {{1, 2}, {0}, {3}, {}},
       {"connectivity repair reached a clean fixpoint after 2 round(s) (2 "
        "reconnected, 0 unreachable)"}},
      // R 1. Round 1: 2 evicts 1 from the entry's row, 3 takes 2's free
      // slot, 4 finds every anchor (3, 2, 0) full of protected nodes. Round
      // 2: 1 and 4 find no anchor: no progress.
      {"all anchors protected: STOPPED",
       {0, -10, 1, 2, 3}, {{1}, {0}, {}, {2}, {}}, 1, {2, 2, 2},
       {{2}, {0}, {3}, {2}, {}},
       {"connectivity repair: 1 node(s) found no evictable anchor slot this "
        "round (2 repaired)",
        "connectivity repair: 2 node(s) found no evictable anchor slot this "
        "round (0 repaired)",
        "connectivity repair STOPPED after 2 round(s): no progress possible "
        "\u2014 2" + kStoppedTail}},
      // Round limit 1: the one round's repair is checked by a sweep that
      // opens no round.
      {"round limit reached, then clean", {0, 5, 6}, {{1}, {0}, {}}, 2,
       {1, 1, 0}, {{1}, {0, 2}, {}},
       {"connectivity repair reached a clean fixpoint after 1 round(s) (1 "
        "reconnected, 0 unreachable)"},
       1},
      {"round limit reached, FAILED",
       {0, -100, 5, -20, 1}, {{1, 2, 3}, {}, {}, {}, {}}, 3, {1, 1, 1},
       {{4, 2, 3}, {}, {}, {}, {}},
       {"connectivity repair FAILED to converge after 1 rounds \u2014 1 "
        "node(s) remain unreachable from the entry point; recall for those "
        "rows is broken and this build should not ship"},
       1},
  };
  for (const RepairCase& c : cases) {
    Points points = Points::line(c.xs);
    auto rows = make_rows(c.rows, c.max_degree);
    ::testing::internal::CaptureStderr();
    const RepairOutcome got =
        c.round_limit
            ? connectivity_repair_with_round_limit(points.source(), *rows, 0,
                                                   c.max_degree,
                                                   c.search_list_size,
                                                   *c.round_limit)
            : connectivity_repair(points.source(), *rows, 0, c.max_degree,
                                  c.search_list_size);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.rounds, c.want.rounds) << c.name;
    EXPECT_EQ(got.repaired, c.want.repaired) << c.name;
    EXPECT_EQ(got.unreachable, c.want.unreachable) << c.name;
    EXPECT_EQ(all_rows(*rows), c.want_rows) << c.name;
    EXPECT_EQ(err, lines_of(c.want_lines)) << c.name;
  }
}

TEST(SelfRecallSweep, WalkFindsTable) {
  //  node: 0 (entry)  1  2  3
  //  x:    5          0  0  0
  Points points = Points::line({5, 0, 0, 0});
  auto rows = make_rows({{1, 2}, {}, {}, {}}, 2);
  struct Case {
    uint32_t t;
    uint64_t list_size;
    bool want;
  };
  const std::vector<Case> cases = {
      {0, 1, true},   // the entry point
      {1, 8, true},   // in the entry's row
      {3, 2, true},   // unlinked, but the list fills with its duplicates
      {3, 3, false},  // the list's last entry is the entry at 25
      {3, 1, true},
  };
  SweepScratch scratch;
  for (const Case& c : cases)
    EXPECT_EQ(walk_finds(points.source(), *rows, 0, c.t, c.list_size, scratch),
              c.want)
        << c.t << " " << c.list_size;
  // The entry point is found whatever its row holds.
  auto empty = make_rows({{}, {}, {}, {}}, 2);
  EXPECT_EQ(self_recall_sweep(points.source(), *empty, 2, 3),
            (std::vector<uint8_t>{0, 0, 1, 0}));
}

TEST(SelfRecallSweep, PoolFlagsMatchOneWalkPerNode) {
  // Sparse random rows leave part of the graph unreachable.
  const uint32_t n = 1500;
  std::mt19937 rng(3);
  std::vector<float> xs(n);
  for (float& x : xs) x = float(rng() % 10000);
  Points points = Points::line(xs);
  std::vector<Ids> start(n);
  for (uint32_t i = 0; i < n; ++i)
    if (rng() % 3 != 0) start[i] = {uint32_t(rng() % n)};
  for (uint32_t i = 0; i < n; ++i)
    if (!start[i].empty() && start[i][0] == i) start[i].clear();
  auto rows = make_rows(start, 2);
  const std::vector<uint8_t> flags =
      self_recall_sweep(points.source(), *rows, 7, 4);
  ASSERT_EQ(flags.size(), n);
  SweepScratch scratch;
  size_t found = 0;
  for (uint32_t t = 0; t < n; ++t) {
    ASSERT_EQ(flags[t], walk_finds(points.source(), *rows, 7, t, 4, scratch) ? 1 : 0) << t;
    found += flags[t];
  }
  EXPECT_GT(found, 1u);
  EXPECT_LT(found, n);
}

// Rows whose reads are counted: the rows a walk reads, to compare with the
// rows it says it expanded.
class ReadCountingRows : public NeighborRows {
 public:
  explicit ReadCountingRows(const NeighborRows& rows) : rows_(rows) {}
  uint64_t node_count() const override { return rows_.node_count(); }
  uint64_t max_degree() const override { return rows_.max_degree(); }
  void read_row(uint32_t r, std::vector<uint32_t>& out) const override {
    read.push_back(r);
    rows_.read_row(r, out);
  }
  void replace_row(uint32_t, std::span<const uint32_t>) override {
    ADD_FAILURE() << "a walk replaced a row";
  }
  TryAddOutcome try_add_neighbor(uint32_t, uint32_t) override {
    ADD_FAILURE() << "a walk added to a row";
    return {};
  }
  mutable Ids read;

 private:
  const NeighborRows& rows_;
};

// Sparse random rows on a line: part of the graph unreachable from node 7.
std::vector<Ids> sparse_rows(uint32_t n, std::mt19937& rng) {
  std::vector<Ids> start(n);
  for (uint32_t i = 0; i < n; ++i)
    if (rng() % 3 != 0) start[i] = {uint32_t(rng() % n)};
  for (uint32_t i = 0; i < n; ++i)
    if (!start[i].empty() && start[i][0] == i) start[i].clear();
  return start;
}

TEST(SelfRecallSweep, ExpandedRowsAreTheRowsTheWalkReads) {
  const uint32_t n = 600;
  std::mt19937 rng(5);
  std::vector<float> xs(n);
  for (float& x : xs) x = float(rng() % 10000);
  Points points = Points::line(xs);
  auto rows = make_rows(sparse_rows(n, rng), 2);
  ReadCountingRows counting(*rows);
  SweepScratch scratch;
  Ids expanded = {12345};  // emptied first
  size_t found = 0;
  for (uint32_t t = 0; t < n; ++t) {
    counting.read.clear();
    const bool got = walk_finds(points.source(), counting, 7, t, 4, scratch,
                                &expanded);
    ASSERT_EQ(expanded, counting.read) << t;
    ASSERT_EQ(got, walk_finds(points.source(), *rows, 7, t, 4, scratch)) << t;
    found += got;
  }
  EXPECT_GT(found, 1u);
  EXPECT_LT(found, n);
}

// A few edges added (into rows with room) and rows replaced, each changed
// row flagged in `changed` (emptied first); every other round the row of
// the entry point 7 too, which every walk expands, so that flags change.
void change_rows(NeighborRows& rows, int round, std::mt19937& rng,
                 std::vector<uint8_t>& changed) {
  const uint32_t n = static_cast<uint32_t>(rows.node_count());
  std::fill(changed.begin(), changed.end(), 0);
  if (round % 2 == 1) {
    const Ids row = {uint32_t(rng() % n), uint32_t(rng() % n)};
    if (row[0] != row[1] && row[0] != 7 && row[1] != 7) {
      rows.replace_row(7, row);
      changed[7] = 1;
    }
  }
  for (int k = 0; k < 20; ++k) {
    const uint32_t a = rng() % n;
    const uint32_t b = rng() % n;
    if (a == b) continue;
    if (k % 2 == 0) {
      if (rows.try_add_neighbor(a, b).kind == TryAddOutcome::Kind::kAdded)
        changed[a] = 1;
    } else {
      const Ids row = {b};
      rows.replace_row(a, row);
      changed[a] = 1;
    }
  }
}

// The repeated sweep, after rows are added to and replaced between runs,
// gives the flags of a fresh sweep each time, though it walks again only
// the nodes whose walks met a changed row.
TEST(SelfRecallSweep, RepeatedRunsMatchAFreshSweepAfterChanges) {
  const uint32_t n = 1500;
  std::mt19937 rng(3);
  std::vector<float> xs(n);
  for (float& x : xs) x = float(rng() % 10000);
  Points points = Points::line(xs);
  auto rows = make_rows(sparse_rows(n, rng), 3);
  SelfRecallSweep sweep(points.source(), *rows, 7, 4);
  std::vector<uint8_t> changed(n, 0);
  std::vector<uint8_t> flags = sweep.run(changed);
  ASSERT_EQ(flags, self_recall_sweep(points.source(), *rows, 7, 4));
  size_t flips = 0;
  for (int round = 0; round < 6; ++round) {
    change_rows(*rows, round, rng, changed);
    const std::vector<uint8_t> fresh =
        self_recall_sweep(points.source(), *rows, 7, 4);
    const std::vector<uint8_t>& got = sweep.run(changed);
    ASSERT_EQ(got, fresh) << "round " << round;
    for (uint32_t t = 0; t < n; ++t) flips += got[t] != flags[t];
    flags = got;
  }
  EXPECT_GT(flips, 0u);  // the changes did move flags
  EXPECT_TRUE(sweep.incremental());  // the default budget holds these walks
}

// Sweeps over the same changing rows with budgets on either side of the
// bytes their kept walks take: each run gives a fresh sweep's flags, the
// sweeps within budget walk again only some nodes, and the others walk
// every node from the run that passed the budget on. Three random edges a
// row (none for a sixth of the rows) and a list of 8 make walks that wander
// over many rows; ids up to 20000 give differences of one to three bytes.
TEST(SelfRecallSweep, BudgetFallbackGivesTheFreshFlags) {
  const uint32_t n = 20000;
  std::mt19937 rng(11);
  std::vector<float> xs(n);
  for (float& x : xs) x = float(rng() % 100000);
  Points points = Points::line(xs);
  std::vector<Ids> start(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (rng() % 6 == 0) continue;
    while (start[i].size() < 3) {
      const uint32_t v = rng() % n;
      if (v != i && std::find(start[i].begin(), start[i].end(), v) ==
                        start[i].end())
        start[i].push_back(v);
    }
  }
  auto rows = make_rows(start, 4);
  constexpr uint64_t kList = 8;
  std::vector<uint8_t> changed(n, 0);
  const std::vector<uint8_t> first =
      self_recall_sweep(points.source(), *rows, 7, kList);

  // The bytes of the first run's walks.
  SelfRecallSweep probe(points.source(), *rows, 7, kList, UINT64_MAX);
  ASSERT_EQ(probe.run(changed), first);
  const uint64_t first_bytes = probe.kept_bytes();
  ASSERT_GT(first_bytes, 0u);

  struct Case {
    const char* name;
    uint64_t budget;
    int falls_back_at;  // the run that passes the budget; -1: none
  };
  const std::vector<Case> cases = {
      {"unbounded", UINT64_MAX, -1},
      {"no bytes", 0, 0},
      {"one byte short of the first run", first_bytes - 1, 0},
      {"the first run's bytes exactly", first_bytes, 1},
  };
  std::vector<std::unique_ptr<SelfRecallSweep>> sweeps;
  for (const Case& c : cases) {
    sweeps.push_back(std::make_unique<SelfRecallSweep>(points.source(), *rows,
                                                       7, kList, c.budget));
    const SelfRecallSweep& sweep = *sweeps.back();
    ASSERT_EQ(sweeps.back()->run(changed), first) << c.name;
    EXPECT_EQ(sweep.incremental(), c.falls_back_at != 0) << c.name;
    EXPECT_EQ(sweep.kept_bytes(), sweep.incremental() ? first_bytes : 0)
        << c.name;
    EXPECT_EQ(sweep.last_walked(), n) << c.name;
  }
  bool walked_fewer = false;  // the unbounded sweep skipped nodes
  size_t flips = 0;
  std::vector<uint8_t> flags = first;
  for (int round = 0; round < 6; ++round) {
    // Round 0 adds an edge to every row with room: more of the graph
    // reachable, longer walks, more rows kept.
    std::fill(changed.begin(), changed.end(), 0);
    if (round == 0) {
      for (uint32_t a = 0; a < n; ++a) {
        const uint32_t b = rng() % n;
        if (a != b &&
            rows->try_add_neighbor(a, b).kind == TryAddOutcome::Kind::kAdded)
          changed[a] = 1;
      }
    } else {
      change_rows(*rows, round, rng, changed);
    }
    const std::vector<uint8_t> fresh =
        self_recall_sweep(points.source(), *rows, 7, kList);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SelfRecallSweep& sweep = *sweeps[i];
      const bool was_incremental = sweep.incremental();
      ASSERT_EQ(sweep.run(changed), fresh) << c.name << ", round " << round;
      const int run = round + 1;
      const bool incremental = c.falls_back_at < 0 || run < c.falls_back_at;
      EXPECT_EQ(sweep.incremental(), incremental) << c.name << ", run " << run;
      if (!incremental) EXPECT_EQ(sweep.kept_bytes(), 0u) << c.name;
      // Without kept walks a run walks every node.
      if (!was_incremental)
        EXPECT_EQ(sweep.last_walked(), n) << c.name << ", run " << run;
      if (i == 0) walked_fewer |= sweep.last_walked() < n;
    }
    // The fixture's premise: round 0 grew the kept walks past the first's.
    if (round == 0) ASSERT_GT(sweeps[0]->kept_bytes(), first_bytes);
    for (uint32_t t = 0; t < n; ++t) flips += fresh[t] != flags[t];
    flags = fresh;
  }
  EXPECT_TRUE(walked_fewer);
  EXPECT_GT(flips, 0u);

  // The kept rows are exactly each walk's: with one row marked changed, a
  // sweep walks again the nodes whose walk expands it, and no other.
  std::vector<uint32_t> walks_through(n, 0);
  SweepScratch scratch;
  Ids expanded;
  for (uint32_t t = 0; t < n; ++t) {
    walk_finds(points.source(), *rows, 7, t, kList, scratch, &expanded);
    for (const uint32_t r : expanded) ++walks_through[r];
  }
  // Forty of the rows some walk expands, and a few that no walk does.
  Ids met;
  for (uint32_t r = 0; r < n; ++r)
    if (walks_through[r] != 0) met.push_back(r);
  ASSERT_GT(met.size(), 40u);
  Ids marked;
  for (size_t k = 0; k < 40; ++k) marked.push_back(met[k * met.size() / 40]);
  for (uint32_t r = 0, unmet = 0; r < n && unmet < 5; ++r)
    if (walks_through[r] == 0 && ++unmet) marked.push_back(r);
  for (const uint32_t r : marked) {
    std::fill(changed.begin(), changed.end(), 0);
    changed[r] = 1;
    for (size_t i = 0; i < cases.size(); ++i) {
      SelfRecallSweep& sweep = *sweeps[i];
      // Past the budget, one run shows the whole walk.
      if (!sweep.incremental() && r != marked.front()) continue;
      ASSERT_EQ(sweep.run(changed), flags) << cases[i].name << ", row " << r;
      EXPECT_EQ(sweep.last_walked(), sweep.incremental() ? walks_through[r] : n)
          << cases[i].name << ", row " << r;
    }
  }
}

}  // namespace connectivity_repair_test
}  // namespace
}  // namespace tavrin::vector

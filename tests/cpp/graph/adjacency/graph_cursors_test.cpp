/*
 * Tests reading the graph's relationships in pages. Opening a cursor returns a handle, each call
 * with that handle returns the next batch, and a batch that is not done carries a token from which
 * a new cursor can continue. The helpers build an index, add verbs and flatten batches into
 * tuples, so pages can be joined and compared with the expected list. The tests cover the token
 * text, scans, walks from seeds, idle expiry on a manual clock, and what happens to a cursor and
 * its pin when it fails or is closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_cursors_test {

using Record = std::tuple<uint64_t, uint64_t, uint64_t, uint16_t>;
using std::chrono::nanoseconds;

std::string uuid(uint64_t n) {
  return ::tavrin::testing::numbered_uuid("6f1c2a40-d9e3-4c1b-8a77-", n);
}

std::unique_ptr<GraphAdjacencyIndex> open_index(GraphAdjacencyOptions o = {}) {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// The ASSERT here ends only this helper, not the test that calls it, so a failed add is reported
// while the test runs on.
void add(GraphAdjacencyIndex& index, uint64_t verb, uint64_t source,
         uint64_t target, uint32_t type = 3) {
  auto r = index.add_verb(uuid(verb), source, target, type, "", 1);
  ASSERT_TRUE(r.is_ok()) << r.error().message();
}

// Tuples hold source, target, verb and type in that order, so comparing or sorting them follows
// the scan order. When the batch has no verb ints the third field is 0, which is also the int of
// the first verb added.
std::vector<Record> records_of(const TraversalResult& r) {
  std::vector<Record> out;
  for (size_t i = 0; i < r.edge_sources.size(); ++i)
    out.emplace_back(r.edge_sources[i], r.edge_targets[i],
                     r.edge_verbs.empty() ? 0 : r.edge_verbs[i],
                     r.edge_types[i]);
  return out;
}

GraphCursorBatch next(GraphAdjacencyIndex& index, const std::string& handle,
                      uint32_t max_rows) {
  auto batch = index.graph_cursor_next(handle, max_rows);
  EXPECT_TRUE(batch.is_ok()) << batch.error().message();
  return batch.is_ok() ? std::move(*batch) : GraphCursorBatch{};
}

// Asks for the full projection, which makes batches carry verb ints; a test that wants them left
// out has to call graph_cursor_open itself. The request is taken by value, so the caller's copy
// keeps its own projection.
std::string open(GraphAdjacencyIndex& index, GraphCursorOpenRequest request) {
  request.projection = "full";
  auto handle = index.graph_cursor_open(request);
  EXPECT_TRUE(handle.is_ok()) << handle.error().message();
  return handle.is_ok() ? *handle : "";
}

// A random graph with dead verbs (removed), moved verbs (re-added with other
// endpoints, leaving a stale tree entry) and part of its entries flushed to
// tables; returns its live relationships as the scan orders them.
std::vector<Record> random_graph(GraphAdjacencyIndex& index, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::map<uint64_t, Record> live;  // verb -> record
  // Adding the verbs once in ascending order gives verb n the int n, because ints follow the order
  // of first adds. The expected records rely on this, so this loop must not skip or reorder verbs.
  for (uint64_t verb = 0; verb < 400; ++verb) {
    const uint64_t s = rng() % 60, t = rng() % 60;
    const uint16_t type = static_cast<uint16_t>(rng() % 5);
    add(index, verb, s, t, type);
    live[verb] = {s, t, verb, type};
    // The first 201 verbs are flushed here and the rest are added afterwards, so a scan has to
    // merge tables with later entries, and the removals and moves below also hit flushed ones.
    if (verb == 200)
      for (const char* tree :
           {"source", "target", "verbs-source", "verbs-target"})
        EXPECT_TRUE(index.flush_tree(tree).has_value());
  }
  // Removes 58 verbs: 0, 7, 14 and so on up to 399.
  for (uint64_t verb = 0; verb < 400; verb += 7) {
    EXPECT_TRUE(index.remove_verb_by_id_only(uuid(verb), 2).is_ok());
    live.erase(verb);
  }
  // Re-adds 37 verbs, six of which were removed just above. Verb 14, for example, comes back and
  // is expected under its old int 14. That leaves 400 - 58 + 6 = 348 live records.
  for (uint64_t verb = 3; verb < 400; verb += 11) {
    const uint64_t s = rng() % 60, t = rng() % 60;
    add(index, verb, s, t, 4);
    live[verb] = {s, t, verb, 4};
  }
  std::vector<Record> out;
  for (const auto& [verb, r] : live) out.push_back(r);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GraphCursorToken, RoundTripsAndRefusesMalformedTexts) {
  // UINT64_MAX fills one field with its largest value, so a field cut short would not survive the
  // round trip. The token takes 30 bytes, written as 60 hex digits.
  const CursorToken token{1, UINT64_MAX, 5, 2};
  const std::string text = encode_cursor_token(token);
  EXPECT_EQ(text.size(), 60u);
  EXPECT_EQ(text.substr(0, 12), "474355520101");
  auto back = decode_cursor_token(text);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(*back, token);
  // An upper-case text must decode as well; the UINT64_MAX field makes sure there are letters
  // among the digits.
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(decode_cursor_token(upper).is_ok());

  // Changes the first byte only, which belongs to the magic. The version follows as the fifth
  // byte, at digits 8 and 9.
  std::string foreign = text;
  foreign.replace(0, 2, "48");
  std::string version2 = text;
  version2.replace(8, 2, "02");
  const std::string prefix = "graphCursorOpen: cursor resume token ";
  // Each input breaks one rule and pins down which check answers. An odd 59 digits is reported as
  // bad hex, not as a wrong length, while the empty text is valid hex of 0 bytes and fails on
  // length. The inputs ending in "g1" and " 1" keep 60 characters, so only the bad digit can be
  // the cause.
  const std::pair<std::string, std::string> cases[] = {
      {text.substr(0, 59), "is not valid hex"},
      {text.substr(0, 58) + "g1", "is not valid hex"},
      {text.substr(0, 58) + " 1", "is not valid hex"},
      {text.substr(0, 58), "has wrong length (29 != 30)"},
      {"", "has wrong length (0 != 30)"},
      {text + "00", "has wrong length (31 != 30)"},
      {foreign, "has a foreign/corrupt magic"},
      {version2, "version 2 unsupported (expected 1)"},
  };
  for (const auto& [input, message] : cases) {
    auto r = decode_cursor_token(input);
    ASSERT_FALSE(r.is_ok()) << input;
    EXPECT_EQ(r.error().message(), prefix + message) << input;
  }
}

TEST(GraphCursor, RandomBatchesConcatenateToTheScanAndResumeFromAnyToken) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    auto index = open_index();
    const std::vector<Record> want = random_graph(*index, seed);
    std::mt19937_64 rng(seed * 77);
    const std::string handle = open(*index, {});
    std::vector<Record> got;
    // The bound ends the loop even if a cursor stops advancing; the final comparison then fails
    // instead of the test hanging.
    for (int guard = 0; guard < 1000; ++guard) {
      // Sizes run from 0 to 39. A size of 0 counts as 1, hence the lower limit of 1 in the check
      // on the row count.
      const uint32_t max_rows = static_cast<uint32_t>(rng() % 40);
      GraphCursorBatch batch = next(*index, handle, max_rows);
      std::vector<Record> rows = records_of(batch.subgraph);
      EXPECT_LE(rows.size(), std::max<uint32_t>(max_rows, 1));
      got.insert(got.end(), rows.begin(), rows.end());
      if (batch.done) {
        EXPECT_FALSE(batch.cursor.has_value());
        break;
      }
      ASSERT_TRUE(batch.cursor.has_value());
      // A cursor reopened from this token returns what continuing returns.
      GraphCursorOpenRequest resume;
      resume.token = *decode_cursor_token(*batch.cursor);
      // The second cursor is opened, read and closed before the first one moves on, so this also
      // shows that one cursor does not disturb the position of another.
      const std::string other = open(*index, resume);
      const uint32_t ahead = static_cast<uint32_t>(rng() % 40 + 1);
      GraphCursorBatch resumed = next(*index, other, ahead);
      index->graph_cursor_close(other);
      // Both cursors must be asked for the same number of rows, or their batches could not be
      // compared.
      GraphCursorBatch continued = next(*index, handle, ahead);
      EXPECT_EQ(records_of(resumed.subgraph), records_of(continued.subgraph));
      EXPECT_EQ(resumed.subgraph.nodes, continued.subgraph.nodes);
      // Equal token texts mean that a token describes the position in the walk and does not depend
      // on the handle that produced it.
      EXPECT_EQ(resumed.cursor, continued.cursor);
      EXPECT_EQ(resumed.done, continued.done);
      // Reading ahead moved the main cursor, so its rows have to be collected here too. The
      // resumed rows are the same records and are left out, or they would count twice.
      std::vector<Record> more = records_of(continued.subgraph);
      got.insert(got.end(), more.begin(), more.end());
      if (continued.done) break;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(GraphCursor, BatchShapesAndEdges) {
  auto index = open_index();
  {  // an empty graph: done at once, and again
    const std::string h = open(*index, {});
    // A finished cursor stays open: a second call reports done again and does not fail with an
    // unknown handle.
    for (int i = 0; i < 2; ++i) {
      GraphCursorBatch b = next(*index, h, 10);
      EXPECT_TRUE(b.done);
      EXPECT_FALSE(b.cursor.has_value());
      EXPECT_TRUE(b.subgraph.edge_sources.empty());
    }
  }
  add(*index, 0, 1, 2);
  add(*index, 1, 2, 1);
  add(*index, 2, 2, 3);
  const std::string h = open(*index, {});
  // The number is 1 because the cursor on the empty graph took gcur-0.
  EXPECT_EQ(h, "gcur-1");
  GraphCursorBatch first = next(*index, h, 2);
  EXPECT_EQ(records_of(first.subgraph),
            (std::vector<Record>{{1, 2, 0, 3}, {2, 1, 1, 3}}));
  // The four ends 1, 2, 2, 1 come back as distinct nodes in ascending order.
  EXPECT_EQ(first.subgraph.nodes, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(first.subgraph.node_depth.empty());
  EXPECT_FALSE(first.done);
  GraphCursorBatch second = next(*index, h, 2);
  EXPECT_EQ(records_of(second.subgraph), (std::vector<Record>{{2, 3, 2, 3}}));
  EXPECT_TRUE(second.done);

  // maxRows 0 is 1; records ending exactly at maxRows finish the walk.
  GraphCursorOpenRequest plain;
  // Opened without the helper, which would ask for the full projection. This cursor takes the
  // number 2, so the open after the closes below gets gcur-3.
  auto bare = index->graph_cursor_open(plain);  // no verb ints wanted
  ASSERT_TRUE(bare.is_ok());
  GraphCursorBatch one = next(*index, *bare, 0);
  EXPECT_EQ(one.subgraph.edge_sources.size(), 1u);
  EXPECT_TRUE(one.subgraph.edge_verbs.empty());
  // Two records are left and two are asked for, so done arrives with the last rows and no extra
  // empty batch follows.
  EXPECT_TRUE(next(*index, *bare, 2).done);

  // Handles are never reused.
  index->graph_cursor_close(h);
  index->graph_cursor_close(h);  // no error
  EXPECT_EQ(open(*index, {}), "gcur-3");
  auto gone = index->graph_cursor_next(h, 1);
  ASSERT_FALSE(gone.is_ok());
  EXPECT_EQ(gone.error().message(),
            "graphCursorNext: unknown cursor handle 'gcur-1' (already "
            "closed, or never opened)");
}

TEST(GraphCursor, SeededWalks) {
  auto index = open_index();
  add(*index, 0, 1, 2);  // between the seeds
  add(*index, 1, 1, 5);
  add(*index, 2, 6, 1);
  add(*index, 3, 2, 7);
  add(*index, 4, 8, 2);
  GraphCursorOpenRequest both;
  // Seeds are walked in ascending order with repeats dropped, so this list means 1, then 2.
  both.seeds = std::vector<uint64_t>{2, 1, 2};
  const std::string h = open(*index, both);
  std::vector<Record> got;
  for (;;) {
    // Of the five records the third belongs to seed 1 and the fourth to seed 2. Paging by two must
    // carry on over that boundary and still remember that verb 0 was already given for seed 1.
    GraphCursorBatch b = next(*index, h, 2);
    auto rows = records_of(b.subgraph);
    got.insert(got.end(), rows.begin(), rows.end());
    if (b.done) break;
  }
  // Seed 1: its out- and in-steps ascending; seed 2: verb 0 again skipped.
  EXPECT_EQ(got, (std::vector<Record>{{1, 2, 0, 3},
                                      {1, 5, 1, 3},
                                      {6, 1, 2, 3},
                                      {2, 7, 3, 3},
                                      {8, 2, 4, 3}}));

  // Direction "out" from reordered seeds with repeats, resumed from every
  // token, equals continuing.
  GraphCursorOpenRequest out;
  // Only steps leaving the seeds count: verbs 0 and 1 from node 1, then verb 3 from node 2. Verbs
  // 2 and 4 arrive at the seeds and are left out.
  out.direction = "out";
  out.seeds = std::vector<uint64_t>{1, 2};
  const std::string walk = open(*index, out);
  for (;;) {
    GraphCursorBatch b = next(*index, walk, 1);
    if (b.done) break;
    GraphCursorOpenRequest resume;
    resume.direction = "out";
    // Reduces to the same ascending list 1, 2 as the original seeds, so the position in the token
    // means the same place in both walks.
    resume.seeds = std::vector<uint64_t>{2, 2, 1};
    resume.token = *decode_cursor_token(*b.cursor);
    const std::string other = open(*index, resume);
    GraphCursorBatch resumed = next(*index, other, 1);
    GraphCursorBatch continued = next(*index, walk, 1);
    EXPECT_EQ(records_of(resumed.subgraph), records_of(continued.subgraph));
    if (continued.done) break;
  }

  // A seeded token needs seeds; an empty seeds array then is an empty walk,
  // while without a token it opens a whole-graph scan.
  GraphCursorOpenRequest seedless;
  // The first field, 1, marks the token as one from a seeded walk, and such a token is refused
  // when the request has no seeds at all. A list that is present but empty passes that check.
  seedless.token = CursorToken{1, kCurrentGeneration, 0, 0};
  auto refused = index->graph_cursor_open(seedless);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message(),
            "graphCursorOpen: resume token is for a seeded cursor but no "
            "seeds were supplied");
  seedless.seeds = std::vector<uint64_t>{};
  GraphCursorBatch empty = next(*index, open(*index, seedless), 5);
  EXPECT_TRUE(empty.done);
  EXPECT_TRUE(empty.subgraph.edge_sources.empty());
  GraphCursorOpenRequest scan;
  scan.seeds = std::vector<uint64_t>{};
  EXPECT_EQ(next(*index, open(*index, scan), 100).subgraph.edge_sources.size(),
            5u);
}

TEST(GraphCursor, IdleCursorsExpireAfterThirtySeconds) {
  // Time moves only when the test advances this clock, so the limit can be checked to the
  // nanosecond without waiting.
  auto clock = std::make_shared<ManualClock>();
  clock->advance(nanoseconds(1000));
  GraphAdjacencyOptions o;
  o.cursor_clock = clock;
  auto index = open_index(o);
  add(*index, 0, 1, 2);
  add(*index, 1, 3, 4);
  const std::string a = open(*index, {});
  const std::string b = open(*index, {});
  clock->advance(std::chrono::seconds(30));  // exactly 30 s: still alive
  // The limit is strict, and this call also renews the cursor's last touch. Cursor a therefore
  // needs more than another 30 s to expire, while b has been idle since it was opened.
  EXPECT_FALSE(next(*index, a, 1).done);
  clock->advance(std::chrono::seconds(30) + nanoseconds(1));
  // The call that finds its cursor expired names the expiry and drops the cursor, so the same call
  // repeated below gets the unknown handle message.
  auto expired = index->graph_cursor_next(a, 1);
  ASSERT_FALSE(expired.is_ok());
  EXPECT_EQ(expired.error().message(),
            "SnapshotExpired: graph cursor 'gcur-0' idle > 30s; reopen with "
            "the last chunk's cursor token to resume");
  EXPECT_EQ(index->graph_cursor_next(a, 1).error().message(),
            "graphCursorNext: unknown cursor handle 'gcur-0' (already "
            "closed, or never opened)");
  // b expired too and was swept by that call.
  EXPECT_EQ(index->graph_cursor_next(b, 1).error().message().rfind(
                "graphCursorNext: unknown cursor handle", 0),
            0u);
  // The sweep of an open and of maintenance takes idle cursors alone.
  const std::string c = open(*index, {});
  clock->advance(std::chrono::seconds(31));
  // Opening d sweeps c, idle for 31 s by now, while d itself starts with a fresh touch.
  const std::string d = open(*index, {});
  EXPECT_FALSE(index->graph_cursor_next(c, 1).is_ok());
  EXPECT_TRUE(index->graph_cursor_next(d, 1).is_ok());
  clock->advance(std::chrono::seconds(31));
  index->sweep_idle_cursors();
  EXPECT_EQ(index->graph_cursor_next(d, 1).error().message().rfind(
                "graphCursorNext: unknown", 0),
            0u);
  // A last touch ahead of the clock does not expire.
  const std::string e = open(*index, {});
  // Now the last touch lies 60 s in the future. The idle time is then -60 s, which must count as
  // not idle and must not turn into a huge unsigned value.
  clock->advance(-std::chrono::seconds(60));
  index->sweep_idle_cursors();
  EXPECT_TRUE(index->graph_cursor_next(e, 1).is_ok());
}

TEST(GraphCursor, AsOfRefusalDropsTheCursor) {
  auto index = open_index();
  add(*index, 0, 1, 2);
  GraphCursorOpenRequest old;
  old.generation = 1;  // the in-memory backing keeps no history
  // Opening succeeds even though the generation cannot be served; the refusal comes with the first
  // batch.
  const std::string h = open(*index, old);
  auto failed = index->graph_cursor_next(h, 5);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().message().rfind("verb-endpoints store: ", 0), 0u);
  // The failed call has already removed the cursor, so a retry meets an unknown handle and the
  // caller has to open a new one.
  EXPECT_EQ(index->graph_cursor_next(h, 5).error().message().rfind(
                "graphCursorNext: unknown", 0),
            0u);
}

TEST(GraphCursor, PersistentCursorPinsTheEndpointsStore) {
  // Declared before the index, so it is destroyed after it.
  testing::TempDir dir;
  GraphAdjacencyOptions o;
  o.persistence_dir = dir.path();
  auto index = open_index(o);
  add(*index, 0, 1, 2);
  VerbEndpointsShadowPage* store =
      index->verb_endpoints_backing()->shadow_page();
  ASSERT_NE(store, nullptr);
  // The checks below are relative to this count, so pins held by others do not matter. An open
  // cursor adds one pin and closing it must give that pin back.
  const uint64_t before = store->pin_tracker()->pinned_count();
  const std::string h = open(*index, {});
  EXPECT_EQ(store->pin_tracker()->pinned_count(), before + 1);
  EXPECT_EQ(next(*index, h, 5).subgraph.edge_sources.size(), 1u);
  index->graph_cursor_close(h);
  EXPECT_EQ(store->pin_tracker()->pinned_count(), before);
}

}  // namespace graph_cursors_test
}  // namespace
}  // namespace tavrin::graph

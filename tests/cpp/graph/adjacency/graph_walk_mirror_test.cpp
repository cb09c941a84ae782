#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/adjacency/verb_type_mirror.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_walk_mirror_test {

using Ints = std::vector<uint64_t>;

std::string uuid(uint64_t n) {
  return ::tavrin::testing::numbered_uuid("0b7e55d2-31a4-4f0e-9c21-", n);
}

TEST(VerbTypeMirror, BytesFollowTheMembership) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_TRUE(m.add(1, 3, "").is_ok());
  ASSERT_TRUE(m.add(2, 3, "").is_ok());
  ASSERT_TRUE(m.add(2, 9, "").is_ok());  // two unions
  ASSERT_TRUE(m.track(4, 0).is_ok());
  m.remove(true, 5, 3, "");  // never tracked
  ASSERT_TRUE(m.add(6, 126, "").is_ok());
  ASSERT_TRUE(m.add(7, 4, "").is_ok());
  m.remove(true, 7, 4, "");  // untracked, out of its union
  auto mirror = VerbTypeMirror::build(m);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->state_version(), m.state_version());
  struct Case {
    uint64_t verb;
    uint8_t byte;
  } cases[] = {{0, VerbTypeMirror::kUntracked},
               {1, 4},
               {2, VerbTypeMirror::kSeveral},
               {3, VerbTypeMirror::kUntracked},
               {4, 1},
               {5, VerbTypeMirror::kUntracked},
               {6, 127},
               {7, VerbTypeMirror::kUntracked},
               {1000, VerbTypeMirror::kUntracked}};
  for (const Case& c : cases) EXPECT_EQ(mirror->at(c.verb), c.byte) << c.verb;

  // Sparse ints would make the byte array far larger than the set: refused.
  VerbMembership sparse(IdSpace::kU32);
  ASSERT_TRUE(sparse.add(4'000'000'000u, 1, "").is_ok());
  EXPECT_EQ(VerbTypeMirror::build(sparse), nullptr);
}

TEST(VerbTypeMirror, EveryChangeTakesANewStateVersion) {
  VerbMembership m(IdSpace::kU32);
  ASSERT_TRUE(m.add(1, 3, "").is_ok());
  auto blob = m.serialize();
  ASSERT_TRUE(blob.is_ok());
  struct Step {
    const char* name;
    std::function<void(VerbMembership&)> change;
  } steps[] = {
      {"add", [](VerbMembership& v) { ASSERT_TRUE(v.add(2, 1, "").is_ok()); }},
      {"track", [](VerbMembership& v) { ASSERT_TRUE(v.track(3, 4).is_ok()); }},
      {"remove", [](VerbMembership& v) { v.remove(true, 2, 1, ""); }},
      {"clear", [](VerbMembership& v) { v.clear(); }},
      {"load",
       [&](VerbMembership& v) {
         ASSERT_TRUE(v.load(*blob, IdSpace::kU32).is_ok());
       }},
      {"move in", [](VerbMembership& v) { v = VerbMembership(IdSpace::kU32); }},
  };
  for (const Step& s : steps) {
    const uint64_t before = m.state_version();
    s.change(m);
    EXPECT_NE(m.state_version(), before) << s.name;
  }
  const uint64_t source_version = m.state_version();
  VerbMembership moved(std::move(m));
  EXPECT_NE(moved.state_version(), source_version);
  EXPECT_NE(m.state_version(),
            source_version);  // NOLINT(bugprone-use-after-move)
}

// Walks in tree mode after each kind of membership change: a mirror kept
// from the walk before a change must not answer for the state after it.
// With sparse verb ints no mirror is built and the bitmaps answer.
TEST(GraphWalkMirror, WalksSeeEveryMembershipChange) {
  for (uint64_t first_int : {uint64_t{0}, uint64_t{1'000'000}}) {
    SCOPED_TRACE(first_int);
    GraphAdjacencyOptions o;
    o.first_verb_int = first_int;
    auto opened = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
    ASSERT_TRUE(opened.is_ok());
    GraphAdjacencyIndex& index = **opened;
    auto add = [&](uint64_t n, uint64_t s, uint64_t t, uint32_t type) {
      auto r = index.add_verb(uuid(n), s, t, type, "", 1);
      EXPECT_TRUE(r.is_ok());
      return r.is_ok() ? r->verb_int : 0;
    };
    struct Seen {
      Ints nodes;
      std::vector<uint16_t> types;
    };
    auto walk = [&](std::vector<uint32_t> verb_types = {}) {
      TraverseOptions t;
      t.direction = "out";
      t.depth = 4;
      t.verb_types = std::move(verb_types);
      auto r = index.traverse(Ints{1}, t, std::nullopt);
      EXPECT_TRUE(r.is_ok());
      return r.is_ok() ? Seen{r->nodes, r->edge_types} : Seen{};
    };
    add(1, 1, 2, 3);
    add(2, 2, 3, 3);
    EXPECT_EQ(walk().nodes, (Ints{1, 2, 3}));
    auto blob = index.serialize_verb_membership();
    ASSERT_TRUE(blob.is_ok());

    add(3, 3, 4, 5);
    Seen s = walk();
    EXPECT_EQ(s.nodes, (Ints{1, 2, 3, 4}));
    EXPECT_EQ(s.types, (std::vector<uint16_t>{3, 3, 5}));

    ASSERT_TRUE(index.remove_verb(uuid(2), 3, "", 2).is_ok());
    EXPECT_EQ(walk().nodes, (Ints{1, 2}));

    ASSERT_TRUE(index.track_verb_id(uuid(2), 7).is_ok());
    s = walk();
    EXPECT_EQ(s.nodes, (Ints{1, 2, 3, 4}));
    EXPECT_EQ(s.types, (std::vector<uint16_t>{3, 7, 5}));

    // Verb 1 in the unions of types 3 and 9: the lowest allowed one.
    add(1, 1, 2, 9);
    EXPECT_EQ(walk().types, (std::vector<uint16_t>{3, 7, 5}));
    s = walk({9, 7});
    EXPECT_EQ(s.nodes, (Ints{1, 2, 3}));
    EXPECT_EQ(s.types, (std::vector<uint16_t>{9, 7}));
    EXPECT_EQ(walk({5}).nodes, (Ints{1}));

    index.clear_verb_tracking();
    EXPECT_EQ(walk().nodes, (Ints{1}));

    ASSERT_TRUE(index.load_verb_membership(*blob).is_ok());
    s = walk();
    EXPECT_EQ(s.nodes, (Ints{1, 2, 3}));
    EXPECT_EQ(s.types, (std::vector<uint16_t>{3, 3}));
  }
}

}  // namespace graph_walk_mirror_test
}  // namespace
}  // namespace tavrin::graph

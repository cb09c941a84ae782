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

// A mirror that takes each add answers as one built from the membership
// after it. Other changes are followed by a fresh build, as the index drops
// a mirror they leave behind.
TEST(VerbTypeMirror, TakenAddsMatchABuild) {
  struct Step {
    enum Kind { kAdd, kRemove, kTrack } kind;
    uint64_t verb;
    uint32_t type;
  };
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ascending adds", {{S::kAdd, 0, 1}, {S::kAdd, 1, 2}, {S::kAdd, 2, 1}}},
      {"a gap above the bound", {{S::kAdd, 3, 4}, {S::kAdd, 900, 0}}},
      {"again under the same type", {{S::kAdd, 5, 2}, {S::kAdd, 5, 2}}},
      {"under a second and a third type",
       {{S::kAdd, 5, 2}, {S::kAdd, 5, 7}, {S::kAdd, 5, 9}, {S::kAdd, 6, 7}}},
      // Removed under one type, the verb stays in the other union: re-added
      // it is in two.
      {"re-added while another union holds it",
       {{S::kAdd, 8, 1}, {S::kAdd, 8, 2}, {S::kRemove, 8, 1}, {S::kAdd, 8, 3}}},
      {"re-added after a clean remove",
       {{S::kAdd, 8, 1}, {S::kRemove, 8, 1}, {S::kAdd, 8, 4}}},
      // A union holds an untracked int above every tracked one.
      {"an untracked int above the tracked ones",
       {{S::kAdd, 2, 1},
        {S::kAdd, 40, 1},
        {S::kAdd, 40, 2},
        {S::kRemove, 40, 1},
        {S::kAdd, 41, 5},
        {S::kAdd, 40, 6}}},
      {"tracked then added",
       {{S::kTrack, 3, 2}, {S::kAdd, 3, 2}, {S::kAdd, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerbMembership m(IdSpace::kU32);
    std::unique_ptr<VerbTypeMirror> kept =
        VerbTypeMirror::empty(m.state_version());
    for (const Step& step : c.steps) {
      if (step.kind == S::kAdd) {
        ASSERT_TRUE(m.add(step.verb, step.type, "").is_ok());
        ASSERT_TRUE(kept->take_add(m, step.verb, step.type));
      } else {
        if (step.kind == S::kRemove)
          m.remove(true, step.verb, step.type, "");
        else
          ASSERT_TRUE(m.track(step.verb, step.type).is_ok());
        kept = VerbTypeMirror::build(m);
        ASSERT_NE(kept, nullptr);
      }
      auto built = VerbTypeMirror::build(m);
      ASSERT_NE(built, nullptr);
      EXPECT_EQ(kept->state_version(), m.state_version());
      for (uint64_t v = 0; v < 1000; ++v)
        ASSERT_EQ(kept->at(v), built->at(v)) << "verb " << v;
    }
  }

  // An add far above the tracked ints would outgrow the bound: refused, as
  // a build of the same membership is.
  VerbMembership m(IdSpace::kU32);
  auto kept = VerbTypeMirror::empty(m.state_version());
  ASSERT_TRUE(m.add(0, 1, "").is_ok());
  ASSERT_TRUE(kept->take_add(m, 0, 1));
  ASSERT_TRUE(m.add(4'000'000, 1, "").is_ok());
  EXPECT_FALSE(kept->take_add(m, 4'000'000, 1));
  EXPECT_EQ(VerbTypeMirror::build(m), nullptr);
}

// An index built from empty walks with the mirror its adds kept (after a
// remove, the one its next walk builds, then kept through the adds after
// it); the same changes into an index whose membership is reloaded before
// each walk (no mirror kept) must walk alike.
TEST(GraphWalkMirror, KeptThroughAddsWalksAsARebuild) {
  auto open = [] {
    auto opened = GraphAdjacencyIndex::open(durable::posix_file_system(), {});
    EXPECT_TRUE(opened.is_ok());
    return std::move(*opened);
  };
  auto kept = open();
  auto reloaded = open();
  auto add = [&](uint64_t n, uint64_t s, uint64_t t, uint32_t type) {
    for (auto* index : {kept.get(), reloaded.get()})
      ASSERT_TRUE(index->add_verb(uuid(n), s, t, type, "", 1).is_ok());
  };
  auto remove = [&](uint64_t n, uint32_t type) {
    for (auto* index : {kept.get(), reloaded.get()})
      ASSERT_TRUE(index->remove_verb(uuid(n), type, "", 1).is_ok());
  };
  auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    auto blob = reloaded->serialize_verb_membership();
    ASSERT_TRUE(blob.is_ok());
    ASSERT_TRUE(reloaded->load_verb_membership(*blob).is_ok());
    for (uint64_t seed : {1, 2, 3, 6}) {
      for (std::vector<uint32_t> types :
           {std::vector<uint32_t>{}, {3, 6}, {8}, {2, 9}}) {
        TraverseOptions t;
        t.direction = "both";
        t.depth = 4;
        t.verb_types = types;
        auto a = kept->traverse(Ints{seed}, t, std::nullopt);
        auto b = reloaded->traverse(Ints{seed}, t, std::nullopt);
        ASSERT_TRUE(a.is_ok());
        ASSERT_TRUE(b.is_ok());
        EXPECT_EQ(a->nodes, b->nodes) << seed;
        EXPECT_EQ(a->edge_verbs, b->edge_verbs) << seed;
        EXPECT_EQ(a->edge_types, b->edge_types) << seed;
        EXPECT_EQ(a->node_depth, b->node_depth) << seed;
      }
    }
  };
  // A chain with a fan; verb 2 under types 3 and 8.
  const struct {
    uint64_t n, s, t;
    uint32_t type;
  } adds[] = {{1, 1, 2, 3}, {2, 2, 3, 3}, {3, 2, 4, 5},  {4, 4, 5, 1},
              {5, 1, 6, 2}, {6, 6, 7, 2}, {2, 2, 3, 8},  {7, 3, 8, 4},
              {8, 8, 9, 4}, {9, 5, 1, 6}, {10, 9, 10, 0}};
  for (const auto& a : adds) add(a.n, a.s, a.t, a.type);
  compare("after the adds");
  // Verb 2 leaves type 3 but stays in 8's union, untracked; verb 7 leaves
  // for good, verb 10 too.
  remove(2, 3);
  remove(7, 4);
  remove(10, 0);
  compare("after the removes");
  // Re-added: verb 2 now in the unions of 8 and 6, verb 7 in 6's only.
  add(2, 2, 3, 6);
  add(7, 3, 8, 6);
  add(11, 7, 11, 9);
  compare("after the re-adds");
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

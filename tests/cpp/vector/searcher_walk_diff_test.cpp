// The searcher's walk against a plain transcription of the walk rule (one
// hash set, one PQ estimate or exact distance per neighbour, scored and
// offered one at a time): on random small indexes (with and without a
// codebook, subspace counts that do and do not fill whole blocks of four,
// short and duplicated rows, tied distances, unaligned sections) and
// random queries, filtered and not, the hits and every counter must be
// identical, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "vector/candidate_list.h"
#include "vector/distance.h"
#include "vector/dkan_test_index.h"
#include "vector/id_set.h"
#include "vector/search/searcher.h"

namespace tavrin::vector {
namespace {
namespace searcher_walk_diff_test {

using tavrin::testing::TempDir;
using namespace tavrin::vector::test_index;

struct Walked {
  Hits hits;
  WalkCounters counters;  // this walk's share
};

// Reads the vector through a copy and measures it with l2_squared. With dimension 0 it returns
// before touching the file or the empty buffer.
float reference_exact(const Searcher& s, const float* query, uint32_t slot) {
  const uint32_t dim = s.header().dim;
  std::vector<float> v(dim);
  if (dim == 0) return 0.0f;
  EXPECT_TRUE(s.file().copy_vector(slot, v.data()));
  return l2_squared(query, v.data(), dim);
}

// Runs one query by the rule, step by step. It takes only the header, file, codebook and id lookup
// from the searcher and never calls its search methods, so the searcher's counters aren't changed
// by it. A null `allowed` means an unfiltered walk.
Walked reference_walk(const Searcher& s, const std::vector<float>& query,
                      uint32_t k, std::optional<uint32_t> list_size,
                      std::optional<double> factor, const Slots* allowed) {
  const DiskAnnHeader& h = s.header();
  // A list size below k is raised to k, and without one the limit is 10 * k, computed in 64 bits
  // so that a large k can't wrap. For k = 12, no list size gives 120 and a list size of 0 gives
  // 12.
  const uint64_t limit =
      std::max<uint64_t>(list_size ? *list_size : uint64_t{10} * k, k);
  // Repeated slots collapse in the set. kEmptySlot marks the end of a row and can't name a node,
  // so it is left out.
  IdSet allowed_set;
  if (allowed)
    for (uint32_t slot : *allowed)
      if (slot != kEmptySlot) allowed_set.insert(slot);
  // The first list steers the walk and takes every scored node. The second takes only allowed
  // nodes, so a node that may not be answered can still lead to one that may.
  CandidateList list, answers;
  list.reset(limit, std::min<uint64_t>(limit, h.n) + 1);
  answers.reset(limit, std::min<uint64_t>(limit, h.n) + 1);
  IdSet visited;
  const DiskAnnCodebook* codebook = s.codebook();
  std::vector<float> table;
  if (codebook) table = adc_table(*codebook, query.data());
  auto score = [&](uint32_t slot) {
    if (!codebook) return reference_exact(s, query.data(), slot);
    // Adds the table entries strictly in subspace order. Float addition depends on order, so the
    // searcher's sum has to come out with the same bits. With ksub 16, the code bytes 2, 5, 1 read
    // the entries 2, 21 and 33.
    float sum = 0.0f;
    const uint8_t* code = s.file().codes(slot);
    for (uint64_t j = 0; j < h.m; ++j) sum += table[j * h.ksub + code[j]];
    return sum;
  };
  auto offer = [&](uint32_t slot, float d) {
    list.insert(slot, d);
    if (allowed && allowed_set.contains(slot)) answers.insert(slot, d);
  };
  Walked out;
  WalkCounters& c = out.counters;
  c.walks = 1;
  c.last_l_search = limit;
  c.distance_evals = 1;
  offer(h.entry_point, score(h.entry_point));
  // The list takes the nearest entry not yet expanded and reports its own size when none is left.
  // New entries found on the way may come before older ones, so the search for the next one starts
  // afresh each round.
  for (size_t next; (next = list.next_unexpanded()) < list.size();) {
    list.mark_expanded(next);
    // The id is copied out first, because the offers below insert into the list and can move its
    // entries.
    const uint32_t current = list[next].id;
    // This adds something new only for the entry point, which was scored before the loop. Other
    // nodes were marked when they were scored. It must precede the row, or an entry point that
    // names itself would be scored twice.
    visited.insert(current);
    ++c.expansions;
    for (uint64_t j = 0; j < h.max_degree; ++j) {
      const uint32_t neighbor = s.file().neighbor(current, j);
      if (neighbor == kEmptySlot) break;
      // A neighbour that is repeated in a row or was reached from another node is scored once.
      if (!visited.insert(neighbor)) continue;
      ++c.distance_evals;
      offer(neighbor, score(neighbor));
    }
  }
  c.visited = visited.size();
  const std::span<const Candidate> found =
      allowed ? answers.entries() : list.entries();
  // Without a codebook the list already holds exact distances in order, so the first k are the
  // answer and the re-score count stays 0.
  if (!codebook) {
    for (size_t i = 0; i < std::min<size_t>(k, found.size()); ++i)
      out.hits.push_back(
          {s.id_of(found[i].id), found[i].id, found[i].distance});
    return out;
  }
  const uint64_t rescored = rescore_count(found.size(), k, factor);
  Hits exact;
  // Candidates are taken in order of their estimates, so one with a poor estimate isn't re-scored
  // even if its true distance is small.
  for (uint64_t i = 0; i < rescored; ++i) {
    const uint32_t slot = found[i].id;
    exact.push_back(
        {s.id_of(slot), slot, reference_exact(s, query.data(), slot)});
  }
  // NaN sorts behind every number, which keeps the comparison a valid ordering. Equal exact
  // distances stay in the order of their estimates because the sort is stable.
  std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
    if (std::isnan(b.distance)) return !std::isnan(a.distance);
    return a.distance < b.distance;
  });
  exact.resize(std::min<uint64_t>(k, rescored));
  out.hits = exact;
  c.reranked = rescored;
  c.distance_evals += rescored;
  return out;
}

// m = 0 stands for an index without a codebook, where ksub isn't used. Otherwise dim is a multiple
// of m.
struct Shape {
  const char* name;
  uint32_t n, dim, degree, m, ksub;
  bool integral;  // small integer coordinates: many tied distances
};

// Rows of random length up to `degree` (some empty), with repeats, self
// references and the entry point among the neighbours; a ring link first
// in most rows keeps most of the graph reachable.
TestIndex random_graph_index(const Shape& shape, std::mt19937& rng) {
  std::vector<float> vectors(uint64_t{shape.n} * shape.dim);
  for (float& x : vectors)
    x = shape.integral ? float(rng() % 4)
                       : std::normal_distribution<float>(0, 3)(rng);
  std::vector<std::vector<uint32_t>> rows(shape.n);
  for (uint32_t i = 0; i < shape.n; ++i) {
    // Lengths run from 0 to degree. About one in eight of the rows that aren't empty goes without
    // its ring link, so some nodes may be out of reach.
    const uint32_t length = rng() % (shape.degree + 1);
    if (length > 0 && rng() % 8 != 0) rows[i].push_back((i + 1) % shape.n);
    while (rows[i].size() < length) rows[i].push_back(rng() % shape.n);
  }
  const uint32_t entry = rng() % shape.n;
  if (shape.m == 0)
    return plain_index(shape.dim, std::move(vectors), std::move(rows),
                       shape.degree, entry);
  return pq_index(shape.dim, std::move(vectors), std::move(rows), shape.degree,
                  entry, shape.m, shape.ksub);
}

TEST(SearcherWalkDiff, FastWalkMatchesTheWalkRule) {
  const std::vector<Shape> shapes = {
      {"plain, ties", 300, 5, 9, 0, 0, true},
      {"m 3: no whole block of four", 400, 6, 12, 3, 16, false},
      {"m 8, wide rows", 700, 16, 37, 8, 32, false},
      {"m 5, odd n * m: unaligned rows, tied estimates", 333, 10, 11, 5, 4,
       true},
      {"m 1", 200, 3, 8, 1, 8, false},
      {"m 12", 500, 24, 20, 12, 64, false},
  };
  const std::vector<std::optional<double>> factors = {
      std::nullopt, 0.5, 2.0, 1.7, std::numeric_limits<double>::quiet_NaN()};
  TempDir dir;
  // One generator serves all shapes and modes in turn, so the two modes of a shape get different
  // indexes and queries. Adding a shape or a draw changes everything that follows it.
  std::mt19937 rng(39);
  int file = 0;
  // Rows and codes copied out of the map (kAuto), or read where they lie
  // ('on-disk').
  const DiskAnnMode modes[] = {DiskAnnMode::kAuto, DiskAnnMode::kOnDisk};
  for (const Shape& shape : shapes) for (const DiskAnnMode mode : modes) {
    SCOPED_TRACE(std::string(shape.name) +
                 (mode == DiskAnnMode::kOnDisk ? ", on-disk" : ", auto"));
    const TestIndex index = random_graph_index(shape, rng);
    const std::string path = dir.file("d" + std::to_string(file++) + ".dkan");
    write_bytes(path, image_of(index));
    auto opened = DkanFile::open(durable::posix_file_system(), path, mode);
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    auto loaded = Searcher::load(std::move(opened).value());
    ASSERT_TRUE(loaded.is_ok());
    const Searcher& searcher = **loaded;
    ASSERT_EQ(searcher.codebook() != nullptr, shape.m != 0);

    WalkCounters expected_total;
    for (int q = 0; q < 350; ++q) {
      std::vector<float> query(shape.dim);
      if (q % 5 == 0) {  // a stored vector
        const uint32_t slot = rng() % shape.n;
        std::copy_n(index.vectors.begin() + uint64_t{slot} * shape.dim,
                    shape.dim, query.begin());
      } else {
        for (float& x : query)
          x = shape.integral ? float(rng() % 4)
                             : std::normal_distribution<float>(0, 3)(rng);
      }
      // k runs from 1 to 12 and a given list size from 0 to 69, so some list sizes lie below k.
      // About a third of the queries give none.
      const uint32_t k = 1 + rng() % 12;
      std::optional<uint32_t> list_size;
      if (rng() % 3 != 0) list_size = rng() % 70;
      const std::optional<double> factor = factors[rng() % factors.size()];
      Slots allowed;
      // Odd queries are filtered. Every fifth query is a stored vector, so those fall on both
      // kinds.
      const bool filtered = q % 2 == 1;
      if (filtered) {
        const uint32_t count = 1 + rng() % (shape.n / 2);
        for (uint32_t i = 0; i < count; ++i)
          allowed.push_back(rng() % (shape.n + 20));  // a few beyond n
      }
      const Walked expected = reference_walk(searcher, query, k, list_size,
                                             factor, filtered ? &allowed : nullptr);
      const WalkCounters before = searcher.counters();
      auto hits = filtered ? searcher.search_filtered(query, k, allowed,
                                                      list_size, factor)
                           : searcher.search(query, k, list_size, factor);
      ASSERT_TRUE(hits.is_ok());
      ASSERT_EQ(*hits, expected.hits) << "query " << q;
      ASSERT_EQ(delta(searcher.counters(), before), expected.counters)
          << "query " << q;
      expected_total.walks += 1;
      expected_total.visited += expected.counters.visited;
      expected_total.distance_evals += expected.counters.distance_evals;
      expected_total.expansions += expected.counters.expansions;
      expected_total.reranked += expected.counters.reranked;
      // The list limit is the latest value, not a sum. The other fields add up, and the total is
      // compared with the searcher's own counters, which started at zero when it was loaded.
      expected_total.last_l_search = expected.counters.last_l_search;
    }
    EXPECT_EQ(searcher.counters(), expected_total);
  }
}

}  // namespace searcher_walk_diff_test
}  // namespace
}  // namespace tavrin::vector

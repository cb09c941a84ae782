// Breadth-first traversal of GraphAdjacencyIndex, in tree mode (the serving
// membership decides) and as of a generation (the endpoints decide).
#include <algorithm>
#include <array>
#include <bitset>

#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

// A candidate of one expanded node; `out` is 1 for a verb leaving it.
struct Candidate {
  uint64_t neighbour = 0;
  uint64_t verb = 0;
  uint16_t verb_type = 0;
  uint8_t out = 0;
  friend auto operator<=>(const Candidate&, const Candidate&) = default;
};

// The types a verb's type is looked up in, in order: `allowed` (ascending)
// when given, else every type of the vocabulary whose union holds any verb
// (an empty union holds none of them).
std::vector<uint32_t> types_to_try(const VerbMembership& m,
                                   const std::vector<uint32_t>& allowed) {
  if (!allowed.empty()) return allowed;
  std::vector<uint32_t> types;
  for (uint32_t t = 0; t < kVerbTypeCount; ++t)
    if (!m.type_union(t).is_empty()) types.push_back(t);
  return types;
}

// The first of `types` whose union holds the verb.
std::optional<uint16_t> type_of_verb(const VerbMembership& m, uint64_t verb,
                                     const std::vector<uint32_t>& types) {
  for (uint32_t t : types)
    if (m.type_union(t).contains(verb)) return static_cast<uint16_t>(t);
  return std::nullopt;
}

// Sorts one expanded node's candidates. Gathered from one tree they come in
// verb order, and then a stable sort on the neighbour alone gives the full
// order (a verb's type is one, the direction the same): a long list takes a
// radix sort, a pass per byte in which the neighbours differ.
void sort_candidates(std::vector<Candidate>& c, bool one_tree) {
  const auto by_verb = [](const Candidate& a, const Candidate& b) {
    return a.verb < b.verb;
  };
  if (!one_tree || c.size() < 256 ||
      !std::is_sorted(c.begin(), c.end(), by_verb)) {
    std::sort(c.begin(), c.end());
    return;
  }
  thread_local std::vector<Candidate> spare;
  spare.resize(c.size());
  const uint64_t first = c.front().neighbour;
  uint64_t differ = 0;
  for (const Candidate& x : c) differ |= x.neighbour ^ first;
  for (int shift = 0; shift < 64 && (differ >> shift) != 0; shift += 8) {
    if (((differ >> shift) & 255) == 0) continue;
    std::array<size_t, 257> at{};
    for (const Candidate& x : c) ++at[((x.neighbour >> shift) & 255) + 1];
    for (size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    for (const Candidate& x : c) spare[at[(x.neighbour >> shift) & 255]++] = x;
    c.swap(spare);
  }
}

}  // namespace

std::shared_ptr<const VerbTypeMirror> GraphAdjacencyIndex::verb_type_mirror(
    const VerbMembership& m, uint64_t lookups) const {
  const uint64_t version = m.state_version();
  MutexLock lock(&mirror_mu_);
  if (mirror_ && mirror_->state_version() == version) return mirror_;
  if (mirror_refused_version_ == version) return nullptr;
  if (mirror_demand_version_ != version) {
    mirror_demand_version_ = version;
    mirror_demand_ = 0;
  }
  mirror_demand_ += lookups;
  // A build reads each tracked verb and union entry in sequence, a few ns
  // each; a lookup probes up to six bitmaps at random, some 100 ns. Build
  // once lookups reach a 64th of the tracked verbs.
  if (mirror_demand_ < m.all_verbs().len() / 64) return nullptr;
  std::unique_ptr<VerbTypeMirror> built = VerbTypeMirror::build(m);
  if (!built) {
    mirror_refused_version_ = version;
    mirror_.reset();
    return nullptr;
  }
  mirror_ = std::move(built);
  return mirror_;
}

namespace {

// Whether `m`, after add(verb, type), was empty before it: the add's verb
// alone tracked and in a union.
bool empty_before_add(const VerbMembership& m, uint64_t verb, uint32_t type) {
  if (m.all_verbs().len() != 1 || m.type_union(type).len() != 1) return false;
  for (uint32_t t = 0; t < kVerbTypeCount; ++t)
    if (t != type && !m.type_union(t).is_empty()) return false;
  return m.all_verbs().contains(verb);
}

}  // namespace

void GraphAdjacencyIndex::mirror_take_add(const VerbMembership& m,
                                          uint64_t before, uint64_t verb,
                                          uint32_t type) {
  MutexLock lock(&mirror_mu_);
  if (!mirror_ || mirror_->state_version() != before) {
    if (!empty_before_add(m, verb, type)) return;
    mirror_ = VerbTypeMirror::empty(before);
  } else if (mirror_.use_count() != 1) {
    return;  // a walk reads it: it stays as it is, behind the membership
  }
  if (!mirror_->take_add(m, verb, type)) mirror_.reset();
}

Result<TraversalResult> GraphAdjacencyIndex::traverse(
    std::span<const uint64_t> seeds, const TraverseOptions& options,
    std::optional<uint64_t> as_of) const {
  const WalkDirection walk = WalkDirection::of(options.direction);
  const size_t node_cap = options.max_nodes ? options.max_nodes : SIZE_MAX;
  const size_t edge_cap = options.max_edges ? options.max_edges : SIZE_MAX;
  std::vector<uint32_t> allowed;
  for (uint32_t t : options.verb_types)
    if (t < kVerbTypeCount) allowed.push_back(t);
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());

  TraversalResult r;
  // Sets and scratch kept per thread from walk to walk: a walk pays for
  // what it touches, not for fresh memory (page faults) or its growth.
  thread_local WalkIdSet visited;
  thread_local WalkIdSet recorded;
  struct ClearOnExit {
    ~ClearOnExit() {
      visited.clear();
      recorded.clear();
    }
  } clear_on_exit;
  thread_local std::vector<uint64_t> frontier;
  frontier.clear();
  for (uint64_t seed : seeds) {
    if (visited.contains(seed)) continue;
    if (r.nodes.size() >= node_cap) {
      r.truncated = true;
      break;
    }
    visited.insert(seed);
    r.nodes.push_back(seed);
    if (options.include_depth) r.node_depth.push_back(0);
    frontier.push_back(seed);
  }
  std::sort(frontier.begin(), frontier.end());

  const VerbMembership& m = serving_->membership();
  const std::vector<uint32_t> types =
      as_of ? std::vector<uint32_t>{} : types_to_try(m, allowed);
  std::bitset<kVerbTypeCount> allowed_mask;
  for (uint32_t t : allowed) allowed_mask.set(t);
  // Tree mode checks each verb against the membership: by the byte mirror
  // when there is one, else by bitmap lookups, counted so that walks that
  // make enough of them get the mirror built.
  std::shared_ptr<const VerbTypeMirror> mirror;
  uint64_t slow_lookups = 0;
  struct ReportLookups {
    ReportLookups(const GraphAdjacencyIndex& i, const VerbMembership& v,
                  const uint64_t& c)
        : index(i), m(v), count(c) {}
    ReportLookups(const ReportLookups&) = delete;
    ReportLookups& operator=(const ReportLookups&) = delete;
    const GraphAdjacencyIndex& index;
    const VerbMembership& m;
    const uint64_t& count;
    ~ReportLookups() {
      if (count != 0) index.verb_type_mirror(m, count);
    }
  };
  std::optional<ReportLookups> report;
  if (!as_of) {
    mirror = verb_type_mirror(m, 0);
    if (!mirror) report.emplace(*this, m, slow_lookups);
  }
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<uint64_t> verbs;
  thread_local std::vector<uint8_t> verb_out;
  thread_local std::vector<std::optional<VerbEndpoints>> found;
  thread_local std::vector<uint64_t> next;
  thread_local std::vector<VerbPair> pairs;

  // Gathers the pairs of one tree as candidates (tree mode) or as verbs to
  // confirm in one batch (as-of mode).
  auto gather = [&](const PairLsmTree& tree, uint64_t node, uint8_t out) {
    if (!tree.get_into(node, &pairs)) return;
    for (const VerbPair& p : pairs) {
      if (as_of) {
        verbs.push_back(p.verb);
        verb_out.push_back(out);
        continue;
      }
      if (mirror) {
        const uint8_t b = mirror->at(p.verb);
        if (b == VerbTypeMirror::kUntracked || b == VerbTypeMirror::kNoUnion)
          continue;
        if (b != VerbTypeMirror::kSeveral) {
          const uint32_t t = b - 1u;
          if (!allowed.empty() && !allowed_mask.test(t)) continue;
          candidates.push_back(
              Candidate{p.node, p.verb, static_cast<uint16_t>(t), out});
          continue;
        }
        // Tracked, in several type unions: the bitmaps say which one.
      } else {
        ++slow_lookups;
        if (!m.all_verbs().contains(p.verb)) continue;
      }
      auto type = type_of_verb(m, p.verb, types);
      if (!type) continue;
      candidates.push_back(Candidate{p.node, p.verb, *type, out});
    }
  };

  for (uint64_t level = 1; level <= options.depth; ++level) {
    if (frontier.empty() || r.nodes.size() >= node_cap) break;
    const uint8_t depth_byte =
        static_cast<uint8_t>(std::min<uint64_t>(level, 255));
    next.clear();
    for (uint64_t node : frontier) {
      if (report && slow_lookups >= 4096) {
        mirror = verb_type_mirror(m, slow_lookups);
        slow_lookups = 0;
        if (mirror) report.reset();
      }
      candidates.clear();
      verbs.clear();
      verb_out.clear();
      if (walk.out) gather(serving_->verbs_source(), node, 1);
      if (walk.in) gather(serving_->verbs_target(), node, 0);
      if (as_of && !verbs.empty()) {
        auto read = endpoints_->get_many_at_generation(verbs, *as_of, &found);
        if (!read)
          return Status::invalid_argument("verb-endpoints store: " +
                                          read.error().message());
        for (size_t i = 0; i < verbs.size(); ++i) {
          const auto& e = found[i];
          if (!e) continue;
          const bool out = verb_out[i] == 1;
          if ((out ? e->source_int : e->target_int) != node) continue;
          if (!allowed.empty() &&
              !std::binary_search(allowed.begin(), allowed.end(),
                                  static_cast<uint32_t>(e->verb_type)))
            continue;
          candidates.push_back(Candidate{out ? e->target_int : e->source_int,
                                         verbs[i], e->verb_type, verb_out[i]});
        }
      }
      sort_candidates(candidates, walk.out != walk.in);
      for (const Candidate& c : candidates) {
        if (options.include_edges && recorded.insert(c.verb)) {
          if (r.edge_verbs.size() >= edge_cap) {
            r.truncated = true;
            return r;
          }
          r.edge_sources.push_back(c.out ? node : c.neighbour);
          r.edge_targets.push_back(c.out ? c.neighbour : node);
          r.edge_verbs.push_back(c.verb);
          r.edge_types.push_back(c.verb_type);
        }
        if (!visited.insert(c.neighbour)) continue;
        if (r.nodes.size() >= node_cap) {
          r.truncated = true;
          return r;
        }
        r.nodes.push_back(c.neighbour);
        if (options.include_depth) r.node_depth.push_back(depth_byte);
        next.push_back(c.neighbour);
      }
    }
    std::sort(next.begin(), next.end());
    frontier.swap(next);
  }
  return r;
}

}  // namespace tavrin::graph

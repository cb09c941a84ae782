// Graph cursors of GraphAdjacencyIndex: opening, the two walks (a
// whole-graph scan by source key, a seeded walk over incident edges) cut
// into batches, resume tokens and closing.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "codecs/opaque_id_set.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

// A scan fetch may ask for max(maxRows, this) keys.
constexpr uint64_t kMinScanFetch = 256;
// Keys whose endpoints a scan reads at once.
constexpr size_t kEndpointsChunk = 64;

// Appends records to a batch; each int enters `nodes` once per batch,
// source before target.
class BatchWriter {
 public:
  BatchWriter(TraversalResult& out, bool verb_ints_wanted, uint32_t max_rows)
      : out_(out),
        verb_ints_wanted_(verb_ints_wanted) {
    const size_t expect = std::min<size_t>(max_rows, 4096);
    // A record can bring two new ints: sized so that a full batch of
    // distinct ones never grows the set.
    seen_.reserve(2 * expect);
    out_.edge_sources.reserve(expect);
    out_.edge_targets.reserve(expect);
    out_.edge_types.reserve(expect);
    if (verb_ints_wanted_) out_.edge_verbs.reserve(expect);
  }

  size_t rows() const { return out_.edge_sources.size(); }

  void add(uint64_t source, uint64_t target, uint64_t verb, uint16_t type) {
    // Scans give one source many records in a row.
    if ((rows() == 0 || source != out_.edge_sources.back()) &&
        seen_.insert(source))
      out_.nodes.push_back(source);
    if (seen_.insert(target)) out_.nodes.push_back(target);
    out_.edge_sources.push_back(source);
    out_.edge_targets.push_back(target);
    if (verb_ints_wanted_) out_.edge_verbs.push_back(verb);
    out_.edge_types.push_back(type);
  }

 private:
  TraversalResult& out_;
  bool verb_ints_wanted_;
  FlatIdSet seen_;
};

}  // namespace

Result<std::string> GraphAdjacencyIndex::graph_cursor_open(
    const GraphCursorOpenRequest& request) {
  GraphCursor cursor;
  const WalkDirection walk = WalkDirection::of(
      request.direction ? std::string_view(*request.direction) : "both");
  cursor.follow_out = walk.out;
  cursor.follow_in = walk.in;
  cursor.verb_ints_wanted = request.projection == "full";

  // The seed list the fields give: the opaque set's ints, else the array.
  // `empty_array_scans`: an empty array (without a token) is no seed list.
  auto seed_list = [&](bool empty_array_scans)
      -> Result<std::optional<std::vector<uint64_t>>> {
    if (request.seeds_opaque) {
      auto set = codecs::OpaqueIdSet::decode(*request.seeds_opaque);
      if (!set) return set.error();
      return std::optional<std::vector<uint64_t>>(set->to_vector());
    }
    if (!request.seeds || (empty_array_scans && request.seeds->empty()))
      return std::optional<std::vector<uint64_t>>();
    return std::optional<std::vector<uint64_t>>(*request.seeds);
  };

  if (!request.token) {
    cursor.read_generation = request.generation;
    auto seeds = seed_list(/*empty_array_scans=*/true);
    if (!seeds) return seeds.error();
    cursor.seeds = std::move(*seeds);
  } else {
    const CursorToken& token = *request.token;
    cursor.read_generation = token.generation;
    if (token.seeded == 1) {
      auto seeds = seed_list(/*empty_array_scans=*/false);
      if (!seeds) return seeds.error();
      if (!*seeds)
        return Status::invalid_argument(
            "graphCursorOpen: resume token is for a seeded cursor but no "
            "seeds were supplied");
      cursor.seeds = std::move(*seeds);
      cursor.seed_index = token.position;
    } else {
      cursor.scan_key = token.seeded == 0 ? token.position : 0;
    }
    cursor.offset = token.offset;
  }
  if (cursor.seeds) {
    std::vector<uint64_t>& seeds = *cursor.seeds;
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  }
  cursors_.sweep(std::nullopt);
  cursor.endpoints_pin = endpoints_->pin_current_generation();
  cursor.last_touch = cursors_.now();
  return cursors_.insert(std::move(cursor));
}

Result<GraphCursorBatch> GraphAdjacencyIndex::graph_cursor_next(
    std::string_view handle, uint32_t max_rows) {
  if (max_rows == 0) max_rows = 1;
  cursors_.sweep(handle);
  auto taken = cursors_.take(handle);
  if (!taken) return taken.error();
  GraphCursor cursor = std::move(*taken);
  GraphCursorBatch batch;
  if (!cursor.done) {
    const GraphGeneration& generation =
        cursor.retired ? *cursor.retired : *serving_;
    // A failed walk drops the cursor: it is not put back.
    TAVRIN_RETURN_IF_ERROR(
        cursor.seeds ? seeded_batch(generation, cursor, max_rows, batch)
                     : scan_batch(generation, cursor, max_rows, batch));
  }
  batch.done = cursor.done;
  if (!cursor.done) {
    CursorToken token;
    token.seeded = cursor.seeds ? 1 : 0;
    token.generation = cursor.read_generation;
    token.position = cursor.seeds ? cursor.seed_index : cursor.scan_key;
    token.offset = cursor.offset;
    batch.cursor = encode_cursor_token(token);
  }
  cursor.last_touch = cursors_.now();
  cursors_.put_back(handle, std::move(cursor));
  return batch;
}

void GraphAdjacencyIndex::graph_cursor_close(std::string_view handle) {
  cursors_.close(handle);
}

// Source keys ascending from the cursor's scan key, each key's live
// out-edges in order. A fetch asks for about the keys the rows still wanted
// need, at the records per key met so far (a cursor that met none yet, also
// one reopened from a token, probes with an eighth of them), plus one to see
// the end, and never for more than max(maxRows, 256): keys fetched past the
// end of a batch would be read again by the next one.
Status GraphAdjacencyIndex::scan_batch(const GraphGeneration& generation,
                                       GraphCursor& cursor, uint32_t max_rows,
                                       GraphCursorBatch& batch) const {
  const PairLsmTree& tree = generation.verbs_source();
  const uint64_t start_key = cursor.scan_key;
  const uint64_t start_offset = cursor.offset;
  const uint64_t fetch_cap = std::max<uint64_t>(max_rows, kMinScanFetch);
  BatchWriter out(batch.subgraph, cursor.verb_ints_wanted, max_rows);
  PairLsmTree::ScanRows rows;
  std::vector<uint64_t> verbs;
  std::vector<std::optional<VerbEndpoints>> found;
  std::vector<LiveEdge> edges;
  for (;;) {
    const uint64_t remaining = uint64_t{max_rows} - out.rows();
    uint64_t want = remaining + 1;
    if (cursor.keys_scanned == 0)
      want = remaining / 8 + 1;  // a first probe of the key density
    else if (cursor.records_scanned > cursor.keys_scanned)
      want =
          static_cast<uint64_t>(static_cast<double>(remaining) *
                                static_cast<double>(cursor.keys_scanned) /
                                static_cast<double>(cursor.records_scanned)) +
          1;
    want = std::min(want, fetch_cap);
    tree.scan_into(cursor.scan_key, want, &rows);
    // Endpoints are read for kEndpointsChunk keys at a time (one lock, and
    // never much past where the batch ends). A refused read is taken key by
    // key instead, so that the refusal surfaces where the walk meets it.
    bool read = false;
    size_t chunk_end = 0;
    size_t chunk_first = 0;  // the chunk's first value
    for (size_t k = 0; k < rows.size(); ++k) {
      const uint64_t key = rows.keys[k];
      const std::span<const VerbPair> pairs = rows.values_of(k);
      if (k == chunk_end) {
        chunk_end = std::min(rows.size(), k + kEndpointsChunk);
        chunk_first = rows.begin_of(k);
        const std::span<const VerbPair> chunk_pairs =
            std::span<const VerbPair>(rows.values)
                .subspan(chunk_first, rows.ends[chunk_end - 1] - chunk_first);
        verbs.resize(chunk_pairs.size());
        for (size_t j = 0; j < chunk_pairs.size(); ++j)
          verbs[j] = chunk_pairs[j].verb;
        read =
            endpoints_
                ->get_many_at_generation(verbs, cursor.read_generation, &found)
                .is_ok();
      }
      if (read) {
        live_out_edges_from(
            key, pairs,
            std::span(found).subspan(rows.begin_of(k) - chunk_first,
                                     pairs.size()),
            &edges);
      } else {
        auto one = live_out_edges(key, pairs, cursor.read_generation);
        if (!one) return one.error();
        edges = std::move(*one);
      }
      ++cursor.keys_scanned;
      cursor.records_scanned += edges.size();
      for (uint64_t i = key == start_key ? start_offset : 0; i < edges.size();
           ++i) {
        if (out.rows() == max_rows) {
          cursor.scan_key = key;
          cursor.offset = i;
          return Status::ok();
        }
        const LiveEdge& e = edges[i];
        out.add(key, e.target, e.verb, e.verb_type);
      }
      if (key == std::numeric_limits<uint64_t>::max()) {
        cursor.done = true;
        return Status::ok();
      }
      cursor.scan_key = key + 1;
      cursor.offset = 0;
    }
    if (rows.size() < want) {
      cursor.done = true;
      return Status::ok();
    }
  }
}

// Seed by seed, each seed's incident edges in order; a verb met before by
// this cursor is passed over.
Status GraphAdjacencyIndex::seeded_batch(const GraphGeneration& generation,
                                         GraphCursor& cursor, uint32_t max_rows,
                                         GraphCursorBatch& batch) const {
  const std::vector<uint64_t>& seeds = *cursor.seeds;
  BatchWriter out(batch.subgraph, cursor.verb_ints_wanted, max_rows);
  bool first_seed = true;
  for (;;) {
    if (cursor.seed_index >= seeds.size()) {
      cursor.done = true;
      return Status::ok();
    }
    auto edges = incident_edges_at(generation, seeds[cursor.seed_index],
                                   cursor.read_generation, cursor.follow_out,
                                   cursor.follow_in);
    if (!edges) return edges.error();
    if (out.rows() == max_rows && !edges->empty()) {
      // A full batch stops at the first later seed that has records.
      cursor.offset = 0;
      return Status::ok();
    }
    const uint64_t from = first_seed ? cursor.offset : 0;
    first_seed = false;
    for (uint64_t i = from; i < edges->size(); ++i) {
      const GraphEdge& e = (*edges)[i];
      if (!cursor.emitted_verbs.insert(e.verb).second) continue;
      out.add(e.source, e.target, e.verb, e.verb_type);
      if (out.rows() == max_rows && i + 1 < edges->size()) {
        cursor.offset = i + 1;
        return Status::ok();
      }
    }
    ++cursor.seed_index;
    cursor.offset = 0;
  }
}

}  // namespace tavrin::graph

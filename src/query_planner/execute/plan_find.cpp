/*
 * Runs a find plan by narrowing one posting list, `working`: the graph walks seed it or bound the
 * filter, entities with excluded visibility values are subtracted, and the survivors are ordered
 * or paged. The JSON overload parses and forwards to the one that does the work. Stage names and
 * counts gather in the result on the way, and a set that runs empty returns that result early.
 * Entities are handled as ints until the page is filled, where those without a UUID drop out.
 */
#include "query_planner/execute/plan_find.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "codecs/json_writer.h"
#include "durable/uuid_text.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "metadata_index/filter.h"
#include "query_planner/order/order_by_column.h"

namespace tavrin::query_planner {
namespace {

using codecs::PostingList;
using codecs::PostingListStatus;
using Mapper = id_mapping::BinaryIdMapper;

constexpr char kPrefix[] = "findPlan: ";

Status failed(std::string message) {
  return Status::invalid_argument(kPrefix + std::move(message));
}

// The neighbours of the walks, in the order first reached.
struct Neighbours {
  // Both members hold the same entities: `set` serves the membership tests and the filter, `list`
  // keeps the order that paging follows.
  PostingList set;
  std::vector<uint64_t> list;
};

// Walks from each anchor; anchors that are not mapped UUIDs are skipped.
Result<Neighbours> walk(const metadata_index::MetadataIndex& index,
                        const graph::GraphAdjacencyIndex& graph,
                        const ConnectedPlan& connected) {
  Neighbours out{PostingList(index.id_space()), {}};
  // A `to` anchor is walked against the plan's direction: for `out`, the entities with an edge to
  // it are found over its incoming edges. The two walks are joined, not intersected, so an entity
  // reached from either anchor qualifies.
  const std::pair<const std::optional<std::string>*, ConnectedDirection>
      anchors[2] = {{&connected.from, connected.direction},
                    {&connected.to, reversed(connected.direction)}};
  for (const auto& [text, direction] : anchors) {
    if (!*text) continue;
    auto start = index.id_mapper().get_int(**text);
    if (!start) return failed("anchor id lookup: " + start.error().message());
    if (!*start) continue;
    const uint64_t anchor = **start;
    graph::TraverseOptions options;
    options.direction = direction_text(direction);
    options.depth = connected.depth;
    if (connected.verb_types) options.verb_types = *connected.verb_types;
    options.include_edges = false;
    options.include_depth = false;
    auto walked = graph.traverse(std::span<const uint64_t>(&anchor, 1),
                                 options, std::nullopt);
    if (!walked)
      return failed("graph traversal: GenericFailure, " +
                    walked.error().message());
    for (uint64_t node : walked->nodes) {
      // An anchor is left out of its own walk only; with both anchors given, the walk from one may
      // still add the other.
      if (node == anchor || out.set.contains(node)) continue;
      PostingListStatus added = out.set.add(node);
      if (!added.is_ok())
        return failed("neighbour set construction: " + added.message());
      out.list.push_back(node);
    }
  }
  return out;
}

// Appends the UUID text of `entity` to the page when it has one.
bool take_into_page(const Mapper* mapper, uint64_t entity,
                    FindPlanResult* result) {
  // Both early returns come before any write, so `ids` and `ints` stay in step: the text of entry
  // i starts at character 36 * i.
  if (mapper == nullptr) return false;
  const std::optional<durable::UuidBytes> uuid = mapper->get_uuid(entity);
  if (!uuid) return false;
  const size_t at = result->ids.size();
  result->ids.resize(at + 36);
  durable::format_uuid_to(*uuid, result->ids.data() + at);
  result->ints.push_back(entity);
  return true;
}

}  // namespace

std::string visibility_filter_json(const std::vector<std::string>& values) {
  std::string out = "{";
  codecs::append_json_string(&out, "system.visibility");
  out.push_back(':');
  if (values.size() == 1) {
    codecs::append_json_string(&out, values[0]);
  } else {
    out.push_back('{');
    codecs::append_json_string(&out, "oneOf");
    out.append(":[");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::append_json_string(&out, values[i]);
    }
    out.append("]}");
  }
  out.push_back('}');
  return out;
}

// Runs only the parse that plan_find starts with, so a plan accepted here can still be refused at
// execution, as one with connected.subtypes is.
Result<bool> validate_find_plan(std::string_view plan_json) {
  auto plan = FindPlan::parse(plan_json);
  if (!plan) return failed(plan.error().message());
  return true;
}

Result<FindPlanResult> plan_find(const metadata_index::MetadataIndex& index,
                                 const graph::GraphAdjacencyIndex& graph,
                                 const column_store::ColumnStore& store,
                                 std::string_view plan_json) {
  auto plan = FindPlan::parse(plan_json);
  if (!plan) return failed(plan.error().message());
  return plan_find(index, graph, store, *plan);
}

Result<FindPlanResult> plan_find(const metadata_index::MetadataIndex& index,
                                 const graph::GraphAdjacencyIndex& graph,
                                 const column_store::ColumnStore& store,
                                 const FindPlan& plan) {
  FindPlanResult result;
  result.stages.reserve(5);
  // Moves `result` out, so the caller must return at once and not touch it again. Counts of later
  // stages keep their default 0.
  auto end_at = [&](const char* stage) {
    result.empty_at = stage;
    return std::move(result);
  };

  // Graph stage.
  std::optional<Neighbours> neighbours;
  if (plan.connected) {
    result.stages.push_back("graph");
    // Tests presence, not content: an empty subtypes list is refused too.
    if (plan.connected->subtypes)
      return failed(
          "connected.subtypes is not served by the native planner yet — the "
          "subtype-filtered walk has its own edge semantics (it excludes "
          "non-subtyped verbs and walks one verb type). Run this shape on the "
          "reference path rather than have the planner approximate it");
    auto walked = walk(index, graph, *plan.connected);
    if (!walked) return walked.error();
    neighbours = std::move(walked).value();
    if (neighbours->list.empty()) return end_at("graph");
    result.neighbours = neighbours->list.size();
  }

  // Filter stage.
  std::optional<PostingList> working;
  // The neighbours are handed to the evaluation, and the intersection after it ensures that only
  // neighbours remain, whatever the evaluation returned.
  if (plan.filter) {
    result.stages.push_back("filter");
    auto matched = metadata_index::evaluate_filter_json(
        index, *plan.filter, neighbours ? &neighbours->set : nullptr);
    if (!matched) return failed("metadata filter: " + matched.error().message());
    if (neighbours) {
      PostingListStatus narrowed = matched->intersect_assign(neighbours->set);
      if (!narrowed.is_ok())
        return failed("neighbour ∩ filter: " + narrowed.message());
    }
    working = std::move(matched).value();
  } else if (neighbours) {
    working = neighbours->set.copy();
  } else {
    // FindPlan::parse refuses such a plan, but the overload that takes a FindPlan can be given one
    // that was not parsed.
    return failed(
        "no candidate universe: the plan carries neither a filter nor a graph "
        "constraint");
  }
  result.filtered = working->len();
  // Only a filter can lead here, since an empty neighbour list has already ended the plan at
  // "graph".
  if (working->is_empty()) return end_at("filter");

  // Visibility stage.
  if (!plan.exclude_visibility.empty()) {
    result.stages.push_back("visibility");
    // Evaluated without the neighbour bound and then subtracted, so an entity that matches none of
    // the values stays.
    auto hidden = metadata_index::evaluate_filter_json(
        index, visibility_filter_json(plan.exclude_visibility), nullptr);
    if (!hidden)
      return failed("visibility filter: " + hidden.error().message());
    PostingListStatus removed = working->difference_assign(*hidden);
    if (!removed.is_ok())
      return failed("visibility exclusion: " + removed.message());
    if (working->is_empty()) return end_at("visibility");
  }
  // Counted before UUIDs are looked up, so it can exceed the number of rows that all pages
  // together deliver.
  result.total = working->len();

  const std::shared_ptr<Mapper> mapper = index.id_mapper().mapper();
  // Widened to 64 bits so that offset + limit cannot wrap: 4294967295 + 1 would be 0 in 32 bits.
  const uint64_t limit = plan.limit;
  const uint64_t offset = plan.offset;
  if (plan.order_by) {
    result.stages.push_back("order");
    auto ordered = order_by_column(index, store, *working, plan.order_by->field,
                                   plan.order_by->descending, offset + limit);
    if (!ordered) return failed(ordered.error().message());
    result.ordered = ordered->size();
    // Both ends are clamped to the list. Offset 20 and limit 10 ask for 30 rows; if 25 come back,
    // the page is rows 20 to 24. An offset past the end makes both ends equal and the page empty.
    const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, ordered->size()));
    const size_t to = static_cast<size_t>(std::min<uint64_t>(offset + limit, ordered->size()));
    result.ids.reserve((to - from) * 36);
    result.ints.reserve(to - from);
    for (size_t i = from; i < to; ++i)
      take_into_page(mapper.get(), (*ordered)[i], &result);
  } else {
    result.stages.push_back("page");
    // The cap keeps a huge limit from reserving memory that the page may never fill; beyond 1024
    // rows the buffers grow as needed.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(limit, 1024));
    result.ids.reserve(room * 36);
    result.ints.reserve(room);
    uint64_t skipped = 0;
    // Takes `entity` unless the page is full; false once it is.
    auto visit = [&](uint64_t entity) {
      // Matters for a limit of 0, which an unparsed plan can carry; otherwise the last line of the
      // lambda has already ended the loop when the page is full.
      if (result.ints.size() >= limit) return false;
      if (skipped < offset) {
        // Only entities with a UUID use up the offset, since only they take a place on a page.
        // With offset 2 over A, B, C, D and no UUID for B, A and C are skipped and the page starts
        // at D.
        if (mapper && mapper->get_uuid(entity)) ++skipped;
        return true;
      }
      take_into_page(mapper.get(), entity, &result);
      return result.ints.size() < limit;
    };
    if (neighbours) {
      // The walk's discovery order, narrowed to the survivors.
      for (uint64_t entity : neighbours->list) {
        if (!working->contains(entity)) continue;
        if (!visit(entity)) break;
      }
    } else {
      for (uint64_t entity : *working) {
        if (!visit(entity)) break;
      }
    }
  }
  result.ids_materialized = result.ints.size();
  return result;
}

}  // namespace tavrin::query_planner

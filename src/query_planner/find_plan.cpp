/*
 * Turns plan JSON into a FindPlan in two passes. The reader first takes each record apart, as an
 * object or a positional array, and passes every value with its field index to a lambda that picks
 * the matching reader; a failure travels up as text and ends the reading. The second pass tests
 * values and combinations that need the whole plan, using notes the reader kept about the filter's
 * shape. The direction helpers at the top serve the code that runs the plan.
 */
#include "query_planner/find_plan.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "codecs/json_document.h"
#include "codecs/json_fields.h"
#include "codecs/json_writer.h"
#include "common/text.h"

namespace tavrin::query_planner {

const char* direction_text(ConnectedDirection direction) {
  switch (direction) {
    case ConnectedDirection::kOut:
      return "out";
    case ConnectedDirection::kIn:
      return "in";
    case ConnectedDirection::kBoth:
      break;
  }
  return "both";
}

ConnectedDirection reversed(ConnectedDirection direction) {
  switch (direction) {
    case ConnectedDirection::kOut:
      return ConnectedDirection::kIn;
    case ConnectedDirection::kIn:
      return ConnectedDirection::kOut;
    case ConnectedDirection::kBoth:
      break;
  }
  return ConnectedDirection::kBoth;
}

namespace {

using codecs::JsonDocument;
using codecs::json_error_at;
using codecs::json_invalid_type;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;
using Failure = std::optional<std::string>;

// What the reader kept of the filter for the checks after reading.
struct FilterSeen {
  // A filter that is no object, or an empty one, leaves FindPlan::filter unset just as an absent
  // one does; these flags tell the cases apart. The value 5 sets only `present`, while {} sets all
  // three.
  bool present = false;
  bool object = false;
  bool empty = false;
};

// Reads the three records from a parsed document; the first failure wins.
class PlanReader {
 public:
  explicit PlanReader(const JsonDocument& doc) : doc_(doc) {}

  Failure plan(Node v, FindPlan* out, FilterSeen* filter) {
    // The position of a name is its index in the switch and the required list below, and its place
    // in the array form, so a name cannot be moved or inserted without changing those. The
    // required index 4 is `limit`.
    static constexpr std::array<std::string_view, 6> kNames = {
        "filter", "connected", "excludeVisibility", "orderBy", "limit",
        "offset"};
    return record(v, "struct FindPlan", kNames, {4}, [&](size_t i, Node f) {
      switch (i) {
        case 0:
          return filter_value(f, out, filter);
        case 1:
          return optional(f, &out->connected, &PlanReader::connected);
        case 2:
          // Not wrapped in `optional`, so an explicit null fails as a wrong type here, while the
          // key may simply be left out.
          return strings(f, &out->exclude_visibility);
        case 3:
          return optional(f, &out->order_by, &PlanReader::order);
        case 4:
          return u32(f, &out->limit);
        default:
          return u32(f, &out->offset);
      }
    });
  }

 private:
  // One record, as an object (known names matched, a name twice refused,
  // the `required` fields tested in order) or as an array of its values in
  // declaration order (elements up to the last required field needed).
  template <size_t N, class Fn>
  Failure record(Node v, std::string_view what,
                 const std::array<std::string_view, N>& names,
                 std::initializer_list<size_t> required, Fn&& field) {
    if (doc_.kind(v) == Kind::kObject) {
      codecs::JsonFields<N> fields(doc_, v, names);
      Failure failure = fields.each(field);
      // Missing fields are looked for only after the present ones were read, so a wrong type is
      // reported ahead of a missing key.
      if (!failure) failure = fields.missing(required);
      return failure;
    }
    if (doc_.kind(v) != Kind::kArray) return json_invalid_type(doc_, v, what);
    size_t needed = 0;
    // The highest required index decides the shortest array: {4} gives 5 to 6 elements for a plan,
    // {4, 5} exactly 6 for a connection. [null,null,[],null,10] thus reads as limit 10 with offset
    // left at 0.
    for (size_t r : required) needed = std::max(needed, r + 1);
    const size_t count = doc_.child_count(v);
    if (count < needed || count > N)
      return json_error_at(doc_, v,
                           "invalid length " + std::to_string(count) +
                               ", expected " + std::string(what) + " with " +
                               std::to_string(needed) + " to " +
                               std::to_string(N) + " elements");
    size_t i = 0;
    Failure failure;
    doc_.for_each_child(v, [&](Node element) {
      // Elements after a failure are passed over unread, which keeps the first failure as the one
      // returned.
      if (!failure) failure = field(i, element);
      ++i;
    });
    return failure;
  }

  // An optional record: null counts as absent.
  template <class T>
  Failure optional(Node v, std::optional<T>* out,
                   Failure (PlanReader::*read)(Node, T*)) {
    if (doc_.kind(v) == Kind::kNull) return std::nullopt;
    // Read into a local first, so `*out` stays absent when the reading fails.
    T value;
    if (Failure f = (this->*read)(v, &value)) return f;
    *out = std::move(value);
    return std::nullopt;
  }

  // Does not fail on a wrong kind but only notes it; parse reports it later, after the limit
  // check. A null leaves every flag false and so counts as no filter.
  Failure filter_value(Node v, FindPlan* out, FilterSeen* seen) {
    if (doc_.kind(v) == Kind::kNull) return std::nullopt;
    seen->present = true;
    seen->object = doc_.kind(v) == Kind::kObject;
    seen->empty = seen->object && doc_.child_count(v) == 0;
    // Only a filter that constrains is kept as text. Sorting the members makes the text
    // independent of the order written: {"b":1,"a":2} becomes {"a":2,"b":1}.
    if (seen->object && !seen->empty) {
      std::string text;
      codecs::append_sorted_json(&text, doc_, v);
      out->filter = std::move(text);
    }
    return std::nullopt;
  }

  Failure connected(Node v, ConnectedPlan* out) {
    static constexpr std::array<std::string_view, 6> kNames = {
        "from", "to", "verbTypes", "subtypes", "depth", "direction"};
    // Depth and direction are both required, so a plan that was read never relies on the defaults
    // of ConnectedPlan for them.
    return record(v, "struct ConnectedPlan", kNames, {4, 5},
                  [&](size_t i, Node f) -> Failure {
                    switch (i) {
                      case 0:
                        return optional(f, &out->from, &PlanReader::string);
                      case 1:
                        return optional(f, &out->to, &PlanReader::string);
                      case 2:
                        return optional(f, &out->verb_types,
                                        &PlanReader::u32s);
                      case 3:
                        return optional(f, &out->subtypes,
                                        &PlanReader::strings);
                      case 4:
                        return u32(f, &out->depth);
                      default:
                        return direction(f, &out->direction);
                    }
                  });
  }

  Failure order(Node v, OrderPlan* out) {
    static constexpr std::array<std::string_view, 2> kNames = {"field",
                                                               "descending"};
    // `descending` has to be given as well; a plan with only a field name is refused instead of
    // sorted ascending.
    return record(v, "struct OrderPlan", kNames, {0, 1},
                  [&](size_t i, Node f) {
                    return i == 0 ? string(f, &out->field)
                                  : boolean(f, &out->descending);
                  });
  }

  Failure direction(Node v, ConnectedDirection* out) {
    static constexpr std::string_view kExpected = "`out`, `in`, `both`";
    if (doc_.kind(v) != Kind::kString)
      return json_invalid_type(doc_, v, "enum ConnectedDirection");
    // The match is exact, so "Out" or " out" is an unknown variant.
    const std::string_view t = doc_.text(v);
    if (t == "out") {
      *out = ConnectedDirection::kOut;
    } else if (t == "in") {
      *out = ConnectedDirection::kIn;
    } else if (t == "both") {
      *out = ConnectedDirection::kBoth;
    } else {
      return json_error_at(doc_, v,
                           "unknown variant `" + std::string(t) + "`" +
                               ", expected one of " + std::string(kExpected));
    }
    return std::nullopt;
  }

  Failure u32(Node v, uint32_t* out) {
    std::string error;
    const std::optional<uint32_t> n = codecs::json_u32(doc_, v, &error);
    if (!n) return error;
    *out = *n;
    return std::nullopt;
  }

  Failure boolean(Node v, bool* out) {
    if (doc_.kind(v) != Kind::kBool)
      return json_invalid_type(doc_, v, "a boolean");
    *out = doc_.boolean(v);
    return std::nullopt;
  }

  Failure string(Node v, std::string* out) {
    if (doc_.kind(v) != Kind::kString)
      return json_invalid_type(doc_, v, "a string");
    *out = std::string(doc_.text(v));
    return std::nullopt;
  }

  // An array whose elements `read` converts.
  template <class T>
  Failure list(Node v, std::vector<T>* out, Failure (PlanReader::*read)(Node, T*)) {
    if (doc_.kind(v) != Kind::kArray)
      return json_invalid_type(doc_, v, "a sequence");
    out->reserve(doc_.child_count(v));
    Failure failure;
    doc_.for_each_child(v, [&](Node element) {
      // The first bad element fails the whole list; the values before it stay in `*out`, so a
      // caller must not use it after a failure.
      if (failure) return;
      T value{};
      failure = (this->*read)(element, &value);
      if (!failure) out->push_back(std::move(value));
    });
    return failure;
  }
  Failure strings(Node v, std::vector<std::string>* out) {
    return list(v, out, &PlanReader::string);
  }
  Failure u32s(Node v, std::vector<uint32_t>* out) {
    return list(v, out, &PlanReader::u32);
  }

  // Borrowed: the document must outlive the reader, as `doc` does in parse.
  const JsonDocument& doc_;
};

// For plans that were read without fault but ask for something that cannot be served; their texts
// go out without the "not a FindPlan" prefix.
Status refused(const char* message) { return Status::invalid_argument(message); }

}  // namespace

Result<FindPlan> FindPlan::parse(std::string_view json) {
  auto not_a_plan = [](const std::string& fault) {
    return Status::invalid_argument("plan JSON is not a FindPlan: " + fault);
  };
  auto doc = JsonDocument::parse(json);
  if (!doc) return not_a_plan(doc.error().message());
  FindPlan plan;
  FilterSeen filter;
  if (Failure f = PlanReader(*doc).plan(doc->root(), &plan, &filter))
    return not_a_plan(*f);

  // A missing limit has already failed in the reader, so 0 here was written in the plan. The order
  // of the checks from here on decides the message when several apply: limit 0 with filter 5
  // reports the limit.
  if (plan.limit == 0)
    return refused(
        "limit must be ≥ 1 — a find() asking for zero rows is a call-site "
        "bug, and answering [] would hide it");
  if (filter.present && !filter.object)
    return refused("filter must be a JSON object");
  if (filter.empty)
    return refused(
        "filter is an empty object — at the API `where: {}` matches "
        "EVERYTHING and at the index it matches NOTHING, and a plan cannot "
        "mean both. Carry a filter that constrains, or no filter and a graph "
        "constraint");
  // Tests `present` rather than the stored text; the other reasons for a missing text were refused
  // just above. Past this point a plan has a constraining filter, a connection or both.
  if (!filter.present && !plan.connected)
    return refused(
        "a plan carries neither a filter nor a graph constraint — the "
        "candidate universe would be every int the id mapper has ever "
        "assigned, which is not the same set as the rows the store holds (a "
        "mapping outlives the entity it named). An unfiltered read is paged "
        "from the store, by the caller, not planned here");
  // One anchor is enough. Whether it names a known entity is not tested here; the walk skips an
  // anchor that has no mapping.
  if (plan.connected && !plan.connected->from && !plan.connected->to)
    return refused(
        "connected carries neither `from` nor `to` — a graph constraint "
        "without an anchor has no candidate universe");
  if (plan.connected && plan.connected->depth == 0)
    return refused(
        "connected.depth must be ≥ 1 — depth 0 asks for the anchors "
        "themselves, which is get(), not find()");
  // Trimmed for the test only: " name " passes and keeps its spaces in the plan.
  if (plan.order_by && trim_white_space(plan.order_by->field).empty())
    return refused("orderBy.field is empty");
  return plan;
}

}  // namespace tavrin::query_planner

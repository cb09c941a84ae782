/*
 * Turns a source definition into a tree of clauses and tests entities against that tree. compile()
 * parses the where text, then compile_where walks its objects recursively, handing field members
 * to compile_field_clause and their operators to compile_operator; the first bad member ends the
 * whole compile with its message. matches() walks the finished tree through holds(), which looks
 * up a clause's field once and lets op_holds judge the operators. Operators keep node handles into
 * the parsed document, not copied values, so the tree is usable only together with the document
 * and text held beside it.
 */
#include "aggregation/filter/source_filter.h"

#include <array>

#include "aggregation/filter/entity_field.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using JsonNode = JsonDocument::Node;
using Kind = JsonDocument::Kind;

namespace {

// Structural identity: numbers must agree on integer or float too.
bool structurally_equal(const DocView& a, const DocView& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.boolean() == b.boolean();
    case ValueKind::kNumber:
      return a.number_value().same_kind_and_value(b.number_value());
    case ValueKind::kString: return a.string() == b.string();
    case ValueKind::kArray: {
      // The elements pairwise, in lockstep.
      const size_t n = a.size();
      if (n != b.size()) return false;
      const JsonDocument& ad = a.doc();
      const JsonDocument& bd = b.doc();
      // Elements are reached by stepping from sibling to sibling, so one cursor per array moves
      // along in step. The size check above keeps both cursors on real elements for all n rounds.
      JsonNode l = ad.first_child(a.node());
      JsonNode r = bd.first_child(b.node());
      for (size_t i = 0; i < n; ++i) {
        if (!structurally_equal(DocView(ad, l), DocView(bd, r))) return false;
        l = ad.next_sibling(a.node(), l);
        r = bd.next_sibling(b.node(), r);
      }
      return true;
    }
    case ValueKind::kObject: {
      // Sorting makes the written order of members irrelevant: {"a":1,"b":2} equals {"b":2,"a":1}.
      // The size check that follows also keeps right[i] in range.
      const auto left = a.doc().sorted_members(a.node());
      const auto right = b.doc().sorted_members(b.node());
      if (left.size() != right.size()) return false;
      for (size_t i = 0; i < left.size(); ++i) {
        if (a.doc().name(left[i]) != b.doc().name(right[i])) return false;
        if (!structurally_equal(DocView(a.doc(), left[i]),
                                DocView(b.doc(), right[i])))
          return false;
      }
      return true;
    }
  }
  return false;
}

// One accepted spelling of an operator and the kind it compiles to; several spellings may share a
// kind.
struct OperatorName {
  std::string_view name;
  SourceWhere::OpKind kind;
};
// exists and missing are absent because compile_operator handles them before it searches this
// table. The array size has to follow the number of rows, since too large a size would leave blank
// rows in the search.
constexpr std::array<OperatorName, 23> kOperators = {{
    {"eq", SourceWhere::OpKind::kEq},
    {"equals", SourceWhere::OpKind::kEq},
    {"is", SourceWhere::OpKind::kEq},
    {"ne", SourceWhere::OpKind::kNe},
    {"notEquals", SourceWhere::OpKind::kNe},
    {"isNot", SourceWhere::OpKind::kNe},
    {"in", SourceWhere::OpKind::kIn},
    {"oneOf", SourceWhere::OpKind::kIn},
    {"noneOf", SourceWhere::OpKind::kNoneOf},
    {"gt", SourceWhere::OpKind::kGt},
    {"greaterThan", SourceWhere::OpKind::kGt},
    {"gte", SourceWhere::OpKind::kGte},
    {"greaterThanOrEqual", SourceWhere::OpKind::kGte},
    {"greaterEqual", SourceWhere::OpKind::kGte},
    {"lt", SourceWhere::OpKind::kLt},
    {"lessThan", SourceWhere::OpKind::kLt},
    {"lte", SourceWhere::OpKind::kLte},
    {"lessThanOrEqual", SourceWhere::OpKind::kLte},
    {"lessEqual", SourceWhere::OpKind::kLte},
    {"between", SourceWhere::OpKind::kBetween},
    {"contains", SourceWhere::OpKind::kContains},
    {"excludes", SourceWhere::OpKind::kExcludes},
    {"hasAll", SourceWhere::OpKind::kHasAll},
}};

// Operators that are known but refused. They are listed so that the caller gets the reason from
// unservable_message instead of the "not a recognised operator" text.
constexpr std::array<std::string_view, 4> kUnservable = {
    "startsWith", "endsWith", "matches", "length"};

Status refuse_filter(std::string message) {
  return Status::invalid_argument(std::move(message));
}

std::string kind_of(const JsonDocument& doc, JsonNode n) {
  return std::string(kind_text(DocView(doc, n).kind()));
}

std::string unservable_message(std::string_view path, std::string_view op) {
  const std::string p(path), o(op);
  return "source.where['" + p + "']." + o +
         " is in tavrin's filter vocabulary but is not servable from the "
         "metadata index, so find() refuses it too — and an aggregate must "
         "never be defined over a predicate find() will not answer. The "
         "index normalizes values before posting them (lowercase + trim, one "
         "posting per array element, canonical numbers, long strings "
         "hashed), which erases exactly what " +
         o +
         " reads: 'Alice' and 'alice' share one posting key, as do ['ax'] "
         "and 'ax', and ['a','b'] and ['a','b','a']. Serving it would be "
         "guessing at those pairs. Express the predicate with a served "
         "operator (eq/oneOf/contains/hasAll on a value you control at write "
         "time — a lowercased slug field is the usual shape), or compute it "
         "in the host.";
}

// Resolves the member's name in three steps: the presence operators, the refused names, then the
// table of spellings. The kind found decides which shape the operand must have and whether it
// lands in `list` or in `operand`.
Result<SourceWhere::Operator> compile_operator(const JsonDocument& doc,
                                               std::string_view path,
                                               JsonNode member) {
  using OpKind = SourceWhere::OpKind;
  const std::string_view name = doc.name(member);
  const std::string p(path);
  SourceWhere::Operator op;
  if (name == "exists" || name == "missing") {
    op.kind = OpKind::kExists;
    const bool is_bool = doc.kind(member) == Kind::kBool;
    const bool b = is_bool && doc.boolean(member);
    // Both names compile to kExists, with `flag` holding the presence that is wanted. {missing:
    // true} gives false and {missing: false} gives true; an operand that is not a boolean counts
    // as true, so {missing: 1} also gives false.
    op.flag = name == "exists" ? (is_bool ? b : true) : (is_bool ? !b : false);
    return op;
  }
  for (std::string_view u : kUnservable)
    if (name == u) return refuse_filter(unservable_message(path, name));
  const OperatorName* known = nullptr;
  for (const OperatorName& o : kOperators)
    if (o.name == name) known = &o;
  if (known == nullptr)
    return refuse_filter(
        "source.where['" + p + "']." + std::string(name) +
        " is not a recognised operator. source.where takes the same "
        "operators as find(): eq/equals/is, ne/notEquals/isNot, in/oneOf, "
        "noneOf, gt/gte/lt/lte (and their long spellings), between, "
        "contains, excludes, hasAll, exists, missing — plus the "
        "allOf/anyOf/not combinators.");
  op.kind = known->kind;
  const bool is_array = doc.kind(member) == Kind::kArray;
  switch (op.kind) {
    case OpKind::kIn:
    case OpKind::kNoneOf:
    case OpKind::kHasAll:
      if (!is_array)
        return refuse_filter("source.where['" + p + "']." + std::string(name) +
                      " must be an array of values (got " +
                      kind_of(doc, member) + ")");
      // An empty array is accepted. In op_holds an empty `in` then matches nothing, while an empty
      // noneOf or hasAll matches every entity.
      op.list = child_nodes(doc, member);
      return op;
    case OpKind::kBetween:
      // op_holds reads list[0] and list[1] without a check, so exactly two elements must be
      // ensured here.
      if (!is_array || doc.child_count(member) != 2)
        return refuse_filter("source.where['" + p +
                      "'].between must be a two-element [min, max] array");
      op.list = child_nodes(doc, member);
      return op;
    default:
      // The operand's kind is not checked at this point. A gt with a boolean operand compiles, and
      // compare_scalar then answers false for every value.
      op.operand = member;
      return op;
  }
}

// Compiles one member of a where object into a field clause whose operators must all hold. A value
// that is not an object is short for eq, so {"a": 5} compiles like {"a": {"eq": 5}}. An object is
// read as a set of operators, so comparing a field with an object takes an explicit eq.
Result<SourceWhere::Node> compile_field_clause(const JsonDocument& doc,
                                               std::string_view path,
                                               JsonNode value) {
  SourceWhere::Node clause;
  clause.kind = SourceWhere::NodeKind::kField;
  clause.path = std::string(path);
  if (doc.kind(value) != Kind::kObject) {
    SourceWhere::Operator eq;
    eq.kind = SourceWhere::OpKind::kEq;
    eq.operand = value;
    clause.ops.push_back(std::move(eq));
    return clause;
  }
  if (doc.child_count(value) == 0)
    return refuse_filter("source.where['" + std::string(path) +
                  "'] is an empty operator object — it would constrain "
                  "nothing; use a value, or an operator such as { oneOf: "
                  "[...] }");
  for (JsonNode m : doc.sorted_members(value)) {
    auto op = compile_operator(doc, path, m);
    if (!op) return op.error();
    clause.ops.push_back(std::move(*op));
  }
  return clause;
}

// Joins clauses so that all must hold. No clauses become match-all, and a single clause is
// returned as it is, without a wrapping node. `kind` is chosen before the vector is moved from.
SourceWhere::Node combine(std::vector<SourceWhere::Node> nodes) {
  if (nodes.size() == 1) return std::move(nodes.front());
  SourceWhere::Node n;
  n.kind = nodes.empty() ? SourceWhere::NodeKind::kMatchAll
                         : SourceWhere::NodeKind::kAllOf;
  n.children = std::move(nodes);
  return n;
}

// Compiles one where object, calling itself for the filters inside not, allOf and anyOf. Those
// three names are taken as combinators at every level, so a field called "not" has to be written
// "metadata.not", a prefix that the field lookup drops. An empty object compiles to match-all,
// which makes {"not": {}} match nothing.
Result<SourceWhere::Node> compile_where(const JsonDocument& doc,
                                        JsonNode value) {
  if (doc.kind(value) != Kind::kObject)
    return refuse_filter("source.where must be an object (got " + kind_of(doc, value) +
                  "); it takes the same shape as find()'s where");
  std::vector<SourceWhere::Node> nodes;
  for (JsonNode m : doc.sorted_members(value)) {
    const std::string_view name = doc.name(m);
    if (name == "not") {
      auto inner = compile_where(doc, m);
      if (!inner) return inner.error();
      SourceWhere::Node n;
      n.kind = SourceWhere::NodeKind::kNot;
      n.children.push_back(std::move(*inner));
      nodes.push_back(std::move(n));
    } else if (name == "allOf" || name == "anyOf") {
      if (doc.kind(m) != Kind::kArray)
        return refuse_filter("source.where." + std::string(name) +
                      " must be an array of filters (got " + kind_of(doc, m) +
                      ")");
      SourceWhere::Node n;
      n.kind = name == "allOf" ? SourceWhere::NodeKind::kAllOf
                               : SourceWhere::NodeKind::kAnyOf;
      // An empty array leaves the node without children: holds() then answers true for allOf and
      // false for anyOf.
      for (JsonNode e : child_nodes(doc, m)) {
        auto inner = compile_where(doc, e);
        if (!inner) return inner.error();
        n.children.push_back(std::move(*inner));
      }
      nodes.push_back(std::move(n));
    } else {
      auto clause = compile_field_clause(doc, name, m);
      if (!clause) return clause.error();
      nodes.push_back(std::move(*clause));
    }
  }
  return combine(std::move(nodes));
}

// `v` compared with `operand` by the sense of `kind` (gt, gte, lt, lte):
// strings by bytes, numbers as doubles, nothing else.
bool compare_scalar(SourceWhere::OpKind kind, const DocView& v,
                    const DocView& operand) {
  int order;
  if (v.kind() == ValueKind::kString && operand.kind() == ValueKind::kString) {
    const int c = v.string().compare(operand.string());
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if (v.kind() == ValueKind::kNumber &&
             operand.kind() == ValueKind::kNumber) {
    const double a = v.number(), b = operand.number();
    if (a < b) order = -1;
    else if (a > b) order = 1;
    else if (a == b) order = 0;
    else return false;
  } else {
    return false;
  }
  switch (kind) {
    case SourceWhere::OpKind::kGt: return order > 0;
    case SourceWhere::OpKind::kGte: return order >= 0;
    case SourceWhere::OpKind::kLt: return order < 0;
    // The default stands for kLte, so callers may pass only the four ordering kinds.
    default: return order <= 0;
  }
}

// Both ends are included, and the value and both bounds must be of one kind. With [1, 10] the
// values 1 and 10 pass; with mixed bounds such as [1, "z"], or a lower bound above the upper,
// nothing does.
bool value_between(const DocView& v, const DocView& lo, const DocView& hi) {
  if (v.kind() == ValueKind::kString) {
    return lo.kind() == ValueKind::kString && hi.kind() == ValueKind::kString &&
           lo.string() <= v.string() && v.string() <= hi.string();
  }
  if (v.kind() == ValueKind::kNumber) {
    return lo.kind() == ValueKind::kNumber && hi.kind() == ValueKind::kNumber &&
           lo.number() <= v.number() && v.number() <= hi.number();
  }
  return false;
}

// True when some value of `v` (its elements when it is an array, else v
// itself) satisfies `pred`.
template <class Pred>
bool any_value(const DocView& v, Pred&& pred) {
  if (v.kind() != ValueKind::kArray) return pred(v);
  bool found = false;
  // The iteration itself is not stopped after a hit; `found` only spares further calls to `pred`.
  // An empty array has no values and gives false.
  v.for_each_element([&](const DocView& e) {
    if (!found && pred(e)) found = true;
  });
  return found;
}

}  // namespace

bool loose_equals(const DocView& a, const DocView& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.boolean() == b.boolean();
    // Comparing as doubles lets 1 equal 1.0, and it also makes large integers that round to the
    // same double equal, such as 9007199254740992 and 9007199254740993.
    case ValueKind::kNumber: return a.number() == b.number();
    case ValueKind::kString: return a.string() == b.string();
    default: return structurally_equal(a, b);
  }
}

// Builds up to three clauses, in the order types, service, where, and joins them with combine().
// holds() stops at the first clause that fails, so the type and service tests come before any
// field lookup.
Result<SourceWhere> SourceWhere::compile(const AggregateSource& source) {
  SourceWhere out;
  std::vector<Node> clauses;
  // An empty type list is treated like a missing one: it adds no clause, where a type-in node
  // without texts would reject every entity.
  if (source.types && !source.types->empty()) {
    Node n;
    n.kind = NodeKind::kTypeIn;
    n.texts = *source.types;
    clauses.push_back(std::move(n));
  }
  if (source.service) {
    Node n;
    n.kind = NodeKind::kServiceIs;
    n.texts = {*source.service};
    clauses.push_back(std::move(n));
  }
  if (source.where_json) {
    // The text gets its final heap address before it is parsed. Moving the SourceWhere then moves
    // only the pointers, so the text and the document stay where the operands expect them.
    out.where_text_ = std::make_unique<std::string>(*source.where_json);
    auto doc = JsonDocument::parse(*out.where_text_);
    if (!doc)  // the definition reader wrote this text
      return Status::corruption("source.where: " + doc.error().message());
    out.doc_ = std::make_unique<JsonDocument>(std::move(*doc));
    auto where = compile_where(*out.doc_, out.doc_->root());
    if (!where) return where.error();
    clauses.push_back(std::move(*where));
  }
  out.root_ = combine(std::move(clauses));
  return out;
}

bool SourceWhere::matches(const DocView& entity) const {
  return holds(root_, entity);
}

bool SourceWhere::holds(const Node& node, const DocView& entity) const {
  switch (node.kind) {
    case NodeKind::kMatchAll:
      return true;
    case NodeKind::kTypeIn: {
      if (entity.kind() != ValueKind::kObject) return false;
      auto type = entity.member("type");
      // "noun" is read only when there is no "type" member. A "type" that is present but not a
      // string fails the test even beside a matching "noun".
      if (!type) type = entity.member("noun");
      if (!type || type->kind() != ValueKind::kString) return false;
      for (const std::string& t : node.texts)
        if (t == type->string()) return true;
      return false;
    }
    case NodeKind::kServiceIs: {
      auto service = entity.member("service");
      return service && service->kind() == ValueKind::kString &&
             service->string() == node.texts.front();
    }
    case NodeKind::kAllOf:
      for (const Node& c : node.children)
        if (!holds(c, entity)) return false;
      return true;
    case NodeKind::kAnyOf:
      for (const Node& c : node.children)
        if (holds(c, entity)) return true;
      return false;
    case NodeKind::kNot:
      return !holds(node.children.front(), entity);
    case NodeKind::kField: {
      // The operators share one lookup, but each searches an array field by itself. For the value
      // [1, 10], {gt: 3, lt: 5} holds, since 10 passes the first and 1 the second, while {between:
      // [3, 5]} fails because one element has to meet both bounds.
      const std::optional<DocView> v = resolve_entity_field(entity, node.path);
      for (const Operator& op : node.ops)
        if (!op_holds(op, v)) return false;
      return true;
    }
  }
  return false;
}

// Judges one operator against a looked-up value, where nullopt means the field is absent and a
// JSON null counts as a value. An absent field fails the positive tests and passes the negated
// ones, so {eq: null} matches a stored null but not a missing field.
bool SourceWhere::op_holds(const Operator& op,
                           const std::optional<DocView>& v) const {
  auto equals_operand = [&](const DocView& x) {
    return loose_equals(x, operand(op.operand));
  };
  auto equals_some = [&](const DocView& x) {
    for (JsonNode n : op.list)
      if (loose_equals(x, operand(n))) return true;
    return false;
  };
  switch (op.kind) {
    case OpKind::kEq:
    case OpKind::kContains:
      return v && any_value(*v, equals_operand);
    case OpKind::kNe:
    case OpKind::kExcludes:
      // The exact opposite of eq: ["a", "b"] fails {ne: "a"}, because one equal element is enough.
      return !v || !any_value(*v, equals_operand);
    case OpKind::kIn:
      return v && any_value(*v, equals_some);
    case OpKind::kNoneOf:
      return !v || !any_value(*v, equals_some);
    case OpKind::kHasAll:
      // Tested before the absent field, so that an empty list holds even for an entity without the
      // field.
      if (op.list.empty()) return true;
      if (!v) return false;
      // Each wanted value needs some equal element, in any order and with repeats ignored. A
      // single value counts as its own only element, so "a" satisfies hasAll ["a"].
      for (JsonNode n : op.list) {
        const DocView wanted = operand(n);
        if (!any_value(*v, [&](const DocView& x) {
              return loose_equals(x, wanted);
            }))
          return false;
      }
      return true;
    case OpKind::kGt:
    case OpKind::kGte:
    case OpKind::kLt:
    case OpKind::kLte: {
      if (!v) return false;
      const DocView o = operand(op.operand);
      if (v->kind() != ValueKind::kArray) return compare_scalar(op.kind, *v, o);
      // An operand without an order cannot match any element, so the array is not scanned at all.
      const ValueKind want = o.kind();
      if (want != ValueKind::kNumber && want != ValueKind::kString)
        return false;
      return any_value(*v, [&](const DocView& e) {
        return e.kind() == want && compare_scalar(op.kind, e, o);
      });
    }
    case OpKind::kBetween: {
      if (!v) return false;
      const DocView lo = operand(op.list[0]), hi = operand(op.list[1]);
      return any_value(*v, [&](const DocView& e) {
        return value_between(e, lo, hi);
      });
    }
    case OpKind::kExists:
      return v.has_value() == op.flag;
  }
  return false;
}

}  // namespace tavrin::aggregation

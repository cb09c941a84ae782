// The source filter of an aggregate: which entities count. An
// AggregateSource (types, service and a where filter in the shape find()
// takes) compiles into a SourceWhere, refusing anything find() would not
// answer; a compiled filter tests entities and never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/view/json_view.h"
#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::aggregation {

// Loose equality: numbers by their double values, strings by bytes, nulls
// and booleans by value; two arrays or two objects only when structurally
// identical, where numbers inside them must also agree on being integers or
// floats; values of different kinds never.
bool loose_equals(const DocView& a, const DocView& b);

// A compiled source filter. Immutable once built: several threads may test
// entities against one filter at once. Movable; owns the where text its
// operands point into.
class SourceWhere {
 public:
  // Compiles a source: a type-in node for a non-empty type list, a
  // service-is node, the where filter; no clause matches everything.
  // Failure (InvalidArgument): the where compiler's message, e.g.
  // "source.where['a'].in must be an array of values (got a string)".
  static Result<SourceWhere> compile(const AggregateSource& source);

  // Whether an entity passes.
  bool matches(const DocView& entity) const;

  SourceWhere(SourceWhere&&) noexcept = default;
  SourceWhere& operator=(SourceWhere&&) noexcept = default;

  enum class OpKind : uint8_t {
    kEq,
    kNe,
    kIn,
    kNoneOf,
    kGt,
    kGte,
    kLt,
    kLte,
    kBetween,
    kContains,
    kExcludes,
    kHasAll,
    kExists,
  };
  struct Operator {
    OpKind kind = OpKind::kEq;
    codecs::JsonDocument::Node operand = 0;        // single-operand kinds
    std::vector<codecs::JsonDocument::Node> list;  // in, noneOf, hasAll, between
    bool flag = true;                              // exists
  };
  enum class NodeKind : uint8_t {
    kMatchAll,
    kTypeIn,
    kServiceIs,
    kAllOf,
    kAnyOf,
    kNot,
    kField,
  };
  struct Node {
    NodeKind kind = NodeKind::kMatchAll;
    std::vector<std::string> texts;  // type-in; service-is holds one
    std::vector<Node> children;      // all-of, any-of, not (one)
    std::string path;                // field clause
    std::vector<Operator> ops;       // field clause
  };

  const Node& root() const { return root_; }

 private:
  SourceWhere() = default;
  bool holds(const Node& node, const DocView& entity) const;
  bool op_holds(const Operator& op, const std::optional<DocView>& v) const;
  DocView operand(codecs::JsonDocument::Node n) const {
    return DocView(*doc_, n);
  }

  std::unique_ptr<std::string> where_text_;
  std::unique_ptr<codecs::JsonDocument> doc_;
  Node root_;
};

}  // namespace tavrin::aggregation

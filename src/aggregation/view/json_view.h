// Read-only views of JSON values, the one shape every aggregation rule reads
// entities, definitions and filters through. DocView walks a parsed
// JsonDocument; the binding has a view that reads a JavaScript value on
// demand, so that a change converts only the members its aggregate reads.
//
// A view type V offers:
//   ValueKind kind() const;
//   bool boolean() const;                  REQUIRES kind() == kBool
//   std::string_view string() const;       REQUIRES kind() == kString
//   double number() const;                 REQUIRES kind() == kNumber
//   NumberValue number_value() const;      REQUIRES kind() == kNumber
//   std::optional<V> member(std::string_view name) const;
//       an object's member of exactly that name (the last of a repeated
//       name); nullopt when absent or when the value is not an object
//   void for_each_element(fn(const V&)) const;   REQUIRES kind() == kArray
//   void for_each_member(fn(std::string_view, const V&)) const;
//       REQUIRES kind() == kObject: members in ascending byte order of
//       their names, a repeated name once with its last value
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "codecs/json_document.h"

namespace tavrin::aggregation {

// The kinds of JSON values, as the parsed document names them.
using ValueKind = codecs::JsonDocument::Kind;

// A JSON number as the rules that tell integers from floats see it: an
// integer of 64 bits (unsigned, or negative with its magnitude) or a float.
struct NumberValue {
  enum class Kind : uint8_t { kUnsigned, kNegative, kFloat };
  Kind kind = Kind::kFloat;
  uint64_t magnitude = 0;  // integers only
  double value = 0;        // every kind: the nearest double

  // Both integers of the same value, or both floats of the same value.
  bool same_kind_and_value(const NumberValue& other) const {
    if (kind != other.kind) return false;
    return kind == Kind::kFloat ? value == other.value
                                : magnitude == other.magnitude;
  }
};

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view kind_text(ValueKind kind);

// The number a number token denotes, as NumberValue. REQUIRES: a token the
// parser accepted.
NumberValue number_token_value(std::string_view token);

// Readers' helpers over a parsed document:
// the member of an object named `name` (the last of a repeated name), or
// nullopt when `object` is not an object or has no such member;
std::optional<codecs::JsonDocument::Node> find_member(
    const codecs::JsonDocument& doc, codecs::JsonDocument::Node object,
    std::string_view name);
// that member when it is a non-negative integer that fits 64 bits;
std::optional<uint64_t> u64_member(const codecs::JsonDocument& doc,
                                   codecs::JsonDocument::Node object,
                                   std::string_view name);
// the elements of an array (or members of an object) in document order.
std::vector<codecs::JsonDocument::Node> child_nodes(
    const codecs::JsonDocument& doc, codecs::JsonDocument::Node parent);

class DocView {
 public:
  using Node = codecs::JsonDocument::Node;

  DocView(const codecs::JsonDocument& doc, Node node)
      : doc_(&doc), node_(node) {}
  static DocView root(const codecs::JsonDocument& doc) {
    return DocView(doc, doc.root());
  }

  const codecs::JsonDocument& doc() const { return *doc_; }
  Node node() const { return node_; }

  ValueKind kind() const { return doc_->kind(node_); }
  bool boolean() const { return doc_->boolean(node_); }
  std::string_view string() const { return doc_->text(node_); }
  double number() const;
  NumberValue number_value() const {
    return number_token_value(doc_->text(node_));
  }
  // The token of a number as written.
  std::string_view number_token() const { return doc_->text(node_); }

  std::optional<DocView> member(std::string_view name) const {
    if (doc_->kind(node_) != codecs::JsonDocument::Kind::kObject)
      return std::nullopt;
    const Node n = doc_->find(node_, name);
    if (n == codecs::JsonDocument::kNoNode) return std::nullopt;
    return DocView(*doc_, n);
  }

  size_t size() const { return doc_->child_count(node_); }

  template <class Fn>
  void for_each_element(Fn&& fn) const {
    doc_->for_each_child(node_, [&](Node c) { fn(DocView(*doc_, c)); });
  }

  template <class Fn>
  void for_each_member(Fn&& fn) const {
    for (Node c : doc_->sorted_members(node_))
      fn(doc_->name(c), DocView(*doc_, c));
  }

 private:
  const codecs::JsonDocument* doc_;
  Node node_;
};

}  // namespace tavrin::aggregation

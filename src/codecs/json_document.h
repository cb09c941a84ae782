// A small strict JSON reader (RFC 8259 grammar) producing a read-only tree.
// Written for the entity-id-mapper document: no exceptions, integer tokens
// kept as text so that 64-bit values never pass through a double, fault
// descriptions that stay the same across library versions, and a compact
// node array (32 bytes per value, in document order) so that a document of a
// million members parses without a second copy of its members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::codecs {

// A parsed JSON text. Number tokens and escape-free strings are views into
// the source text, so a document must not outlive the text it was parsed
// from. Not thread-safe to build; immutable (and shareable) afterwards.
class JsonDocument {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kNumber,
    kString,
    kArray,
    kObject,
  };

  // A kind as messages name it: "null", "a boolean", "a number", "a
  // string", "an array", "an object".
  static const char* kind_text(Kind kind);

  // A value of the document. The root is node 0; the children of an array or
  // object follow it in document order.
  using Node = uint32_t;
  static constexpr Node kNoNode = UINT32_MAX;

  // Deepest nesting of arrays and objects accepted.
  static constexpr int kMaxDepth = 128;
  // Largest text accepted (offsets are 31-bit).
  static constexpr size_t kMaxTextSize = (size_t{1} << 31) - 1;

  // Parses `text` as one JSON value with optional surrounding whitespace.
  // Failure: an invalid_argument Status whose message describes the fault,
  // ending in " at line L column C" (1-based, columns in bytes); callers put
  // their context in front. Strings must be well-formed UTF-8 and
  // \u escapes must not leave a lone surrogate; a number whose magnitude
  // overflows a double is refused.
  static Result<JsonDocument> parse(std::string_view text);

  // Where a value starts in the source text, kept only when asked for (8
  // bytes more per value): the byte offset of its first byte and of its
  // member name's opening quote (the value's own start for array elements
  // and the root). Its end is source_end().
  struct Span {
    uint32_t name_start = 0;
    uint32_t start = 0;
  };
  // parse() that also records the Span of every value.
  static Result<JsonDocument> parse_with_spans(std::string_view text);
  // REQUIRES: the document was parsed with spans.
  const Span& span(Node n) const { return spans_[n]; }

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  Node root() const { return 0; }
  Kind kind(Node n) const { return nodes_[n].kind; }
  // REQUIRES: kind(n) == kBool.
  bool boolean(Node n) const { return nodes_[n].boolean; }
  // A number's token as written, or a string's decoded text.
  std::string_view text(Node n) const {
    return view(nodes_[n].text_offset, nodes_[n].text_length);
  }
  // The member name of `n`, a child of an object (empty for other nodes).
  std::string_view name(Node n) const {
    return view(nodes_[n].name_offset, nodes_[n].name_length);
  }
  // Number of children of an array or object (members in document order,
  // repeated names included).
  uint32_t child_count(Node n) const { return nodes_[n].count; }
  // The first child of a container with children, and the next sibling of a
  // child (kNoNode after the last).
  Node first_child(Node parent) const { return parent + 1; }
  Node next_sibling(Node parent, Node child) const {
    const Node next = nodes_[child].end;
    return next < nodes_[parent].end ? next : kNoNode;
  }

  // Calls fn(child) for each child of an array or object, in document order.
  template <class Fn>
  void for_each_child(Node parent, Fn&& fn) const {
    if (nodes_[parent].count == 0) return;
    for (Node c = first_child(parent); c != kNoNode;
         c = next_sibling(parent, c))
      fn(c);
  }

  // One past the value's last byte in the source text: where a reader that
  // refuses the value reports it (with position_suffix(source_end(n) - 1)).
  uint32_t source_end(Node n) const { return nodes_[n].source_end; }
  // " at line L column C" for a byte offset of the source text, as parse
  // errors end (1-based; columns count bytes).
  std::string position_suffix(uint32_t offset) const;

  // The value of the last member named `name`, or kNoNode (a later repeated
  // name replaces an earlier one). REQUIRES: kind(object) == kObject.
  Node find(Node object, std::string_view name) const;

  // The members of an object in ascending byte order of their names, a
  // repeated name once with its last value. REQUIRES: kind(object) ==
  // kObject.
  std::vector<Node> sorted_members(Node object) const;

 private:
  friend class JsonParser;
  JsonDocument() = default;

  // Offsets with this bit set index decoded_, others the source text.
  static constexpr uint32_t kDecoded = uint32_t{1} << 31;

  struct NodeData {
    uint32_t name_offset = 0;
    uint32_t name_length = 0;
    uint32_t text_offset = 0;
    uint32_t text_length = 0;
    uint32_t end = 0;    // one past the last node of this value's subtree
    uint32_t count = 0;  // children of an array or object
    uint32_t source_end = 0;
    Kind kind = Kind::kNull;
    bool boolean = false;
  };

  std::string_view view(uint32_t offset, uint32_t length) const {
    if (offset & kDecoded)
      return {decoded_.data() + (offset & ~kDecoded), length};
    return {source_ + offset, length};
  }

  const char* source_ = nullptr;
  std::vector<NodeData> nodes_;  // pre-order: a value, then its subtree
  std::string decoded_;          // strings that had escapes, back to back
  std::vector<Span> spans_;      // per node, when recorded
};

}  // namespace tavrin::codecs

// A small strict JSON reader (RFC 8259 grammar) producing a read-only tree.
// Written for the entity-id-mapper document: no exceptions, exact integer
// tokens kept as text so that 64-bit values are never routed through a
// double, and fault descriptions that are stable across library versions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::id_mapping {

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

  struct Value {
    Kind kind = Kind::kNull;
    bool boolean = false;   // kBool
    uint32_t first = 0;     // kArray / kObject: index of the first child
    uint32_t count = 0;     // kArray / kObject: number of children
    std::string_view text;  // kNumber: the token as written; kString: decoded
  };

  // An object member; array elements are stored the same way, unnamed.
  struct Member {
    std::string_view name;
    Value value;
  };

  // Deepest nesting of arrays and objects accepted.
  static constexpr int kMaxDepth = 128;

  // Parses `text` as one JSON value with optional surrounding whitespace.
  // Failure: a description of the fault ending in " at line L column C"
  // (1-based, columns in bytes). Strings must be well-formed UTF-8 and
  // \u escapes must not leave a lone surrogate; a number whose magnitude
  // overflows a double is refused.
  static Result<JsonDocument, std::string> parse(std::string_view text);

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  const Value& root() const { return root_; }

  // Members of an object in document order (duplicates included).
  // REQUIRES: object.kind == kObject.
  std::span<const Member> members(const Value& object) const {
    return {nodes_.data() + object.first, object.count};
  }
  // Elements of an array, as unnamed members. REQUIRES: kind == kArray.
  std::span<const Member> elements(const Value& array) const {
    return {nodes_.data() + array.first, array.count};
  }

  // The value of the last member named `name` (a later duplicate replaces
  // an earlier one), or nullptr. REQUIRES: object.kind == kObject.
  const Value* find(const Value& object, std::string_view name) const;

 private:
  friend class JsonParser;
  JsonDocument() = default;

  Value root_;
  std::vector<Member> nodes_;  // children of every container, contiguous
  std::vector<std::unique_ptr<std::string>> decoded_;  // strings with escapes
};

// The double that a number token denotes (correctly rounded). A magnitude
// below the smallest subnormal gives a signed zero. Returns false when the
// magnitude overflows a double. REQUIRES: `token` is a JSON number token.
bool json_number_to_double(std::string_view token, double* out);

}  // namespace tavrin::id_mapping

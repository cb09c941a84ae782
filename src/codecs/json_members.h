// Lenient typed reads of a parsed document's members, for documents written
// by others whose fields count only when they hold the expected kind: a
// member of another kind reads as missing, never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codecs/json_document.h"

namespace tavrin::codecs {

// The member `name` of `object` when `object` is an object and the member
// (its last occurrence) is of `kind`; kNoNode otherwise.
JsonDocument::Node member_of_kind(const JsonDocument& doc,
                                  JsonDocument::Node object,
                                  std::string_view name,
                                  JsonDocument::Kind kind);

// The double of a number node (any form: negative, fractional, exponent).
// REQUIRES: doc.kind(n) == kNumber.
double number_value(const JsonDocument& doc, JsonDocument::Node n);

// A number node written as a non-negative integer (digits only) that fits
// 64 bits; nullopt for any other node.
std::optional<uint64_t> uint64_value(const JsonDocument& doc,
                                     JsonDocument::Node n);

// The member's value when it has the kind; nullopt otherwise. A string view
// lives as long as the document.
std::optional<double> number_member(const JsonDocument& doc,
                                    JsonDocument::Node object,
                                    std::string_view name);
std::optional<std::string_view> string_member(const JsonDocument& doc,
                                              JsonDocument::Node object,
                                              std::string_view name);
std::optional<bool> bool_member(const JsonDocument& doc,
                                JsonDocument::Node object,
                                std::string_view name);

}  // namespace tavrin::codecs

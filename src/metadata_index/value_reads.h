// Direct lookups by value without the filter language: the entities that
// hold one value, several (field, value) pairs or a range of a field, and
// counts over them and over the noun type indexed under "system.type".
// Each call reads through one snapshot and changes nothing. Value and bound
// texts are JSON; a text that is not JSON is read as a string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "durable/uuid_text.h"
#include "metadata_index/metadata_index.h"

namespace tavrin::metadata_index {

// The typed value key of the JSON text `text` (or of the string `text`
// when it is not JSON) for `field`.
std::string value_key_from_text(const MetadataIndex& index,
                                std::string_view field, std::string_view text);

// UUIDs (ascending int, mapped ints only) of the entities holding the value.
durable::UuidTextList get_ids(const MetadataIndex& index,
                              std::string_view field, std::string_view value);
// How many of them still map to a UUID.
uint64_t get_ids_count(const MetadataIndex& index, std::string_view field,
                       std::string_view value);
// UUIDs of the entities holding every pair of the JSON array of
// {"field", "value"} objects. Errors: "Invalid pairs JSON: ..."; "Missing
// 'field' in pair" (a reached element that is not an object with a string
// "field").
Result<durable::UuidTextList> get_ids_for_multiple_fields(
    const MetadataIndex& index, std::string_view pairs_json);
// UUIDs of the entities whose value of `field` lies between the bounds.
durable::UuidTextList get_ids_for_range(const MetadataIndex& index,
                                        std::string_view field,
                                        const std::optional<std::string>& min,
                                        const std::optional<std::string>& max,
                                        bool include_min, bool include_max);
// How many entities still mapped hold both pairs.
uint64_t get_ids_intersection_count(const MetadataIndex& index,
                                    std::string_view field_a,
                                    std::string_view value_a,
                                    std::string_view field_b,
                                    std::string_view value_b);
// Postings of the noun type `type` (plain text), mapped or not, capped at
// 4294967295.
uint32_t get_entity_count_by_type(const MetadataIndex& index,
                                  std::string_view type);
// Postings of every known "system.type" value, capped at 4294967295.
uint32_t get_total_entity_count(const MetadataIndex& index);

}  // namespace tavrin::metadata_index

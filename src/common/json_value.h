// The in-memory JSON value that generic data (MessagePack values, aggregation
// records) passes through: null, boolean, unsigned 64-bit integer, negative
// signed 64-bit integer, 64-bit float, string, array, and object with keys
// kept sorted in byte order.
#pragma once

#include <nlohmann/json.hpp>

namespace tavrin {

// Non-negative integers are stored as number_unsigned and negative ones as
// number_integer, so the three number kinds stay distinct.
using JsonValue = nlohmann::json;

}  // namespace tavrin

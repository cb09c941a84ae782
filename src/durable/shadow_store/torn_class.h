// The fixed names of the ways a store's base file is found torn at open.
// They travel in TornAtOpen errors and in the quarantine narration.
#pragma once

#include <string_view>

namespace tavrin::durable::shadow_store::torn_class {

// Shorter than its 4096-byte header page.
inline constexpr std::string_view kTruncatedBelowHeader =
    "truncated-below-header";
// The header page reads zero where the magic belongs.
inline constexpr std::string_view kZeroedMagic = "zeroed-magic";
// A valid header whose own geometry needs more bytes than the file has.
inline constexpr std::string_view kTruncatedBody = "truncated-body";

}  // namespace tavrin::durable::shadow_store::torn_class

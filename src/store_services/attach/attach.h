// Open attach: whether a projection may be served from the artifacts on
// disk instead of being rebuilt, on the evidence of the open manifest and a
// fresh census. A refusal is a verdict (a reason and a detail text naming
// the evidence), never an error. Reads only; thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "durable/file_system.h"
#include "store_services/attach/open_manifest.h"
#include "store_services/census/census.h"

namespace tavrin::store_services {

// The reasons, in the order the rules are tested.
enum class AttachReason : uint8_t {
  kNoManifest,
  kFormatVersion,
  kProjectionAbsent,
  kGenerationMismatch,
  kEpochDrift,
  kCensusUnavailable,
  kArtifactDrift,
  kWatermarkAheadOfLog,
};

// "no-manifest", "format-version", ... as JavaScript sees them.
std::string_view attach_reason_text(AttachReason reason);

// The manifest format this build reads.
inline constexpr uint32_t kOpenManifestFormat = 1;

struct AttachRequest {
  std::string root;
  std::optional<std::string> blob_root;
  std::string projection;
  std::vector<std::string> artifact_prefixes;
  double generation = 0;  // what this open's own stamp resolved
  std::string expected_epoch;
  std::optional<double> committed_head;
};

struct AttachDecision {
  std::optional<AttachReason> reason;  // none: attached
  std::string detail;
  bool clean_close = false;
  std::optional<double> watermark;  // reported only when attached
};

// The first rule that fires, given the manifest and the fresh census (null
// when absent). An attestation without a census of its own is
// census-unavailable too: nothing attaches without both censuses.
AttachDecision decide_attach(const AttachRequest& request,
                             const OpenManifest* manifest,
                             const CensusResult* census);

struct AttachOutcome {
  AttachDecision decision;
  std::optional<CensusResult> census;
  double census_ms = 0;
  double total_ms = 0;  // from the manifest read to the verdict
  std::optional<std::string> written_by;  // when a manifest was read
  std::optional<std::string> written_at;
};

// Reads the manifest, takes the census (when a blob root is given) and
// decides, timing the census and the whole on `clock`'s monotonic time.
AttachOutcome run_attach(durable::FileSystem& fs, const Clock& clock,
                         const AttachRequest& request);

// The native state of a NativeOpenAttach object: none. Every method works
// from its arguments alone.
struct OpenAttach {};

// A number in a detail text: an integral double as a signed 64-bit integer
// (saturating), any other finite one in the shortest plain decimal that
// reads back to it; NaN and the infinities as JavaScript writes them.
std::string attach_number_text(double x);

}  // namespace tavrin::store_services

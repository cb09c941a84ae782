// The open manifest a flushing writer leaves at _qel_open/MANIFEST.json (or
// that name plus ".gz"): per projection, the generation it was written at,
// its format epoch, the log generation it had caught up to, whether its
// writer closed cleanly and a census of its artifacts. Read only, and
// leniently: a manifest that cannot be read or parsed is no manifest, and a
// projection member without a numeric "generation" and a string "epoch" is
// no attestation. Form in docs/formats/open_manifest.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/file_system.h"
#include "store_services/census/census.h"

namespace tavrin::store_services {

// The manifest's path under the storage root.
inline constexpr std::string_view kOpenManifestName = "_qel_open/MANIFEST.json";

// The most bytes a manifest may hold, read or inflated; a larger one reads
// as no manifest.
inline constexpr size_t kMaxOpenManifestBytes = size_t{256} << 20;

struct ProjectionAttestation {
  std::string name;
  double generation = 0;
  std::string epoch;
  std::optional<double> watermark;
  bool closed_cleanly = false;
  // The attested census; nullopt when the member holds no "census" object.
  std::optional<CensusResult> census;
};

struct OpenManifest {
  uint32_t format = 0;  // "_fmt": the low 32 bits of a non-negative integer
  std::string written_by = "unknown";
  std::string written_at = "unknown";
  std::vector<ProjectionAttestation> attestations;  // by name, byte order
};

// The manifest in `bytes`; nullopt when they are not one JSON object.
std::optional<OpenManifest> parse_open_manifest(std::string_view bytes);

// The manifest of `root`: the ".gz" copy when it can be read and inflated,
// else the plain copy; nullopt when neither gives a manifest.
std::optional<OpenManifest> read_open_manifest(durable::FileSystem& fs,
                                               const std::string& root);

}  // namespace tavrin::store_services

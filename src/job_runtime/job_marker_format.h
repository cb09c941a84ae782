// Names and limits of job progress marker files. The bytes are described in
// docs/formats/job_progress_marker.md; job_marker.cpp encodes and decodes the
// document, marker_files.cpp owns the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::job_runtime {

// The marker directory, relative to the storage root.
inline constexpr std::string_view kMarkerDirectory = "_qel_open/jobs";
// "<job>.json.gz": the marker; "<job>.json": the legacy uncompressed form,
// read when the compressed one cannot be, never written.
inline constexpr std::string_view kMarkerSuffix = ".json.gz";
inline constexpr std::string_view kLegacyMarkerSuffix = ".json";
// "<job>.json.gz.tmp.<pid>": the file a write goes to before its rename.
inline constexpr std::string_view kMarkerTempInfix = ".json.gz.tmp.";

// The only document format this build writes and reads.
inline constexpr uint32_t kMarkerFormat = 1;
// Deflate level of the compressed marker.
inline constexpr int kMarkerGzipLevel = 6;
// A marker whose document is larger than this is treated as damaged.
inline constexpr size_t kMaxMarkerDocumentBytes = size_t{1} << 20;

}  // namespace tavrin::job_runtime

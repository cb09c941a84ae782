// The durable progress record of one job's current or last run, and its JSON
// document (docs/formats/job_progress_marker.md). Pure: no I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::job_runtime {

enum class MarkerState : uint8_t { kRunning = 0, kDone = 1, kFailed = 2 };

struct JobMarker {
  uint32_t fmt = 1;
  std::string job;
  std::string started_at;  // marker timestamps (marker_timestamp())
  std::string updated_at;
  uint32_t attempt = 0;
  std::optional<std::string> cursor;
  double processed = 0;  // written null when not finite
  std::optional<double> total;
  MarkerState state = MarkerState::kRunning;
  std::optional<std::string> last_error;

  bool operator==(const JobMarker&) const = default;
};

// "2023-11-14T22:13:20.123Z": UTC, proleptic Gregorian, the year padded to at
// least four digits, milliseconds to three.
std::string marker_timestamp(uint64_t unix_ms);

// The pretty-printed document: "{", one "  \"key\": value" line per key in
// the fixed order joined by ",\n", then "\n}" without a final newline. Text
// that is not well-formed UTF-8 is written with U+FFFD in place of the
// damaged bytes, so that the document always reads back.
std::string encode_marker_document(const JobMarker& marker);

struct MarkerReadErrorTraits {
  // In the order the checks run.
  enum class Kind : uint8_t {
    kNoMarker = 0,        // neither file could be read
    kUnparseable = 1,     // the reader's text
    kFormatMismatch = 2,  // the _fmt found
    kJobMismatch = 3,     // the job name found
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kNoMarker, StatusCode::kNotFound, "no marker"},
      {Kind::kUnparseable, StatusCode::kCorruption, "marker unparseable: {0}"},
      {Kind::kFormatMismatch, StatusCode::kCorruption,
       "marker _fmt={0}, this build reads 1"},
      {Kind::kJobMismatch, StatusCode::kCorruption, "marker names job '{0}'"},
  };
};

// Why a marker could not be used; message() is the reason the resume pass
// reports.
using MarkerReadError = Error<MarkerReadErrorTraits>;

// Decodes a document (an object with the ten keys in any order, unknown keys
// skipped, or an array of the ten values in order) and checks its _fmt and
// job name against `job`.
Result<JobMarker, MarkerReadError> decode_marker_document(std::string_view text,
                                                          std::string_view job);

}  // namespace tavrin::job_runtime

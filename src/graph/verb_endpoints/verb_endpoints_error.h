// VerbEndpointsError: the error of the verb-endpoints store (its "VEPT" base
// file and its backings), and ShadowPageError, the error of the shadow-page
// store's open and delta log, which backing operations turn into a
// VerbEndpointsError (from_shadow_page_error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/status.h"
#include "durable/shadow_store/store_error.h"

namespace tavrin::graph {

struct VerbEndpointsErrorTraits {
  // Kind order is fixed.
  enum class Kind : uint8_t {
    kIo = 0,                    // the system's text
    kInvalidFile = 1,           // the refusal's text
    kTornAtOpen = 2,            // text, torn class
    kVerbIdOverCapacity = 3,    // a put past the mappable slots
    kAsOfRetentionRefusal = 4,  // an as-of read below the retention floor
    kAsOfUnversioned = 5,       // an as-of read on the in-memory backing
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "i/o: {0}"},
      {Kind::kInvalidFile, StatusCode::kCorruption, "invalid file: {0}"},
      {Kind::kTornAtOpen, StatusCode::kCorruption, "torn at open ({1}): {0}"},
      {Kind::kVerbIdOverCapacity, StatusCode::kInvalidArgument,
       "verb endpoints: verb_id {0} >= capacity {1}"},
      {Kind::kAsOfRetentionRefusal, StatusCode::kFailedPrecondition,
       "as-of retention refusal: generation {0} predates this store's "
       "retention horizon (oldest answerable generation {1}) \u2014 its "
       "history was folded into the compacted base; raise the compaction "
       "threshold/retention or reproject from the generation log"},
      {Kind::kAsOfUnversioned, StatusCode::kFailedPrecondition,
       "as-of unversioned backing refusal: generation {0} cannot be answered "
       "\u2014 the in-memory verb-endpoints backing keeps no version history; "
       "configure graph persistence (the shadow-page backing) to serve as-of "
       "reads, or query current state"},
  };
};

// detail() is the text after the kind's words for the text kinds (the I/O
// text, the invalid-file or torn text).
class VerbEndpointsError : public Error<VerbEndpointsErrorTraits> {
 public:
  using Error::Error;

  static VerbEndpointsError io(const Status& status) {
    return VerbEndpointsError(from_status(Kind::kIo, status));
  }
  static VerbEndpointsError invalid_file(std::string text) {
    return VerbEndpointsError(Kind::kInvalidFile, std::move(text));
  }
  static VerbEndpointsError torn_at_open(std::string_view torn_class,
                                         std::string text) {
    return VerbEndpointsError(Kind::kTornAtOpen, std::move(text),
                              std::string(torn_class));
  }
  static VerbEndpointsError verb_id_over_capacity(uint64_t verb_int,
                                                  uint64_t capacity) {
    return VerbEndpointsError(Kind::kVerbIdOverCapacity,
                              std::to_string(verb_int),
                              std::to_string(capacity));
  }
  static VerbEndpointsError as_of_retention_refusal(uint64_t generation,
                                                    uint64_t oldest) {
    return VerbEndpointsError(Kind::kAsOfRetentionRefusal,
                              std::to_string(generation),
                              std::to_string(oldest));
  }
  static VerbEndpointsError as_of_unversioned(uint64_t generation) {
    return VerbEndpointsError(Kind::kAsOfUnversioned,
                              std::to_string(generation));
  }

  // The torn class of a kTornAtOpen error, else empty.
  const std::string& torn_class() const {
    return arg_of(Kind::kTornAtOpen, 1);
  }

 private:
  explicit VerbEndpointsError(Error error) : Error(std::move(error)) {}
};

struct ShadowPageNames {
  static constexpr std::string_view kName = "shadow_page";
  using BaseError = VerbEndpointsError;
};
// "shadow_page I/O: ...", "shadow_page head pointer: ...", ...
using ShadowPageError = durable::shadow_store::StoreError<ShadowPageNames>;

// What a backing operation reports for a shadow-page error: kIo as kIo;
// head pointer, delta log and invariant errors as kInvalidFile "head
// pointer: <text>", "delta log: <text>" and the text itself; a base store
// error as the base's own error.
VerbEndpointsError from_shadow_page_error(const ShadowPageError& error);

}  // namespace tavrin::graph

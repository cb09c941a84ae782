// VerbEndpointsError: the error of the verb-endpoints store (its "VEPT" base
// file and its backings), and ShadowPageError, the error of the shadow-page
// store's open and delta log, which backing operations turn into a
// VerbEndpointsError (from_shadow_page_error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "durable/shadow_store/store_error.h"

namespace tavrin::graph {

class VerbEndpointsError {
 public:
  // Kind order is fixed.
  enum class Kind : uint8_t {
    kIo = 0,                    // "i/o: <system text>"
    kInvalidFile = 1,           // "invalid file: <text>"
    kTornAtOpen = 2,            // "torn at open (<class>): <text>"
    kVerbIdOverCapacity = 3,    // a put past the mappable slots
    kAsOfRetentionRefusal = 4,  // an as-of read below the retention floor
    kAsOfUnversioned = 5,       // an as-of read on the in-memory backing
  };

  static VerbEndpointsError io(const Status& status);
  static VerbEndpointsError invalid_file(std::string text);
  static VerbEndpointsError torn_at_open(std::string_view torn_class,
                                         std::string text);
  static VerbEndpointsError verb_id_over_capacity(uint64_t verb_int,
                                                  uint64_t capacity);
  static VerbEndpointsError as_of_retention_refusal(uint64_t generation,
                                                    uint64_t oldest);
  static VerbEndpointsError as_of_unversioned(uint64_t generation);

  Kind kind() const { return kind_; }
  // The text after the kind's words (the I/O text, the invalid-file or torn
  // text); the whole refusal for the other kinds.
  const std::string& detail() const { return detail_; }
  // The torn class of a kTornAtOpen error, else empty.
  const std::string& torn_class() const { return torn_class_; }
  // errno of a kIo error, else 0.
  int os_error() const { return os_error_; }
  std::string message() const;

 private:
  VerbEndpointsError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string torn_class_;
  int os_error_ = 0;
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

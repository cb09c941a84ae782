#include "graph/verb_endpoints/verb_endpoints_error.h"

namespace tavrin::graph {

VerbEndpointsError VerbEndpointsError::io(const Status& status) {
  VerbEndpointsError e(Kind::kIo, status.message());
  e.os_error_ = status.os_error();
  return e;
}

VerbEndpointsError VerbEndpointsError::invalid_file(std::string text) {
  return VerbEndpointsError(Kind::kInvalidFile, std::move(text));
}

VerbEndpointsError VerbEndpointsError::torn_at_open(std::string_view torn_class,
                                                    std::string text) {
  VerbEndpointsError e(Kind::kTornAtOpen, std::move(text));
  e.torn_class_ = std::string(torn_class);
  return e;
}

VerbEndpointsError VerbEndpointsError::verb_id_over_capacity(
    uint64_t verb_int, uint64_t capacity) {
  return VerbEndpointsError(Kind::kVerbIdOverCapacity,
                            "verb endpoints: verb_id " +
                                std::to_string(verb_int) + " >= capacity " +
                                std::to_string(capacity));
}

VerbEndpointsError VerbEndpointsError::as_of_retention_refusal(
    uint64_t generation, uint64_t oldest) {
  return VerbEndpointsError(
      Kind::kAsOfRetentionRefusal,
      "as-of retention refusal: generation " + std::to_string(generation) +
          " predates this store's retention horizon (oldest answerable "
          "generation " +
          std::to_string(oldest) +
          ") \u2014 its history was folded into the compacted base; raise the "
          "compaction threshold/retention or reproject from the generation "
          "log");
}

VerbEndpointsError VerbEndpointsError::as_of_unversioned(uint64_t generation) {
  return VerbEndpointsError(
      Kind::kAsOfUnversioned,
      "as-of unversioned backing refusal: generation " +
          std::to_string(generation) +
          " cannot be answered \u2014 the in-memory verb-endpoints backing "
          "keeps no version history; configure graph persistence (the "
          "shadow-page backing) to serve as-of reads, or query current "
          "state");
}

std::string VerbEndpointsError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return "i/o: " + detail_;
    case Kind::kInvalidFile:
      return "invalid file: " + detail_;
    case Kind::kTornAtOpen:
      return "torn at open (" + torn_class_ + "): " + detail_;
    case Kind::kVerbIdOverCapacity:
    case Kind::kAsOfRetentionRefusal:
    case Kind::kAsOfUnversioned:
      return detail_;
  }
  return detail_;
}

VerbEndpointsError from_shadow_page_error(const ShadowPageError& error) {
  using K = ShadowPageError::Kind;
  switch (error.kind()) {
    case K::kIo:
      return VerbEndpointsError::io(error.io_status());
    case K::kHeadPointer:
      return VerbEndpointsError::invalid_file("head pointer: " +
                                              error.detail());
    case K::kDeltaLog:
      return VerbEndpointsError::invalid_file("delta log: " + error.detail());
    case K::kBaseStore:
      if (const VerbEndpointsError* base = error.base_error()) return *base;
      return VerbEndpointsError::invalid_file(error.detail());
    case K::kInvariant:
      return VerbEndpointsError::invalid_file(error.detail());
  }
  return VerbEndpointsError::invalid_file(error.detail());
}

}  // namespace tavrin::graph

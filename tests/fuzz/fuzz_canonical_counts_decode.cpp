// Reads arbitrary text as a count ledger. A ledger that is accepted has its
// two base totals, a shape that agrees with its optional totals, and
// counts-map texts that are JSON objects of numbers in key order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "canonical/count_ledger.h"
#include "codecs/json_document.h"

namespace {

void check_counts_map(const std::string& text) {
  using tavrin::codecs::JsonDocument;
  auto doc = JsonDocument::parse(text);
  if (!doc || doc->kind(doc->root()) != JsonDocument::Kind::kObject)
    std::abort();
  std::string_view last;
  bool first = true;
  doc->for_each_child(doc->root(), [&](JsonDocument::Node n) {
    if (doc->kind(n) != JsonDocument::Kind::kNumber) std::abort();
    if (!first && !(last < doc->name(n))) std::abort();
    last = doc->name(n);
    first = false;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::canonical;
  auto doc = tavrin::codecs::JsonDocument::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto counts = counts_from_document(*doc, "counts.json");
  if (!counts) {
    if (counts.error().kind() != CanonicalReaderErrorCode::kUnknownCountsShape)
      std::abort();
    return 0;
  }
  const bool all = counts->total_noun_count_all && counts->total_verb_count_all;
  const CountsShape want =
      !all ? CountsShape::kV1Legacy
           : (counts->total_vectored_noun_count ? CountsShape::kV3Vectored
                                                : CountsShape::kV2All);
  if (counts->shape != want) std::abort();
  check_counts_map(counts->entity_counts_json);
  check_counts_map(counts->verb_counts_json);
  return 0;
}

// Decodes arbitrary bytes as a job progress marker: first as a gzip member
// (as the marker reader inflates the compressed file), then as the JSON
// document. Whatever decodes must encode to a document that decodes to the
// same marker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codecs/gzip.h"
#include "job_runtime/job_marker.h"
#include "job_runtime/job_marker_format.h"

namespace {

void check_document(std::string_view text) {
  using namespace tavrin::job_runtime;
  auto marker = decode_marker_document(text, "job");
  if (!marker.is_ok()) {
    if (marker.error().kind() == MarkerReadError::Kind::kUnparseable &&
        marker.error().detail().empty())
      std::abort();
    return;
  }
  // Non-finite numbers cannot come out of a JSON text, so the round trip
  // is exact.
  auto again = decode_marker_document(encode_marker_document(*marker), "job");
  if (!again.is_ok() || !(*again == *marker)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto inflated = tavrin::codecs::gzip_decompress(
      bytes, tavrin::job_runtime::kMaxMarkerDocumentBytes);
  if (inflated.is_ok()) {
    if (inflated->size() > tavrin::job_runtime::kMaxMarkerDocumentBytes)
      std::abort();
    check_document(*inflated);
  }
  check_document(bytes);
  return 0;
}

// Reads arbitrary bytes as an open manifest (inflated first when they are a
// gzip member, as the manifest reader does) and decides an attach of every
// projection it attests, and of one it does not, against a census of its
// own. Attestations come out in name order, and a decision never attaches
// a projection the manifest does not attest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codecs/gzip.h"
#include "store_services/attach/attach.h"

namespace {

using namespace tavrin::store_services;

void check(std::string_view bytes) {
  auto manifest = parse_open_manifest(bytes);
  if (!manifest) return;
  const CensusResult census{CensusMode::kDigest, "0123", 3, 30};
  std::string previous;
  bool first = true;
  for (const ProjectionAttestation& a : manifest->attestations) {
    if (!first && !(previous < a.name)) std::abort();
    previous = a.name;
    first = false;
    AttachRequest request;
    request.projection = a.name;
    request.generation = a.generation;
    request.expected_epoch = a.epoch;
    request.committed_head = 5;
    const AttachDecision d = decide_attach(request, &*manifest, &census);
    if (d.detail.empty()) std::abort();
    if (!d.reason && manifest->format != kOpenManifestFormat) std::abort();
  }
  AttachRequest absent;
  absent.projection = std::string(1, '\0') + "absent";
  const AttachDecision d = decide_attach(absent, &*manifest, &census);
  if (!d.reason) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto inflated = tavrin::codecs::gzip_decompress(bytes, kMaxOpenManifestBytes);
  if (inflated) check(*inflated);
  check(bytes);
  return 0;
}

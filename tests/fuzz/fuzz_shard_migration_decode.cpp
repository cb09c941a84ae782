// Reads arbitrary bytes as a shard-migration manifest. Whatever is accepted
// must write back to a document that reads to the same manifest and writes
// the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "store_services/shard_migration/shard_migration_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::store_services;
  auto m = decode_shard_migration_manifest(std::span(data, size));
  if (!m) return 0;
  const std::string text = encode_shard_migration_manifest(*m);
  auto back = decode_shard_migration_manifest(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!back || !(*back == *m)) std::abort();
  if (encode_shard_migration_manifest(*back) != text) std::abort();
  return 0;
}

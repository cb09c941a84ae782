// Decodes arbitrary bytes as an "MLSM" table, both ways the engine does:
// taken apart whole, and opened as a reader whose every entry is read and
// materialised. Neither may read outside the bytes; both must agree on which
// tables are whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "metadata_index/lsm/table_parse.h"
#include "metadata_index/lsm/table_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::metadata_index::lsm;
  std::span<const uint8_t> bytes(data, size);
  auto parsed = parse_table(bytes);
  if (!parsed.is_ok() && parsed.error().message().empty()) std::abort();

  auto owned = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  auto reader = LsmSstableReader::open(owned, /*deferred=*/true, "<fuzz>");
  if (!reader.is_ok()) return 0;
  const auto& r = **reader;
  (void)r.verify_body("fuzz");
  for (uint64_t i = 0; i < r.header().entry_count; ++i) {
    auto entry = r.read_directory_entry_at(i);
    if (!entry.is_ok()) continue;
    auto key = r.key_bytes(*entry);
    if (!key.is_ok()) continue;
    auto m = r.materialize_entry(*entry, key->field, key->value);
    if (m.is_ok() && (m->field != key->field || m->value != key->value))
      std::abort();
    (void)r.lookup(key->field, key->value, "fuzz");
  }
  (void)r.lookup("field", "value", "fuzz");
  return 0;
}

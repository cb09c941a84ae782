// Feeds arbitrary bytes to the metadata index's shadow pages and phantom
// repair: the input, split at 0x00 bytes, is a currentValues text and then
// the records of one canonical page (ids drawn from eight fixed UUIDs).
// Checks the page summary's arithmetic, that a refused page writes nothing
// to the shadow engine and keeps the shadow, and that a refused repair
// names itself.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/json_document.h"
#include "durable/file_system.h"
#include "durable/uuid_text.h"
#include "fuzz_scratch.h"
#include "id_mapping/mapper/binary_id_mapper.h"
#include "metadata_index/metadata_index.h"

using namespace tavrin;
using namespace tavrin::metadata_index;

namespace {

// Each input gets a new index and engine, while the id mapper is opened once in a scratch
// directory and shared, so ids mapped by earlier inputs can still be there. The index takes the
// mapper first, then a shadow generation over the engine, then the page. The generation is swapped
// in whether or not the page was accepted, and the repairs and consistency scans run after that.
std::shared_ptr<id_mapping::BinaryIdMapper> shared_mapper() {
  static std::shared_ptr<id_mapping::BinaryIdMapper> mapper = [] {
    const std::string& dir = fuzzing::scratch_dir("shadow-page");
    auto params = id_mapping::BinaryIdMapperParams::for_paths(
        dir + "/u2i", dir + "/i2u", IdSpace::kU32);
    params.uuid_to_int_size = 1 << 20;
    params.max_global_depth = 8;
    params.int_to_uuid_size = 4096 + 24 * 64;
    auto opened = id_mapping::BinaryIdMapper::open_or_create(
        durable::posix_file_system(), params);
    if (!opened.is_ok()) std::abort();
    return std::move(*opened);
  }();
  return mapper;
}

// Only the last byte varies, so ids can repeat within a page: row 0 with a 9-byte record and row 1
// with an empty one both get 1.
std::string id_of(size_t row, std::string_view record) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0xA1;
  bytes[15] = static_cast<uint8_t>((row + record.size()) % 8);
  return durable::format_uuid(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\0', at);
    // On the last part end is npos, so the length is oversized and substr stops at the end of the
    // text. Even empty input yields one part, which keeps front() valid.
    parts.emplace_back(text.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  const std::string current_values = parts.front();
  std::vector<std::string> records(parts.begin() + 1, parts.end());
  std::vector<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i)
    ids.push_back(id_of(i, records[i]));

  MetadataIndex index(MetadataIndexConfig{}, IdSpace::kU32);
  if (!index.set_id_mapper(shared_mapper()).is_ok()) std::abort();
  auto engine =
      lsm::LsmEngine::create(MetadataIndex::own_engine_config(IdSpace::kU32));
  if (!index.begin_shadow_generation(engine).is_ok()) std::abort();

  auto summary = index.apply_canonical_page_to_shadow(ids, records);
  if (!index.has_shadow()) std::abort();
  if (summary.is_ok()) {
    auto doc = codecs::JsonDocument::parse(*summary);
    if (!doc.is_ok()) std::abort();
    auto number = [&](std::string_view name) {
      return std::stoull(std::string(doc->text(doc->find(doc->root(), name))));
    };
    if (number("rows") != records.size()) std::abort();
    if (number("posted") + number("skippedNoFields") != records.size())
      std::abort();
    // The check relies on a new engine starting at epoch 1: a page with no pairs must leave it
    // there, and one with pairs must move it.
    if ((number("pairs") == 0) != (engine->next_epoch() == 1)) std::abort();
  } else if (engine->next_epoch() != 1 || summary.error().message().empty()) {
    std::abort();
  }
  auto swapped = index.swap_shadow_generation();
  if (!swapped.is_ok()) std::abort();

  std::vector<std::string> fields = index.filter_fields();
  // Caps the work at four repairs per id; "f" gives the loop a field even when the index reports
  // none.
  if (fields.size() > 3) fields.resize(3);
  fields.push_back("f");
  for (const std::string& id : ids)
    for (const std::string& field : fields) {
      auto repaired =
          index.repair_entity_field_phantom(id, field, current_values);
      // Bad JSON is the one refusal allowed, matched by prefix because detail may follow it.
      if (!repaired.is_ok() &&
          !repaired.error().message().starts_with(
              "repairEntityFieldPhantom: invalid currentValues JSON: "))
        std::abort();
    }
  // Results are dropped; these calls only have to finish without crashing.
  index.probe_consistency();
  index.detect_cross_bucket_phantoms(0);
  return 0;
}

/*
 * Reads a store's head into a key-to-text map and handles the generation value kept in it as text.
 * A missing head stays distinct from a failed load, so a caller can tell a new store from an
 * unreadable one.
 */
#include "durable/shadow_store/store_head.h"

#include <cerrno>

#include "common/decimal.h"

namespace tavrin::durable::shadow_store {

Result<std::optional<HeadDocument>, HeadReadError> read_head(
    durable::FileSystem& fs, const std::string& store_dir) {
  static constexpr std::string_view kRequired[] = {kHeadKeyBase, kHeadKeyDelta,
                                                   kHeadKeyGeneration};
  auto loaded = durable::PointerFile::load(
      fs, durable::path_join(store_dir, std::string(kHeadFileName)), kRequired);
  if (!loaded) return std::move(loaded).error();
  if (!loaded->has_value()) return std::optional<HeadDocument>();
  return std::optional<HeadDocument>((**loaded).entries());
}

void set_generation_zero(HeadDocument& head) {
  // Replaces an existing value or adds the key; the other entries stay as they are.
  head.insert_or_assign(std::string(kHeadKeyGeneration), std::string(1, '0'));
}

std::optional<uint64_t> parse_generation(std::string_view text) {
  // One leading '+' is accepted before the digits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only one sign is removed: "+7" is parsed as "7", while "++7" still carries a sign here.
  return parse_decimal_u64(text);
}

}  // namespace tavrin::durable::shadow_store

// Roaring portable bytes: whatever the validating readers accept reads as the
// same set that the bytes spell out (each form walked here independently, as
// the format page describes it), and CRoaring writes back bytes that read as
// that set again; whatever they refuse never crashes. Posting lists decoded
// from the same bytes hold exactly the validated set, and so do the members
// appended straight from them.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "codecs/posting_list.h"
#include "codecs/roaring_portable.h"
#include "common/coding.h"
#include "fuzz_check.h"

namespace {

using tavrin::load_u16;
using tavrin::load_u32;
using tavrin::load_u64;
using namespace tavrin::codecs;

std::vector<uint32_t> values_of(const Roaring& r) {
  std::vector<uint32_t> out(r.cardinality());
  r.toUint32Array(out.data());
  return out;
}

// What the bytes spell out, read independently of CRoaring.
// REQUIRES: `p` holds a bitmap that validate_portable_32 accepted.
std::vector<uint32_t> spelled_values(const uint8_t* p) {
  std::vector<uint32_t> out;
  const uint32_t cookie = load_u32(p);
  const bool runs = (cookie & 0xFFFF) == 12347;
  const uint32_t n = runs ? (cookie >> 16) + 1 : load_u32(p + 4);
  size_t pos = runs ? 4 : 8;
  const uint8_t* flags = p + pos;
  if (runs) pos += (n + 7) / 8;
  const uint8_t* headers = p + pos;
  pos += 4 * size_t{n};
  if (!runs || n >= 4) pos += 4 * size_t{n};
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t high = uint32_t{load_u16(headers + 4 * k)} << 16;
    const uint32_t card = uint32_t{load_u16(headers + 4 * k + 2)} + 1;
    if (runs && ((flags[k / 8] >> (k % 8)) & 1)) {
      const uint32_t count = load_u16(p + pos);
      pos += 2;
      for (uint32_t r = 0; r < count; ++r, pos += 4) {
        const uint32_t start = load_u16(p + pos);
        const uint32_t end = start + load_u16(p + pos + 2);
        for (uint32_t v = start; v <= end; ++v) out.push_back(high | v);
      }
    } else if (card > 4096) {
      for (uint32_t bit = 0; bit < 65536; ++bit) {
        if ((p[pos + bit / 8] >> (bit % 8)) & 1) out.push_back(high | bit);
      }
      pos += 8192;
    } else {
      for (uint32_t i = 0; i < card; ++i, pos += 2) {
        out.push_back(high | load_u16(p + pos));
      }
    }
  }
  return out;
}

std::vector<uint8_t> written(const Roaring& r) {
  std::vector<uint8_t> out(r.getSizeInBytes(true));
  FUZZ_CHECK(r.write(reinterpret_cast<char*>(out.data()), true) == out.size());
  return out;
}

void check_32(std::span<const uint8_t> bytes) {
  auto size = validate_portable_32(bytes);
  auto decoded = read_validated_32(bytes);
  FUZZ_CHECK(size.is_ok() == decoded.is_ok());
  const auto list =
      tavrin::codecs::PostingList::from_bytes(tavrin::IdSpace::kU32, bytes);
  // Appending the members straight from the bytes: refused alike, and
  // otherwise the same set, or nothing appended past the limit.
  std::vector<uint64_t> appended{7};  // kept in front
  auto count = append_validated_32(bytes, 4096, &appended);
  FUZZ_CHECK(count.is_ok() == size.is_ok());
  if (!size.is_ok()) {
    FUZZ_CHECK(list.is_empty());
    FUZZ_CHECK(appended.size() == 1);
    return;
  }
  FUZZ_CHECK(*size == decoded->size && *size <= bytes.size());
  const std::vector<uint32_t> values = values_of(decoded->bitmap);
  FUZZ_CHECK(values == spelled_values(bytes.data()));
  FUZZ_CHECK(list.len() == values.size());
  FUZZ_CHECK(*count == values.size());
  if (*count <= 4096) {
    FUZZ_CHECK(appended.size() == 1 + values.size());
    FUZZ_CHECK(std::equal(values.begin(), values.end(), appended.begin() + 1));
  } else {
    FUZZ_CHECK(appended.size() == 1);
  }

  // CRoaring's own bytes of the set read back as the same set, and are a
  // fixed point; they equal the input when the input was canonical.
  const std::vector<uint8_t> again = written(decoded->bitmap);
  auto reread = read_validated_32(again);
  FUZZ_CHECK(reread.is_ok() && reread->size == again.size());
  FUZZ_CHECK(values_of(reread->bitmap) == values);
  FUZZ_CHECK(written(reread->bitmap) == again);
}

void check_64(std::span<const uint8_t> bytes) {
  auto size = validate_portable_64(bytes);
  auto decoded = read_validated_64(bytes);
  FUZZ_CHECK(size.is_ok() == decoded.is_ok());
  const auto list =
      tavrin::codecs::PostingList::from_bytes(tavrin::IdSpace::kU64, bytes);
  if (!size.is_ok()) {
    FUZZ_CHECK(list.is_empty());
    return;
  }
  FUZZ_CHECK(*size == decoded->size && *size <= bytes.size());
  std::vector<uint64_t> flat;
  for (const auto& [key, bitmap] : decoded->buckets) {
    for (uint32_t v : values_of(bitmap))
      flat.push_back((uint64_t{key} << 32) | v);
  }
  FUZZ_CHECK(list.to_vector() == flat);

  // Re-serialised through the posting list, the set reads back unchanged.
  const std::vector<uint8_t> again = list.to_bytes();
  FUZZ_CHECK(again.size() == list.serialized_size());
  const auto back =
      tavrin::codecs::PostingList::from_bytes(tavrin::IdSpace::kU64, again);
  FUZZ_CHECK(back.to_vector() == flat);

  // What the bytes spell out, read independently: each bucket's bitmap
  // walked on its own and the next bucket found after the bytes that walk
  // consumed (more than the decoded bitmap's portable size when a run cookie
  // marks no run container), a repeated key replacing the earlier bitmap.
  std::map<uint32_t, std::vector<uint32_t>> spelled;
  size_t pos = 8;
  for (uint64_t i = 0; i < load_u64(bytes.data()); ++i) {
    const uint32_t key = load_u32(bytes.data() + pos);
    spelled[key] = spelled_values(bytes.data() + pos + 4);
    pos += 4 + *validate_portable_32(bytes.subspan(pos + 4));
  }
  FUZZ_CHECK(pos == *size);
  FUZZ_CHECK(decoded->buckets.size() == spelled.size());
  std::vector<uint64_t> spelled_flat;
  for (const auto& [key, values] : spelled) {
    FUZZ_CHECK(decoded->buckets.count(key) == 1);
    for (uint32_t v : values) spelled_flat.push_back((uint64_t{key} << 32) | v);
  }
  FUZZ_CHECK(spelled_flat == flat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_32(bytes);
  check_64(bytes);
  return 0;
}

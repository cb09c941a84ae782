// Opens arbitrary bytes as an index file and, when it opens and loads,
// queries it every way: walks with and without a filter, exact scans,
// vector reads. Nothing may be read outside the image.
//
// Input: byte 0 holds flags. Bit 0 set: the rest is the image as is.
// Otherwise the rest is compact: its first 36 bytes are the header fields,
// zeros fill the header page to 4096 bytes, and the remaining bytes follow
// as the sections; bit 1 then writes the right magic and version over the
// first 8 bytes. Bits 2-3 choose the access mode.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "vector/index_file/dkan_file.h"
#include "vector/search/searcher.h"

namespace {

using namespace tavrin;
using namespace tavrin::vector;

class BytesRegion final : public durable::MappedRegion {
 public:
  BytesRegion(std::unique_ptr<std::byte[]> bytes, size_t size)
      : MappedRegion(bytes.get(), size), bytes_(std::move(bytes)) {}
  Status sync(size_t, size_t) override { return Status::ok(); }

 private:
  std::unique_ptr<std::byte[]> bytes_;
};

std::unique_ptr<durable::MappedRegion> image_of(const uint8_t* data,
                                                size_t size, uint8_t flags) {
  std::vector<std::byte> image;
  if (flags & 1) {
    image.assign(reinterpret_cast<const std::byte*>(data),
                 reinterpret_cast<const std::byte*>(data) + size);
  } else {
    const size_t head = std::min<size_t>(size, kDkanHeaderFieldsSize);
    image.assign(kDkanHeaderSize, std::byte{0});
    std::memcpy(image.data(), data, head);
    image.insert(image.end(), reinterpret_cast<const std::byte*>(data) + head,
                 reinterpret_cast<const std::byte*>(data) + size);
    if (flags & 2) {
      store_u32(image.data(), kDkanMagic);
      store_u32(image.data() + 4, kDkanVersion);
    }
  }
  auto bytes = std::make_unique<std::byte[]>(image.size() + 1);
  if (!image.empty()) std::memcpy(bytes.get(), image.data(), image.size());
  return std::make_unique<BytesRegion>(std::move(bytes), image.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const auto mode = static_cast<DiskAnnMode>(flags >> 2 & 3);
  auto file = DkanFile::from_region(image_of(data + 1, size - 1, flags), mode);
  if (!file) return 0;
  const DiskAnnHeader h = file->header();
  if (h.dim > 4096) return 0;
  std::vector<float> vector(h.dim);
  if (h.n > 0) {
    (void)file->copy_vector(h.n - 1, vector.data());
  }
  auto searcher = Searcher::load(std::move(file).value());
  if (!searcher) return 0;
  const Searcher& s = **searcher;
  std::vector<float> query(h.dim);
  for (uint32_t i = 0; i < h.dim; ++i) query[i] = 0.25f * float(i % 7);
  const std::vector<uint32_t> slots = {0, h.n / 2, h.n - 1, h.n, 0xFFFFFFFFu};
  (void)s.search(query, 3, 8, std::nullopt);
  (void)s.search(vector, 2, std::nullopt, 2.0);
  (void)s.search_filtered(query, 3, slots, 8, 0.5);
  (void)s.search_exact_slots(query, 4, slots);
  if (h.n <= 100000) (void)s.search_exact(query, 3);
  return 0;
}

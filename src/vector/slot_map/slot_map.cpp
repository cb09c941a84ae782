/*
 * Writes and opens the two slot maps. The forward file is built whole in memory, while the reverse
 * file is sorted by entity int and written page run by page run, leaving holes between. Both
 * writers finish through the same atomic replacement. Both openers check the header first and then
 * hold the file size against the length its count requires, so that lookups bounded by the count
 * stay inside the mapping.
 */
#include "vector/slot_map/slot_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/format_head.h"
#include "vector/checked_buffer.h"

namespace tavrin::vector {
namespace {

// One entry to be written to the reverse file. The slot is kept plus one because 0 in the file
// means that no slot holds the int.
struct ReverseEntry {
  uint64_t value;
  uint32_t slot_plus_one;
};

using enum VectorErrorTraits::Kind;

SlotMapError slot_map_io_error(const Status& status) {
  return SlotMapError::io(kIoError, status);
}

// Magic takes bytes 0 to 3, the version 4 to 7 and the count 8 to 15. The clearing comes first so
// that the other 48 bytes are zero whatever the buffer held.
void put_header(std::byte* header, const Magic& magic, uint64_t count) {
  std::memset(header, 0, kSlotMapHeaderSize);
  std::memcpy(header, magic.data(), 4);
  store_u32(header + 4, kSlotMapVersion);
  store_u64(header + 8, count);
}

// Success is the empty optional here, so a caller's test of the result is true on failure, the
// reverse of is_ok().
std::optional<SlotMapError> replace(
    durable::FileSystem& fs, const std::string& path,
    const std::function<Status(durable::File&)>& fill) {
  Status s = durable::replace_file_atomically_with(fs, path, fill, ".tmp");
  if (s.is_ok()) return std::nullopt;
  return slot_map_io_error(s);
}

// The mapped file at `path` after the checks both maps share: TooSmall
// before the map, then magic and version. `count` is set from the header.
Result<std::unique_ptr<durable::MappedRegion>, SlotMapError> open_checked(
    durable::FileSystem& fs, const std::string& path, const Magic& magic,
    uint64_t* count) {
  auto file = fs.open(path, durable::OpenMode::kReadOnlyRegular);
  if (!file) return slot_map_io_error(file.error());
  auto size = (*file)->size();
  if (!size) return slot_map_io_error(size.error());
  // Must come before the mapping is read: magic, version and count are loaded below without
  // another size test.
  if (*size < kSlotMapHeaderSize)
    return SlotMapError(kTooSmallForHeader, *size, kSlotMapHeaderSize);
  // Guards the cast to size_t in the map call, which would cut the size short where size_t is
  // narrower than 64 bits.
  if (*size > std::numeric_limits<size_t>::max())
    return slot_map_io_error(Status::from_errno(ENOMEM));
  auto region = (*file)->map(0, static_cast<size_t>(*size), /*writable=*/false);
  if (!region) return slot_map_io_error(region.error());
  const std::byte* base = (*region)->data();
  Magic got;
  std::memcpy(got.data(), base, 4);
  if (got != magic)
    return SlotMapError(kSlotMapBadMagic, magic_text(magic), magic_text(got));
  const uint32_t version = load_u32(base + 4);
  if (version != kSlotMapVersion)
    return SlotMapError(kSlotMapBadVersion, version, kSlotMapVersion);
  *count = load_u64(base + 8);
  return std::move(region).value();
}

// 64 + width * count, or nothing past 64 bits.
std::optional<uint64_t> required_length(uint64_t count, uint64_t width) {
  // The count may come straight from a file header, so the product must not be trusted to fit: a
  // count of 2^61 with width 8 is 2^64, which wraps and gives nothing.
  SectionRun run(kSlotMapHeaderSize);
  run.add_array(count, width);
  if (run.wrapped()) return std::nullopt;
  return run.end();
}

}  // namespace

std::string replace_extension(const std::string& path,
                              const std::string& extension) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The dot is compared with the start of the final name so that a dot in a directory is left
  // alone: in "a.b/main" the last dot is at 1 and the name starts at 4, giving "a.b/main.slotmap".
  const size_t slash = out.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = out.rfind('.');
  if (dot != std::string::npos && dot > name) out.resize(dot);
  out += '.';
  out += extension;
  return out;
}

std::optional<SlotMapError> write_slot_map(durable::FileSystem& fs,
                                           const std::string& path,
                                           std::span<const uint64_t> ints) {
  const auto length = required_length(ints.size(), kForwardEntrySize);
  // A length past 64 bits is reported as out of memory, like an image that cannot be allocated.
  // Once it passes, the byte count of the copy below cannot wrap.
  if (!length) return slot_map_io_error(Status::from_errno(ENOMEM));
  auto image = CheckedBuffer<std::byte>::zeroed(*length);
  if (!image) return slot_map_io_error(image.error());
  put_header(image->data(), kForwardMagic, ints.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!ints.empty())
    std::memcpy(image->data() + kSlotMapHeaderSize, ints.data(),
                ints.size() * kForwardEntrySize);
  const std::span<const std::byte> bytes = image->span();
  return replace(fs, path, [bytes](durable::File& file) {
    return file.write_at(0, bytes);
  });
}

std::optional<SlotMapError> write_slot_rev(durable::FileSystem& fs,
                                           const std::string& path,
                                           std::span<const uint64_t> ints) {
  uint64_t largest = 0;
  for (uint64_t v : ints) largest = std::max(largest, v);
  // Tested before any arithmetic on `largest`: below the limit, largest + 1 and the length
  // computed from it cannot wrap.
  if (largest > kReverseMaxInt)
    return SlotMapError(kIoError,
                        "entity int " + std::to_string(largest) +
                            " is beyond the reverse slotmap's limit (" +
                            std::to_string(kReverseMaxInt) + ")");
  // An empty list still gets one entry, so the file is 68 bytes long and its only entry reads 0,
  // no slot.
  const uint64_t count = ints.empty() ? 1 : largest + 1;
  const uint64_t length = kSlotMapHeaderSize + count * kReverseEntrySize;

  // (int, slot + 1) in int order; among equal ints the later slot last, so
  // that it is the one written. Sized by the caller's list: refused memory
  // is an error, not the end of the process.
  auto sorted = CheckedBuffer<ReverseEntry>::zeroed(ints.size());
  if (!sorted) return slot_map_io_error(sorted.error());
  ReverseEntry* entries = sorted->data();
  for (size_t i = 0; i < ints.size(); ++i)
    entries[i] = {ints[i], static_cast<uint32_t>(i + 1)};
  std::sort(entries, entries + ints.size(),
            [](const ReverseEntry& a, const ReverseEntry& b) {
              return a.value != b.value ? a.value < b.value
                                        : a.slot_plus_one < b.slot_plus_one;
            });

  // The length is set before any entry is written, so pages skipped later read as zeros, which
  // slot_of takes as no slot.
  return replace(fs, path, [&](durable::File& file) -> Status {
    TAVRIN_RETURN_IF_ERROR(file.set_length(length));
    std::byte header[kSlotMapHeaderSize];
    put_header(header, kReverseMagic, count);
    TAVRIN_RETURN_IF_ERROR(file.write_at(0, header));
    // Runs of adjacent pages that hold entries, written whole; pages
    // without entries are never written and stay holes.
    constexpr uint64_t kPage = 4096;
    // Bounds the buffer: a run that has reached 1 MiB is written out even when the next page is
    // adjacent.
    constexpr uint64_t kMaxRun = uint64_t{1} << 20;
    std::vector<std::byte> run;
    uint64_t run_start = 0;  // file offset of run[0], page-aligned
    auto flush = [&]() -> Status {
      if (run.empty()) return Status::ok();
      // The header page was written above: keep its header bytes.
      uint64_t skip = run_start == 0 ? kSlotMapHeaderSize : 0;
      Status s = file.write_at(run_start + skip, std::span(run).subspan(skip));
      run.clear();
      return s;
    };
    for (const auto& [value, slot_plus_one] : sorted->span()) {
      // With 4-byte entries after the 64-byte header, int 1000 lands at offset 4064 in page 0 and
      // int 1008 at 4096, the first byte of the next page.
      const uint64_t offset = kSlotMapHeaderSize + value * kReverseEntrySize;
      const uint64_t page = offset / kPage * kPage;
      const uint64_t run_end = run_start + run.size();
      // Entries arrive in int order, so a page is never before the current run. A page below
      // run_end is already in the buffer, one equal to it extends the run, and one beyond it
      // leaves a hole and starts a new run.
      if (run.empty() || page > run_end ||
          (page == run_end && run.size() >= kMaxRun)) {
        TAVRIN_RETURN_IF_ERROR(flush());
        run_start = page;
      }
      // The last page is cut at the file's length so that the write does not extend the file. With
      // 1000 as the largest int the length is 4068, and the run ends there instead of at 4096.
      const uint64_t end = std::min(page + kPage, length);
      // Growing the buffer zero-fills it, so ints in this page that no slot holds read as 0.
      if (run_start + run.size() < end) run.resize(end - run_start);
      // Equal ints share an offset, so the later slot overwrites the earlier one.
      store_u32(run.data() + (offset - run_start), slot_plus_one);
    }
    // The loop writes a run only when the next one starts, so the last run is still in the buffer.
    return flush();
  });
}

Result<SlotMap, SlotMapError> SlotMap::open(durable::FileSystem& fs,
                                            const std::string& path,
                                            uint64_t expected_count) {
  uint64_t count = 0;
  auto region = open_checked(fs, path, kForwardMagic, &count);
  if (!region) return std::move(region).error();
  // A map of another node count belongs to a different index state, and its slots would not match
  // this index.
  if (count != expected_count)
    return SlotMapError(kCountMismatch, count, expected_count);
  const uint64_t size = (*region)->size();
  const auto required = required_length(count, kForwardEntrySize);
  // A required length past 64 bits is refused as truncated, with the largest 64-bit value standing
  // for it in the error.
  if (!required || size < *required)
    return SlotMapError(
        kSlotMapTruncated, size,
        required.value_or(std::numeric_limits<uint64_t>::max()));
  (*region)->advise_random();
  return SlotMap(std::move(region).value(), count);
}

Result<SlotRev, SlotMapError> SlotRev::open(durable::FileSystem& fs,
                                            const std::string& path) {
  uint64_t count = 0;
  auto region = open_checked(fs, path, kReverseMagic, &count);
  if (!region) return std::move(region).error();
  const uint64_t size = (*region)->size();
  // No expected count exists for this map, so the header's own count is what the size is tested
  // against and what later bounds slot_of.
  const auto required = required_length(count, kReverseEntrySize);
  if (!required || size < *required)
    return SlotMapError(
        kSlotMapTruncated, size,
        required.value_or(std::numeric_limits<uint64_t>::max()));
  (*region)->advise_random();
  return SlotRev(std::move(region).value(), count);
}

}  // namespace tavrin::vector

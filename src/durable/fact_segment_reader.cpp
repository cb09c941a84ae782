/*
 * Turns segment bytes into facts in three layers: loading chooses how the bytes reach memory, the
 * segment step checks the header, and the body step walks the frames. The body step only reports
 * where it stopped; the segment step decides from is_last whether stopping short is an error. The
 * path is added to errors in the outermost function, so the inner two can run on plain bytes.
 */
#include "durable/fact_segment_reader.h"

#include <cstring>
#include <memory>

#include "codecs/wire_reader.h"
#include "common/coding.h"
#include "common/crc32c.h"
#include "durable/fact_decoder.h"
#include "durable/fact_segment_format.h"

namespace tavrin::durable {

using codecs::WireReader;

Result<FactBody, GenerationLogError> decode_fact_body(
    std::span<const uint8_t> body) {
  FactBody out;
  const uint8_t* base = body.data();
  const size_t size = body.size();
  size_t p = 0;
  while (size - p >= kFactFrameHeaderSize) {
    const uint32_t length = load_u32(base + p);
    const uint32_t stored_crc = load_u32(base + p + 4);
    // Compared with what is left after the frame header, so a huge length cannot overflow a sum.
    // With 20 bytes left, a length of 12 fits and 13 ends the walk.
    if (length > size - p - kFactFrameHeaderSize) break;  // runs past the end
    const uint8_t* payload = base + p + kFactFrameHeaderSize;
    if (crc32c(payload, length) != stored_crc) break;

    WireReader reader(std::span<const uint8_t>(payload, length));
    auto value = read_wire_value(reader);
    if (!value) return GenerationLogError::refusal(value.error().message());
    if (reader.position != length)
      return GenerationLogError::refusal(
          "msgpack payload carries " +
          std::to_string(length - reader.position) +
          " extra bytes after the fact value");
    auto fact = decode_fact(std::move(*value));
    if (!fact) return std::move(fact).error();
    // A generation 0 fact is dropped only after full decoding, so a malformed one still fails the
    // load.
    if (fact->generation != 0) out.facts.push_back(std::move(*fact));
    p += kFactFrameHeaderSize + length;
  }
  // On each break p is still at the start of the frame that was not accepted.
  out.stop_offset = p;
  return out;
}

Result<std::vector<Fact>, GenerationLogError> decode_fact_segment(
    std::span<const uint8_t> file, bool is_last) {
  // Must come first: the checks below read up to byte 31.
  if (file.size() < kFactSegmentHeaderSize)
    return GenerationLogError::header_too_short(file.size());
  if (std::memcmp(file.data(), kFactSegmentMagic, sizeof kFactSegmentMagic) !=
      0)
    return GenerationLogError::bad_magic();
  const uint32_t version = load_u32(file.data() + kFactSegmentVersionOffset);
  if (version != kFactSegmentFormatVersion)
    return GenerationLogError::unsupported_format_version(version);
  for (size_t i = kFactSegmentReservedOffset; i < kFactSegmentHeaderSize; ++i)
    if (file[i] != 0) return GenerationLogError::reserved_bytes_set();

  auto body = decode_fact_body(file.subspan(kFactSegmentHeaderSize));
  if (!body) return std::move(body).error();
  // Turns the body offset into a file offset: a stop at 60 in the body is byte 92 of the file.
  const uint64_t stop = kFactSegmentHeaderSize + body->stop_offset;
  if (!is_last && stop != file.size())
    return GenerationLogError::refusal(
        "sealed segment is torn at byte " + std::to_string(stop) + " of " +
        std::to_string(file.size()) +
        " — serving around damage would be a silent gap; the segment needs "
        "repair or the log a rebuild");
  return std::move(body->facts);
}

namespace {

Result<std::vector<Fact>, GenerationLogError> read_and_decode(
    FileSystem& fs, const std::string& path, bool is_last) {
  auto file = fs.open(path, OpenMode::kReadOnly);
  if (!file) return GenerationLogError::io(file.error());
  auto size = (*file)->size();
  if (!size) return GenerationLogError::io(size.error());

  // A sealed file shorter than a header takes the read path, so it is reported as too short; an
  // empty file could not be mapped.
  if (!is_last && *size >= kFactSegmentHeaderSize) {
    auto region = (*file)->map(0, *size, /*writable=*/false);
    if (!region) return GenerationLogError::io(region.error());
    (*region)->advise_willneed();
    return decode_fact_segment(
        std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>((*region)->data()),
            (*region)->size()),
        is_last);
  }

  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(*size);
  auto got = (*file)->read_at(
      0,
      std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.get()), *size));
  if (!got) return GenerationLogError::io(got.error());
  // Only the bytes actually read are decoded, so the uninitialized rest of the buffer is not
  // looked at if the file shrank after size().
  return decode_fact_segment(std::span<const uint8_t>(bytes.get(), *got),
                             is_last);
}

}  // namespace

Result<std::vector<Fact>, GenerationLogError> load_fact_segment(
    FileSystem& fs, const std::string& path, bool is_last) {
  auto facts = read_and_decode(fs, path, is_last);
  if (!facts) return GenerationLogError::segment(path, facts.error());
  return facts;
}

}  // namespace tavrin::durable

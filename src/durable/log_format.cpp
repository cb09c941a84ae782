/*
 * Defines the bytes of the log files: a header page, then frames made of a length, a sequence, a
 * payload and a closing CRC. One table gives each use its magic, version and payload form, and the
 * form selects the checks a frame has to pass. Reading and explaining a refusal both go through
 * check_frame(), so they cannot disagree about a frame. Views point into the caller's bytes;
 * decode_frame() copies them into records. The encoders write the same offsets that the decoders
 * read, so a change of layout has to be made on both sides.
 */
#include "durable/log_format.h"

#include <cstring>

#include "common/coding.h"
#include "common/crc32.h"
#include "common/fatal.h"
#include "common/text.h"

namespace tavrin::durable {
namespace {

// log_use_info() indexes this table by the numeric value of LogUse, so the order of the rows must
// follow the enum.
constexpr LogUseInfo kUses[] = {
    {{'M', 'M', 'T', 'B'}, 2, PayloadForm::kKeyValue, 2},
    {{'V', 'T', 'M', 'B'}, 1, PayloadForm::kTombstone, 4},
    {{'M', 'K', 'V', 'L'}, 2, PayloadForm::kFixed, 4},
    {{'I', '2', 'U', 'D'}, 2, PayloadForm::kFixed, 4},
    {{'V', 'E', 'N', 'D'}, 2, PayloadForm::kFixed, 4},
};

// Prints the four bytes as decimal numbers: 'M', 'M', 'T', 'B' gives "[77, 77, 84, 66]".
std::string byte_list(const uint8_t* b) {
  std::string out = "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(b[i]);
  }
  out += "]";
  return out;
}

// Writes the frame's length and sequence, then the CRC over everything
// before it once the payload is in place.
void seal_frame(std::byte* dst, uint32_t length) {
  // Length, sequence and payload must all be in dst by now, because the CRC covers every byte
  // before its own four. A byte changed afterwards makes the frame unreadable.
  store_u32(dst + length - 4, crc32_ieee(dst, length - 4));
}

}  // namespace

const LogUseInfo& log_use_info(LogUse use) {
  auto i = static_cast<size_t>(use);
  TAVRIN_CHECK(i < std::size(kUses), "log_use_info: unknown log use");
  return kUses[i];
}

// The payload holds the kind, one byte that is not looked at, the key length at 2, the key at 6,
// the value length, the value, and two u64 values at the end. With key "ab" and value "xyz" the
// value length is at 8, the value at 12 and the tail at 15, 31 bytes in all. The returned texts
// point into payload and live no longer than it does.
std::optional<KvView> decode_kv_record(std::span<const std::byte> payload) {
  const size_t n = payload.size();
  if (n < kKvPayloadFixedBytes) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(payload.data());
  const auto kind = static_cast<uint8_t>(p[0]);
  if (kind > 1) return std::nullopt;
  // Held in 64 bits so that the sums below cannot wrap, even for a length field of 4294967295.
  const uint64_t key_len = load_u32(p + 2);
  // Must pass before the value length is loaded, since that field's position depends on key_len.
  if (kKvPayloadFixedBytes + key_len > n) return std::nullopt;
  std::string_view key(p + 6, key_len);
  const uint64_t value_len = load_u32(p + 6 + key_len);
  // Demands an exact fit: spare bytes after the tail are refused just as missing ones are.
  if (kKvPayloadFixedBytes + key_len + value_len != n) return std::nullopt;
  std::string_view value(p + 10 + key_len, value_len);
  if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::nullopt;
  const char* tail = p + 10 + key_len + value_len;
  return KvView{kind, key, value, load_u64(tail), load_u64(tail + 8)};
}

namespace {

// Why check_frame() refused a frame; the number is the length or kind byte
// that failed, or the bytes left.
enum class Refusal : uint8_t {
  kNone,
  kShort,
  kLength,
  kNotTheUses,
  kKind,
  kCrc,
  kPayload
};
// Holds either a frame with refusal kNone, or no frame and the reason.
struct Verdict {
  std::optional<FrameView> frame;
  Refusal refusal = Refusal::kNone;
  uint64_t number = 0;
};

// The number stays 0 for the reasons whose text does not mention one.
Verdict refuse(Refusal why, uint64_t number = 0) {
  return Verdict{std::nullopt, why, number};
}

Verdict check_frame(const std::byte* base, uint64_t offset, uint64_t limit,
                    PayloadForm form) {
  // Unsigned, so callers must pass an offset no greater than limit.
  const uint64_t left = limit - offset;
  if (left < kFrameOverhead) return refuse(Refusal::kShort, left);
  const std::byte* f = base + offset;
  const uint32_t length = load_u32(f);
  if (length < kFrameOverhead || length > left)
    return refuse(Refusal::kLength, length);
  // Cheap shape checks before the CRC; the outcome is the same either way.
  const std::span<const std::byte> payload(f + 12, length - kFrameOverhead);
  const auto kind = static_cast<uint8_t>(payload[0]);
  switch (form) {
    case PayloadForm::kTombstone:
      // These forms have one legal length, and with it fixed the decoders can read their fields
      // without further length checks.
      if (length != kTombstoneFrameSize)
        return refuse(Refusal::kNotTheUses, length);
      if (kind > 1) return refuse(Refusal::kKind, kind);
      break;
    case PayloadForm::kFixed:
      if (length != kFixedFrameSize)
        return refuse(Refusal::kNotTheUses, length);
      if (kind > 1) return refuse(Refusal::kKind, kind);
      break;
    case PayloadForm::kKeyValue: {
      // Kind and the two text lengths; the UTF-8 checks wait for the CRC.
      if (payload.size() < kKvPayloadFixedBytes)
        return refuse(Refusal::kPayload);
      if (kind > 1) return refuse(Refusal::kKind, kind);
      const uint64_t key_len = load_u32(payload.data() + 2);
      // As in decode_kv_record(), the key must fit before the value length behind it can be
      // loaded.
      if (kKvPayloadFixedBytes + key_len > payload.size())
        return refuse(Refusal::kPayload);
      const uint64_t value_len = load_u32(payload.data() + 6 + key_len);
      if (kKvPayloadFixedBytes + key_len + value_len != payload.size())
        return refuse(Refusal::kPayload);
      break;
    }
  }
  // The CRC sits in the frame's last four bytes and covers all the others, length and sequence
  // included.
  const uint32_t crc = load_u32(f + length - 4);
  if (crc32_ieee(f, length - 4) != crc) return refuse(Refusal::kCrc);
  // With the lengths already checked, this can only fail on text that is not UTF-8. A matching CRC
  // does not rule that out, since it only shows that the bytes are as they were sealed.
  if (form == PayloadForm::kKeyValue && !decode_kv_record(payload))
    return refuse(Refusal::kPayload);
  return Verdict{FrameView{offset, length, load_u64(f + 4), crc, payload}};
}

}  // namespace

std::optional<FrameView> read_frame(const std::byte* base, uint64_t offset,
                                    uint64_t limit, PayloadForm form) {
  return check_frame(base, offset, limit, form).frame;
}

// Runs the same check again and puts its verdict into words; an empty string means that the frame
// is intact.
std::string frame_refusal(const std::byte* base, uint64_t offset,
                          uint64_t limit, PayloadForm form) {
  const Verdict v = check_frame(base, offset, limit, form);
  const std::string n = std::to_string(v.number);
  switch (v.refusal) {
    case Refusal::kNone:
      return "";
    case Refusal::kShort:
      return "only " + n + " bytes left";
    case Refusal::kLength:
      return "length " + n + " out of range";
    case Refusal::kNotTheUses:
      // Only the two forms of fixed length produce this reason, so choosing between their two
      // sizes is enough.
      return "length " + n + " is not the use's " +
             std::to_string(form == PayloadForm::kTombstone
                                ? kTombstoneFrameSize
                                : kFixedFrameSize);
    case Refusal::kKind:
      return "kind " + n + " above 1";
    case Refusal::kCrc:
      return "CRC mismatch";
    case Refusal::kPayload:
      return "payload refused";
  }
  return "";
}

// Tries the positions after `after`, which is itself left out, and returns the first one where a
// whole frame passes check_frame(). Frames are not aligned, so every byte that is not ruled out
// beforehand is a candidate start.
std::optional<uint64_t> find_intact_frame(const std::byte* base,
                                          uint64_t after, uint64_t limit,
                                          PayloadForm form) {
  // A frame's length field is never zero, and in the fixed forms it is one
  // known value: runs that cannot start a frame are skipped in bulk (a torn
  // tail is mostly zeros, or stale bytes of the same form).
  const uint8_t fixed_low =
      form == PayloadForm::kFixed       ? uint8_t{kFixedFrameSize}
      : form == PayloadForm::kTombstone ? uint8_t{kTombstoneFrameSize}
                                        : uint8_t{0};
  uint64_t at = after + 1;
  // Stops when too few bytes remain for even an empty frame, which also keeps the subtraction for
  // `last` from going below at.
  while (at < limit && limit - at >= kFrameOverhead) {
    const uint64_t last = limit - kFrameOverhead;  // last possible start
    if (fixed_low != 0) {
      // Searches for the first byte of a frame, which is the low byte of its length. The + 1 makes
      // `last` itself a candidate; no hit up to there means that no frame can start in the rest.
      const void* hit = std::memchr(base + at, fixed_low, last - at + 1);
      if (hit == nullptr) return std::nullopt;
      at = static_cast<uint64_t>(static_cast<const std::byte*>(hit) - base);
    } else if (load_u32(base + at) == 0) {
      // The length at this position is zero, so the run of zeros is crossed eight bytes at a time
      // and then singly, without reading past limit.
      uint64_t next = at + 4;
      while (next + 8 <= limit && load_u64(base + next) == 0) next += 8;
      while (next < limit && base[next] == std::byte{0}) ++next;
      // If zeros fill 100 to 120 and byte 121 is not zero, the search resumes at 118, whose length
      // field covers 118 to 121; a start at 117 would still read zero. As next is at least at + 4,
      // each round moves forward. When the zeros reach limit, only three bytes are left and the
      // loop ends.
      at = next - 3;  // the first start whose length holds that byte
      continue;
    }
    // A matching first byte or a length other than zero is only a hint; the full check with its
    // CRC decides.
    if (read_frame(base, at, limit, form)) return at;
    ++at;
  }
  return std::nullopt;
}

// Rebuilds a view without checking anything. The stored length is used as it is to find the CRC
// and the payload's end, so the offset must be one that read_frame() accepted, and the bytes must
// not have changed since.
FrameView verified_frame_at(const std::byte* base, uint64_t offset) {
  const std::byte* f = base + offset;
  const uint32_t length = load_u32(f);
  return FrameView{offset, length, load_u64(f + 4), load_u32(f + length - 4),
                   std::span(f + 12, length - kFrameOverhead)};
}

void decode_frame(const FrameView& frame, KvRecord* out) {
  auto view = decode_kv_record(frame.payload);
  // decode_kv_record() has already accepted this payload if the frame came from read_frame(), so a
  // failure here means that the caller skipped that step.
  TAVRIN_CHECK(view.has_value(), "decode_frame: frame was not checked");
  out->sequence = frame.sequence;
  out->kind = view->kind;
  // Copies the texts, so the record may outlive the mapping that the frame points into.
  out->key.assign(view->key);
  out->value.assign(view->value);
  out->first = view->first;
  out->second = view->second;
}

// Reads up to byte 24 of the payload with no length check, which relies on the frame having passed
// as kTombstone. Bytes 1 to 7 are padding and are not read.
void decode_frame(const FrameView& frame, TombstoneRecord* out) {
  const std::byte* p = frame.payload.data();
  out->sequence = frame.sequence;
  out->kind = static_cast<uint8_t>(p[0]);
  out->first = load_u64(p + 8);
  out->second = load_u64(p + 16);
}

void decode_frame(const FrameView& frame, FixedRecord* out) {
  const std::byte* p = frame.payload.data();
  out->sequence = frame.sequence;
  out->kind = static_cast<uint8_t>(p[0]);
  out->second_byte = static_cast<uint8_t>(p[1]);
  // The two 16-byte fields fill bytes 4 to 19 and 20 to 35; bytes 2 and 3 are padding.
  std::memcpy(out->first_field.data(), p + 4, 16);
  std::memcpy(out->second_field.data(), p + 20, 16);
}

// dst must have room for the payload size plus kFrameOverhead, and that sum must fit in 32 bits.
// The kind must be 0 or 1 and both texts valid UTF-8: nothing is checked here, and check_frame()
// would refuse the finished frame.
void encode_kv_frame(std::byte* dst, uint64_t sequence, uint8_t kind,
                     std::string_view key, std::string_view value,
                     uint64_t first, uint64_t second) {
  const auto length = static_cast<uint32_t>(
      kv_payload_size(key.size(), value.size()) + kFrameOverhead);
  store_u32(dst, length);
  store_u64(dst + 4, sequence);
  std::byte* p = dst + 12;
  p[0] = std::byte{kind};
  p[1] = std::byte{0};
  store_u32(p + 2, static_cast<uint32_t>(key.size()));
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.empty()) std::memcpy(p + 6, key.data(), key.size());
  p += 6 + key.size();
  store_u32(p, static_cast<uint32_t>(value.size()));
  if (!value.empty()) std::memcpy(p + 4, value.data(), value.size());
  p += 4 + value.size();
  store_u64(p, first);
  store_u64(p + 8, second);
  seal_frame(dst, length);
}

void encode_tombstone_frame(std::byte* dst, uint64_t sequence, uint8_t kind,
                            uint64_t first, uint64_t second) {
  store_u32(dst, kTombstoneFrameSize);
  store_u64(dst + 4, sequence);
  std::byte* p = dst + 12;
  // Clears the kind's byte and the seven padding bytes after it. The CRC covers the padding, so
  // old contents of dst would otherwise become part of the frame.
  std::memset(p, 0, 8);
  p[0] = std::byte{kind};
  store_u64(p + 8, first);
  store_u64(p + 16, second);
  seal_frame(dst, kTombstoneFrameSize);
}

void encode_fixed_frame(std::byte* dst, const FixedRecord& record) {
  store_u32(dst, kFixedFrameSize);
  store_u64(dst + 4, record.sequence);
  std::byte* p = dst + 12;
  p[0] = std::byte{record.kind};
  p[1] = std::byte{record.second_byte};
  // Padding is written as zero so that equal records give equal frames whatever dst held before.
  p[2] = std::byte{0};
  p[3] = std::byte{0};
  std::memcpy(p + 4, record.first_field.data(), 16);
  std::memcpy(p + 20, record.second_field.data(), 16);
  seal_frame(dst, kFixedFrameSize);
}

// Fills in the fields only; all other bytes of the page stay as the caller left them.
void write_log_header(LogUse use, bool id_space_u64, std::span<std::byte> page,
                      uint64_t committed_through, uint64_t next_offset) {
  TAVRIN_CHECK(page.size() >= kHeaderFieldsEnd, "write_log_header: short page");
  const LogUseInfo& info = log_use_info(use);
  std::byte* p = page.data();
  std::memcpy(p + kHeaderMagicAt, info.magic.data(), 4);
  store_u32(p + kHeaderVersionAt, info.version);
  // All eight bytes are cleared for every use, and only key-value logs then set the first one to
  // tell U64 ids from U32.
  store_u64(p + kHeaderIdSpaceAt, 0);
  if (info.form == PayloadForm::kKeyValue)
    p[kHeaderIdSpaceAt] = std::byte{id_space_u64 ? uint8_t{1} : uint8_t{0}};
  store_u64(p + kHeaderCommittedAt, committed_through);
  store_u64(p + kHeaderNextOffsetAt, next_offset);
}

Result<LogHeader> check_log_header(LogUse use,
                                   std::span<const std::byte> mapping,
                                   bool expected_id_space_u64) {
  // Here the mapping is taken to cover the whole file, so its size serves as the length.
  return check_log_header(use, mapping, mapping.size(), expected_id_space_u64);
}

// `length` is the size that next_offset is measured against, while `mapping` needs to cover no
// more than the header fields. Magic and version are tested before the other fields, because those
// have a known meaning only in a file of this use and version.
Result<LogHeader> check_log_header(LogUse use,
                                   std::span<const std::byte> mapping,
                                   uint64_t length,
                                   bool expected_id_space_u64) {
  if (length < kLogHeaderSize || mapping.size() < kHeaderFieldsEnd) {
    return Status::corruption("mmap is shorter than header (" +
                              std::to_string(length) + " bytes < " +
                              std::to_string(kLogHeaderSize) + " bytes)");
  }
  const LogUseInfo& info = log_use_info(use);
  const auto* p = reinterpret_cast<const uint8_t*>(mapping.data());
  if (std::memcmp(p + kHeaderMagicAt, info.magic.data(), 4) != 0) {
    return Status::corruption("bad magic: expected " +
                              byte_list(info.magic.data()) + ", got " +
                              byte_list(p + kHeaderMagicAt));
  }
  const uint32_t version = load_u32(p + kHeaderVersionAt);
  if (version != info.version) {
    return Status::corruption("unsupported version " + std::to_string(version) +
                              " (this build only handles version " +
                              std::to_string(info.version) + ")");
  }
  if (info.form == PayloadForm::kKeyValue) {
    // Any value other than 1 reads as U32.
    const bool file_u64 = p[kHeaderIdSpaceAt] == 1;
    if (file_u64 != expected_id_space_u64) {
      return Status::corruption(std::string("id_space mismatch: file has ") +
                                (file_u64 ? "U64" : "U32") +
                                ", caller expected " +
                                (expected_id_space_u64 ? "U64" : "U32"));
    }
  }
  LogHeader header;
  header.committed_through = load_u64(p + kHeaderCommittedAt);
  header.next_offset = load_u64(p + kHeaderNextOffsetAt);
  // Both ends are allowed: an offset equal to the header size is a log without frames, and one
  // equal to length is a log filled to its end.
  if (header.next_offset < kLogHeaderSize || header.next_offset > length) {
    return Status::corruption(
        "next_offset " + std::to_string(header.next_offset) +
        " out of range [HEADER_SIZE.." + std::to_string(length) + "]");
  }
  return header;
}

std::string file_shorter_than_header_message(uint64_t length) {
  return "file is shorter than header (" + std::to_string(length) +
         " bytes < " + std::to_string(kLogHeaderSize) + " bytes)";
}

}  // namespace tavrin::durable

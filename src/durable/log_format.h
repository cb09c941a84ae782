// Rotating log file format: header page, frames and the three payload forms.
// Described in docs/formats/rotating_log.md; this header is the one place
// that encodes and decodes those bytes.
//
//   file   := header(4096) frame* slack
//   frame  := u32 length | u64 sequence | payload | u32 crc32(length..payload)
//
// Everything is little-endian. Decoders take untrusted bytes and never read
// past the limit they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::durable {

inline constexpr uint64_t kLogHeaderSize = 4096;
inline constexpr uint64_t kLogMinFileSize = uint64_t{1} << 20;  // 1 MiB
inline constexpr uint64_t kLogGrowthQuantum = uint64_t{1} << 20;
inline constexpr uint32_t kFrameOverhead = 16;  // length + sequence + CRC
inline constexpr uint64_t kMaxPayloadSize = uint64_t{16} << 20;  // 16 MiB

// Header fields (byte offsets).
inline constexpr size_t kHeaderMagicAt = 0;
inline constexpr size_t kHeaderVersionAt = 4;
inline constexpr size_t kHeaderIdSpaceAt = 8;  // key/value logs only
inline constexpr size_t kHeaderCommittedAt = 16;
inline constexpr size_t kHeaderNextOffsetAt = 24;
inline constexpr size_t kHeaderFieldsEnd = 32;

// Payload sizes.
inline constexpr uint32_t kKvPayloadFixedBytes = 26;  // kind..second - texts
inline constexpr uint32_t kTombstonePayloadSize = 24;
inline constexpr uint32_t kFixedPayloadSize = 36;

enum class PayloadForm : uint8_t { kKeyValue, kTombstone, kFixed };

// The five logs of the engine. Not stored on disk (the magic is).
enum class LogUse : uint8_t {
  kMemtable = 0,       // "MMTB" v2, key/value records, 2 archives
  kTombstone = 1,      // "VTMB" v1, tombstone records, 4 archives
  kUuidToInt = 2,      // "MKVL" v2, fixed records, 4 archives
  kIntToUuid = 3,      // "I2UD" v2, fixed records, 4 archives
  kVerbEndpoints = 4,  // "VEND" v2, fixed records, 4 archives
};

struct LogUseInfo {
  std::array<uint8_t, 4> magic;
  uint32_t version;
  PayloadForm form;
  uint32_t archives_kept;
};

const LogUseInfo& log_use_info(LogUse use);

// Key/value record ("MMTB" payload). `key` and `value` are UTF-8.
struct KvRecord {
  uint64_t sequence = 0;
  uint8_t kind = 0;  // 0 or 1
  std::string key;
  std::string value;
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const KvRecord&) const = default;
};

// Tombstone record ("VTMB" payload).
struct TombstoneRecord {
  uint64_t sequence = 0;
  uint8_t kind = 0;  // 0 or 1
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const TombstoneRecord&) const = default;
};

// Fixed record ("MKVL", "I2UD", "VEND" payload).
struct FixedRecord {
  uint64_t sequence = 0;
  uint8_t kind = 0;  // 0 or 1
  uint8_t second_byte = 0;
  std::array<uint8_t, 16> first_field{};
  std::array<uint8_t, 16> second_field{};
  bool operator==(const FixedRecord&) const = default;
};

// A key/value payload seen in place; the views point into the payload.
struct KvView {
  uint8_t kind;
  std::string_view key;
  std::string_view value;
  uint64_t first;
  uint64_t second;
};

// Decodes a key/value payload: at least 26 bytes, kind 0 or 1, both lengths
// inside the payload and summing to it exactly, key and value valid UTF-8.
// Anything else gives nothing.
std::optional<KvView> decode_kv_record(std::span<const std::byte> payload);

// One intact frame inside a mapped file.
struct FrameView {
  uint64_t offset;  // of the frame's first byte
  uint32_t length;  // whole frame
  uint64_t sequence;
  uint32_t crc;
  std::span<const std::byte> payload;
};

// Reads the frame at `offset` of `base` when it lies wholly below `limit`,
// its CRC matches and its payload passes the form's check (key/value:
// decode_kv_record; tombstone: 24 bytes, kind <= 1; fixed: 36 bytes,
// kind <= 1). Anything else gives nothing. REQUIRES: offset <= limit and
// [0, limit) readable.
std::optional<FrameView> read_frame(const std::byte* base, uint64_t offset,
                                    uint64_t limit, PayloadForm form);

// Why read_frame() refuses the frame at `offset`, for error texts: "only N
// bytes left", "length N out of range", "length N is not the use's M",
// "kind N above 1", "CRC mismatch" or "payload refused"; "" when it accepts
// it. Same REQUIRES as read_frame().
std::string frame_refusal(const std::byte* base, uint64_t offset,
                          uint64_t limit, PayloadForm form);

// The first offset in (after, limit) where read_frame() accepts a frame, if
// any. Looks at every byte offset, since a damaged length field loses the
// frame boundaries; most offsets fail on their length or shape before any
// CRC is computed. REQUIRES: after < limit and [0, limit) readable.
std::optional<uint64_t> find_intact_frame(const std::byte* base,
                                          uint64_t after, uint64_t limit,
                                          PayloadForm form);

// The frame at `offset` without any check, for a frame that read_frame()
// accepted before.
FrameView verified_frame_at(const std::byte* base, uint64_t offset);

// Copies a frame that passed read_frame() for the record's form into a
// record (the key/value texts are copied).
void decode_frame(const FrameView& frame, KvRecord* out);
void decode_frame(const FrameView& frame, TombstoneRecord* out);
void decode_frame(const FrameView& frame, FixedRecord* out);

// Whole frame lengths.
inline constexpr uint64_t kv_payload_size(size_t key_size, size_t value_size) {
  return kKvPayloadFixedBytes + uint64_t{key_size} + uint64_t{value_size};
}
inline constexpr uint32_t kTombstoneFrameSize =
    kTombstonePayloadSize + kFrameOverhead;  // 40
inline constexpr uint32_t kFixedFrameSize =
    kFixedPayloadSize + kFrameOverhead;  // 52

// Encoders write one whole frame, CRC included, at `dst`.
// REQUIRES: room for the frame; payload within kMaxPayloadSize.
void encode_kv_frame(std::byte* dst, uint64_t sequence, uint8_t kind,
                     std::string_view key, std::string_view value,
                     uint64_t first, uint64_t second);
void encode_tombstone_frame(std::byte* dst, uint64_t sequence, uint8_t kind,
                            uint64_t first, uint64_t second);
void encode_fixed_frame(std::byte* dst, const FixedRecord& record);

// The two header fields a valid header yields.
struct LogHeader {
  uint64_t committed_through = 0;
  uint64_t next_offset = 0;
};

// Writes bytes [0, 32) of a header page: the use's magic and version, at 8
// the id-space byte (key/value logs: 1 for U64, 0 for U32; bytes 9..15 zero)
// or a u64 zero, then the two sequence fields. Bytes 32..4095 are left as
// they are (zero in a fresh file). REQUIRES: page.size() >= 32.
void write_log_header(LogUse use, bool id_space_u64, std::span<std::byte> page,
                      uint64_t committed_through, uint64_t next_offset);

// Validates a mapped header against the use (and, for "MMTB", the caller's
// id space): length, magic, version, id space, next offset within
// [4096, mapping length]. Yields the two fields or, as a corruption Status,
// the message of the first failed check.
Result<LogHeader> check_log_header(LogUse use,
                                   std::span<const std::byte> mapping,
                                   bool expected_id_space_u64);
// The same for a file of `file_length` bytes whose first page (at least
// 32 bytes, or all of a shorter file) is `page`: the next offset must lie
// within [4096, file_length].
Result<LogHeader> check_log_header(LogUse use, std::span<const std::byte> page,
                                   uint64_t file_length,
                                   bool expected_id_space_u64);

// Header messages shared with open.
std::string file_shorter_than_header_message(uint64_t length);

}  // namespace tavrin::durable

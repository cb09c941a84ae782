// Generation-log fact segments: the constants shared by the reader and the
// test writer. The byte layout is documented in docs/formats/fact_segment.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::durable {

// "BFACTS" followed by two zero bytes.
inline constexpr unsigned char kFactSegmentMagic[8] = {'B', 'F', 'A', 'C',
                                                       'T', 'S', 0,   0};
inline constexpr uint32_t kFactSegmentFormatVersion = 2;
inline constexpr size_t kFactSegmentHeaderSize = 32;
// Header fields: magic [0, 8), formatVersion u32 at 8, a producer u64 at 12
// and a producer u16 at 20 (neither interpreted), reserved zeros [22, 32).
inline constexpr size_t kFactSegmentVersionOffset = 8;
inline constexpr size_t kFactSegmentReservedOffset = 22;

// Frame: payload length u32, CRC-32C of the payload u32, payload.
inline constexpr size_t kFactFrameHeaderSize = 8;

// Elements of a fact's positional array.
inline constexpr size_t kFactArity = 5;

// Record types; on disk, never renumber.
enum class FactRecordType : uint8_t {
  kSkipped = 0,
  kNounAfterImage = 1,
  kNounTombstone = 2,
  kVerbAfterImage = 3,
  kVerbTombstone = 4,
  kBatchMeta = 5,
  kEmbedPending = 6,
  kEmbedLanded = 7,
  kBlobManifest = 8,
  kProjectionNote = 9,
  kBootstrapBaseline = 10,
  kLogGenesis = 11,
};
inline constexpr uint8_t kLastFactRecordType = 11;
inline constexpr uint8_t kKnownRecordVersion = 1;

// Element count of each record type's array, envelope included, by type.
inline constexpr uint8_t kRecordWireFields[kLastFactRecordType + 1] = {
    0, 8, 5, 13, 5, 5, 6, 6, 8, 5, 8, 7};

// Envelope positions: type, version, cipher flag, key id.
inline constexpr size_t kRecordEnvelopeSize = 4;

}  // namespace tavrin::durable

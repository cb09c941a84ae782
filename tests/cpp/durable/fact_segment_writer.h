// A small writer of generation-log fact segments for tests, benchmarks and
// the segment generator (see fact_log_generator.h): record and fact arrays
// (written with codecs/msgpack_writer.h), CRC-32C frames and segment headers.
// Header-only, depends on nothing but the engine's CRC-32C and format
// constants, so each of those programs can include it. It writes whatever it
// is told, malformed values included; the engine itself never writes these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/msgpack_writer.h"
#include "common/coding.h"
#include "common/crc32c.h"
#include "durable/fact_segment_format.h"

namespace tavrin::testing::fact_log {

using ::tavrin::testing::MsgpackWriter;

// A 16-byte id.
struct Id {
  uint8_t bytes[16] = {};
  // A distinct id per `n`: 8 bytes of `n` (big-endian) after a fixed prefix.
  static Id of(uint64_t n) {
    Id id;
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    for (int i = 0; i < 8; ++i)
      id.bytes[15 - i] = static_cast<uint8_t>((n >> (8 * i)) & 0xff);
    return id;
  }
  std::span<const uint8_t> span() const { return bytes; }
  // The reader's text form: 8-4-4-4-12 lowercase hexadecimal.
  std::string text() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
      s.push_back(kHex[bytes[i] >> 4]);
      s.push_back(kHex[bytes[i] & 0x0f]);
    }
    return s;
  }
};

// A vector field: nil, ["ref", generation], or an inline array of numbers
// written as float 64 (JavaScript's default) or float 32.
struct Leg {
  enum class Kind { kNone, kRef, kInline } kind = Kind::kNone;
  uint64_t ref_generation = 0;
  std::vector<double> values;
  bool as_f32 = false;

  static Leg none() { return {}; }
  static Leg ref(uint64_t g) { return {Kind::kRef, g, {}, false}; }
  static Leg of(std::vector<double> v, bool as_f32 = false) {
    return {Kind::kInline, 0, std::move(v), as_f32};
  }
  void write(MsgpackWriter& w) const {
    switch (kind) {
      case Kind::kNone:
        w.nil();
        return;
      case Kind::kRef:
        w.array(2).str("ref").uint(ref_generation);
        return;
      case Kind::kInline:
        w.array(values.size());
        for (double v : values) {
          if (as_f32) {
            w.f32(static_cast<float>(v));
          } else {
            w.f64(v);
          }
        }
        return;
    }
  }
};

inline constexpr std::string_view kEmptyMap = "\x80";

// Records: each returns one encoded record array. `metadata` and payloads
// are encoded values.
inline MsgpackWriter envelope(durable::FactRecordType type) {
  MsgpackWriter w;
  const auto t = static_cast<uint8_t>(type);
  w.array(durable::kRecordWireFields[t]).uint(t).uint(1).uint(0).nil();
  return w;
}

inline std::string noun_after_image(const Id& id, uint64_t entity_int,
                                    const Leg& leg = Leg::none(),
                                    std::string_view metadata = kEmptyMap) {
  auto w = envelope(durable::FactRecordType::kNounAfterImage);
  w.bin(id.span()).uint(entity_int).raw(metadata);
  leg.write(w);
  return w.take();
}

inline std::string noun_tombstone(const Id& id) {
  return envelope(durable::FactRecordType::kNounTombstone)
      .bin(id.span())
      .take();
}

inline std::string verb_after_image(const Id& id, uint64_t verb_int,
                                    const Id& source, uint64_t source_int,
                                    const Id& target, uint64_t target_int,
                                    const Leg& leg = Leg::none(),
                                    std::string_view verb = "relatedTo") {
  auto w = envelope(durable::FactRecordType::kVerbAfterImage);
  w.bin(id.span()).uint(verb_int).raw(kEmptyMap);
  leg.write(w);
  w.str(verb).bin(source.span()).uint(source_int);
  w.bin(target.span()).uint(target_int);
  return w.take();
}

inline std::string verb_tombstone(const Id& id) {
  return envelope(durable::FactRecordType::kVerbTombstone)
      .bin(id.span())
      .take();
}

inline std::string batch_meta(std::string_view payload = kEmptyMap) {
  return envelope(durable::FactRecordType::kBatchMeta).raw(payload).take();
}

inline std::string embed_pending(const Id& id, uint64_t enqueued_at) {
  return envelope(durable::FactRecordType::kEmbedPending)
      .bin(id.span())
      .uint(enqueued_at)
      .take();
}

inline std::string embed_landed(const Id& id, const Leg& leg) {
  auto w = envelope(durable::FactRecordType::kEmbedLanded);
  w.bin(id.span());
  leg.write(w);
  return w.take();
}

inline std::string blob_manifest(uint8_t fill, uint64_t size,
                                 std::string_view mime, uint8_t ref_op) {
  std::vector<uint8_t> hash(32, fill);
  return envelope(durable::FactRecordType::kBlobManifest)
      .bin(hash)
      .uint(size)
      .str(mime)
      .uint(ref_op)
      .take();
}

inline std::string projection_note(std::string_view payload = kEmptyMap) {
  return envelope(durable::FactRecordType::kProjectionNote).raw(payload).take();
}

inline std::string bootstrap_baseline(const Id& id, uint8_t kind,
                                      const Leg& leg = Leg::none()) {
  auto w = envelope(durable::FactRecordType::kBootstrapBaseline);
  w.bin(id.span()).uint(kind).raw(kEmptyMap);
  leg.write(w);
  return w.take();
}

inline std::string log_genesis(uint8_t width, const Id& korvel_id,
                               uint64_t created_at) {
  return envelope(durable::FactRecordType::kLogGenesis)
      .uint(width)
      .bin(korvel_id.span())
      .uint(created_at)
      .take();
}

// A fact [generation, timestamp, records, meta, blobHashes] of encoded
// records; meta and blobHashes are encoded values (nil by default).
inline std::string fact(uint64_t generation,
                        const std::vector<std::string>& records,
                        uint64_t timestamp = 1700000000000,
                        std::string_view meta = "\xc0",
                        std::string_view blob_hashes = "\xc0") {
  MsgpackWriter w;
  w.array(5).uint(generation).uint(timestamp).array(records.size());
  for (const std::string& r : records) w.raw(r);
  w.raw(meta).raw(blob_hashes);
  return w.take();
}

// The 32-byte header: magic, formatVersion, producer fields, reserved zeros.
inline std::string segment_header(
    uint32_t version = durable::kFactSegmentFormatVersion) {
  std::string h(reinterpret_cast<const char*>(durable::kFactSegmentMagic), 8);
  put_u32(&h, version);
  put_u64(&h, 0x0123456789abcdefull);  // not interpreted by the reader
  h.push_back('\x2a');
  h.push_back('\x00');
  h.append(10, '\0');
  return h;
}

// Appends one frame: length, CRC-32C of the payload, payload.
inline void append_frame(std::string* segment, std::string_view payload) {
  put_u32(segment, static_cast<uint32_t>(payload.size()));
  put_u32(segment, crc32c(payload.data(), payload.size()));
  segment->append(payload);
}

// A whole segment of the given fact payloads.
inline std::string segment(std::initializer_list<std::string> payloads) {
  std::string s = segment_header();
  for (const std::string& p : payloads) append_frame(&s, p);
  return s;
}

inline bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace tavrin::testing::fact_log

/*
 * Turns the positional arrays of a wire value into typed records and gives up on the whole fact at
 * the first refusal. decode_fact walks the records position; for each element decode_record checks
 * the envelope, then decode_fields reads that type's own positions through the shared field
 * readers. A record travels as a Result around an optional: an error ends the decode, an empty
 * optional is a skipped record, a full one joins the fact. Payloads are moved out of the input
 * along the way, so after a failure the input may be partly emptied.
 */
#include "durable/fact_decoder.h"

#include <optional>
#include <string>
#include <utility>

#include "durable/fact_field_readers.h"
#include "durable/fact_segment_format.h"

namespace tavrin::durable {
namespace {

// Early return of a failed FieldResult, binding its value otherwise.
#define TAVRIN_ASSIGN_FIELD(lhs, expr)                       \
  auto lhs##_result = (expr);                                \
  if (!lhs##_result) return std::move(lhs##_result).error(); \
  auto lhs = std::move(*lhs##_result)

// Shared by two checks in decode_record: fewer than 2 elements, and, once type and version have
// passed, fewer than the full envelope.
GenerationLogError malformed_envelope() {
  return GenerationLogError::refusal(
      "malformed record envelope (need [type, version, cipherFlag, keyId, "
      "...])");
}

GenerationLogError message(std::string text) {
  return GenerationLogError::refusal(std::move(text));
}

using RecordResult = Result<std::optional<FactRecord>, GenerationLogError>;

// The full optional is what tells decode_fact that a record was decoded; a skipped record comes
// back as an empty one.
RecordResult some(FactRecord record) {
  return std::optional<FactRecord>(std::move(record));
}

// Positions 4 and up of a record whose envelope has been checked.
RecordResult decode_fields(FactRecordType type, WireArray& f) {
  // Each case indexes f at fixed positions without a bounds check, relying on decode_record having
  // matched the array length to the type. Cases that use the macro need their own braces, because
  // it declares variables. Where several fields are bad, the first one read decides the error
  // text.
  switch (type) {
    case FactRecordType::kNounAfterImage: {
      NounAfterImage r;
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "noun.afterImage id"));
      TAVRIN_ASSIGN_FIELD(entity_int, read_unsigned_field(f[5], "entityInt"));
      TAVRIN_ASSIGN_FIELD(vector,
                          read_vector_leg_field(f[7], "noun.afterImage"));
      // Filled only after every reader has succeeded. Position 6, the metadata, is handed on as
      // the wire value it is, without a look at its kind.
      r.id = std::move(id);
      r.entity_int = entity_int;
      r.metadata = std::move(f[6]);
      r.vector = std::move(vector);
      return some(std::move(r));
    }
    case FactRecordType::kNounTombstone: {
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "noun.tombstone id"));
      return some(NounTombstone{std::move(id)});
    }
    case FactRecordType::kVerbAfterImage: {
      VerbAfterImage r;
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "verb.afterImage id"));
      TAVRIN_ASSIGN_FIELD(verb_int, read_unsigned_field(f[5], "verbInt"));
      TAVRIN_ASSIGN_FIELD(vector,
                          read_vector_leg_field(f[7], "verb.afterImage"));
      // Positions 4 to 7 match the noun after-image; the verb adds its name at 8 and an id and int
      // pair for each end, source at 9 and 10, target at 11 and 12.
      TAVRIN_ASSIGN_FIELD(
          verb_name,
          read_string_field(std::move(f[8]), "verb.afterImage verb name"));
      TAVRIN_ASSIGN_FIELD(
          source_id, read_bin16_id_field(f[9], "verb.afterImage sourceId"));
      TAVRIN_ASSIGN_FIELD(source_int, read_unsigned_field(f[10], "sourceInt"));
      TAVRIN_ASSIGN_FIELD(
          target_id, read_bin16_id_field(f[11], "verb.afterImage targetId"));
      TAVRIN_ASSIGN_FIELD(target_int, read_unsigned_field(f[12], "targetInt"));
      r.id = std::move(id);
      r.verb_int = verb_int;
      r.metadata = std::move(f[6]);
      r.vector = std::move(vector);
      r.verb_name = std::move(verb_name);
      r.source_id = std::move(source_id);
      r.source_int = source_int;
      r.target_id = std::move(target_id);
      r.target_int = target_int;
      return some(std::move(r));
    }
    case FactRecordType::kVerbTombstone: {
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "verb.tombstone id"));
      return some(VerbTombstone{std::move(id)});
    }
    // The payload stays a wire value; only its being a map is settled here.
    case FactRecordType::kBatchMeta:
      if (f[4].kind() != WireKind::kMap)
        return message("batch.meta payload is not a map");
      return some(BatchMeta{std::move(f[4])});
    case FactRecordType::kEmbedPending: {
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "embed.pending id"));
      TAVRIN_ASSIGN_FIELD(enqueued_at,
                          read_safe_unsigned_field(f[5], "enqueuedAt"));
      return some(EmbedPending{std::move(id), enqueued_at});
    }
    case FactRecordType::kEmbedLanded: {
      TAVRIN_ASSIGN_FIELD(id, read_bin16_id_field(f[4], "embed.landed id"));
      TAVRIN_ASSIGN_FIELD(vector, read_vector_leg_field(f[5], "embed.landed"));
      // The reader also accepts nil and ["ref", g], so both have to be turned away here. An empty
      // array passes, since the reader yields it as an inline vector of no values.
      if (vector.kind != VectorLeg::Kind::kInline)
        return message(
            "embed.landed must carry an INLINE float vector — refs and nil "
            "are not allowed here");
      return some(EmbedLanded{std::move(id), std::move(vector.values)});
    }
    case FactRecordType::kBlobManifest: {
      // Position 7 is read ahead of 4 to 6, so a record with both a bad refOp and a bad hash
      // reports the refOp.
      TAVRIN_ASSIGN_FIELD(ref_op, read_u8_field(f[7], "refOp"));
      if (ref_op > 1)
        return message(
            "blob.manifest refOp must be 0 (add) or 1 (release); got " +
            std::to_string(ref_op));
      TAVRIN_ASSIGN_FIELD(hash, read_bin32_hash_field(f[4]));
      TAVRIN_ASSIGN_FIELD(size, read_safe_unsigned_field(f[5], "blob size"));
      TAVRIN_ASSIGN_FIELD(
          mime_type,
          read_string_field(std::move(f[6]), "blob.manifest mimeType"));
      return some(
          BlobManifest{std::move(hash), size, std::move(mime_type), ref_op});
    }
    case FactRecordType::kProjectionNote:
      if (f[4].kind() != WireKind::kMap)
        return message("projection.note payload is not a map");
      return some(ProjectionNote{std::move(f[4])});
    case FactRecordType::kBootstrapBaseline: {
      // As with refOp, the discriminator at position 5 is judged before the id at position 4,
      // which settles the error when both are bad.
      TAVRIN_ASSIGN_FIELD(kind, read_u8_field(f[5], "bootstrap.baseline kind"));
      if (kind > 1)
        return message(
            "bootstrap.baseline kind must be 0 (noun) or 1 (verb); got " +
            std::to_string(kind));
      TAVRIN_ASSIGN_FIELD(id,
                          read_bin16_id_field(f[4], "bootstrap.baseline id"));
      TAVRIN_ASSIGN_FIELD(vector,
                          read_vector_leg_field(f[7], "bootstrap.baseline"));
      return some(BootstrapBaseline{std::move(id), kind, std::move(f[6]),
                                    std::move(vector)});
    }
    case FactRecordType::kLogGenesis: {
      TAVRIN_ASSIGN_FIELD(width, read_u8_field(f[4], "idSpaceWidth"));
      if (width != 32 && width != 64)
        return message("log.genesis idSpaceWidth must be 32 or 64; got " +
                       std::to_string(width));
      TAVRIN_ASSIGN_FIELD(korvel_id,
                          read_bin16_id_field(f[5], "log.genesis korvelId"));
      TAVRIN_ASSIGN_FIELD(created_at,
                          read_safe_unsigned_field(f[6], "createdAt"));
      return some(LogGenesis{width, std::move(korvel_id), created_at});
    }
    // decode_record answers type 0 itself. With no default label in this switch, a compiler that
    // warns about unhandled enumerators can point out a record type added without a case.
    case FactRecordType::kSkipped:
      break;
  }
  return std::optional<FactRecord>();  // not reached: the envelope checks type
}

// One record; an empty optional for a skipped (type 0) record.
RecordResult decode_record(WireValue& value) {
  // Two elements are enough to go on: type and version alone decide whether a record is skipped,
  // unknown or too new.
  if (value.kind() != WireKind::kArray || value.as_array().size() < 2)
    return malformed_envelope();
  WireArray& f = value.as_array();
  TAVRIN_ASSIGN_FIELD(type, read_u8_field(f[0], "recordType"));
  TAVRIN_ASSIGN_FIELD(version, read_u8_field(f[1], "recordVersion"));
  // Tested before the version range, the cipher flag and the length, so a skipped record may have
  // any shape after its first two fields: [0, 7] is skipped. The version must still read as a u8,
  // so [0, -1] is an error.
  if (type == static_cast<uint8_t>(FactRecordType::kSkipped))
    return std::optional<FactRecord>();
  // Also keeps the table lookup by type and the enum cast further down within the known types.
  if (type > kLastFactRecordType)
    return GenerationLogError::unknown_record_type(type, version);
  // Comes before both length checks, because a newer version may have another layout: it is
  // reported as unsupported, not as a wrong field count.
  if (version > kKnownRecordVersion)
    return GenerationLogError::unsupported_record_version(type, version);
  if (version == 0)
    return message("record type " + std::to_string(type) +
                   " has invalid record version 0");
  if (f.size() < kRecordEnvelopeSize) return malformed_envelope();
  // Refused before any field of the record's own is looked at.
  TAVRIN_ASSIGN_FIELD(cipher_flag, read_u8_field(f[2], "cipherFlag"));
  // Either sign is enough: a flag of 0 with a key id that is not nil is refused too.
  if (cipher_flag != 0 || !f[3].is_nil())
    return GenerationLogError::enciphered_record(type, cipher_flag);
  // The count covers the whole array, envelope included, and must match exactly, so extra trailing
  // fields are refused as well as missing ones.
  if (f.size() != kRecordWireFields[type])
    return message("record type " + std::to_string(type) + " expects " +
                   std::to_string(kRecordWireFields[type]) +
                   " wire fields; got " + std::to_string(f.size()));
  return decode_fields(static_cast<FactRecordType>(type), f);
}

}  // namespace

Result<Fact, GenerationLogError> decode_fact(WireValue&& value) {
  if (value.kind() != WireKind::kArray || value.as_array().size() != kFactArity)
    return message("fact payload must be a positional array of 5");
  // A reference into the caller's value: the moves below take the contents from there.
  WireArray& positions = value.as_array();
  if (positions[2].kind() != WireKind::kArray)
    return message("fact records position is not an array");

  Fact fact;
  WireArray& records = positions[2].as_array();
  // An upper bound, as skipped records are not stored.
  fact.records.reserve(records.size());
  bool seen_batch_meta = false;
  for (size_t i = 0; i < records.size(); ++i) {
    // Two layers to unwrap: the Result says whether decoding failed, the optional whether there is
    // a record. Hence the double dereference below.
    auto record = decode_record(records[i]);
    if (!record) return std::move(record).error();
    if (!record->has_value()) continue;  // skipped; still counts as an index
    // The index is the wire position, not the place in fact.records: a genesis that follows a
    // skipped record has i = 1 and is refused, although it would be the first one stored.
    if (std::holds_alternative<LogGenesis>(**record) && i != 0)
      return message("log.genesis must be the first record of its fact");
    if (std::holds_alternative<BatchMeta>(**record)) {
      if (seen_batch_meta)
        return message("at most one batch.meta record per fact");
      seen_batch_meta = true;
    }
    fact.records.push_back(std::move(**record));
  }

  // Nil is accepted and assigns nothing to fact.meta; a map is moved over whole.
  WireValue& meta = positions[3];
  if (meta.kind() == WireKind::kMap) {
    fact.meta = std::move(meta);
  } else if (!meta.is_nil()) {
    return message("fact meta position is not a map");
  }

  WireValue& blob_hashes = positions[4];
  if (blob_hashes.kind() == WireKind::kArray) {
    // Collected aside and assigned once each element has proved to be a string. An empty array
    // assigns an empty list, while nil assigns nothing.
    std::vector<std::string> hashes;
    hashes.reserve(blob_hashes.as_array().size());
    for (WireValue& h : blob_hashes.as_array()) {
      if (h.kind() != WireKind::kStr)
        return message("fact blobHashes position is not a string array");
      hashes.push_back(std::move(h.as_str()));
    }
    fact.blob_hashes = std::move(hashes);
  } else if (!blob_hashes.is_nil()) {
    return message("fact blobHashes position is not a string array");
  }

  // Read last, so a bad generation or timestamp shows only when everything else in the fact has
  // decoded. Both stop at 2^53 - 1.
  TAVRIN_ASSIGN_FIELD(generation,
                      read_safe_unsigned_field(positions[0], "generation"));
  TAVRIN_ASSIGN_FIELD(timestamp,
                      read_safe_unsigned_field(positions[1], "timestamp"));
  fact.generation = generation;
  fact.timestamp = timestamp;
  return fact;
}

}  // namespace tavrin::durable

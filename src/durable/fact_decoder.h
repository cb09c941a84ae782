// Decoding of one generation-log fact from its MessagePack value: the
// positional fact array, its record envelopes and each record type's fields,
// with the refusals of unknown, newer or enciphered records. Pure; thread-safe.
#pragma once

#include "codecs/wire_value.h"
#include "common/status.h"
#include "durable/fact_record.h"
#include "durable/generation_log_error.h"

namespace tavrin::durable {

// Decodes a fact: [generation, timestamp, records, meta, blobHashes]. The
// records are decoded first, then meta and blobHashes, then generation and
// timestamp; the first failure ends the decode. Moves metadata, payloads and
// vectors out of `value`. A fact of generation 0 is returned as decoded; the
// caller drops it.
Result<Fact, GenerationLogError> decode_fact(WireValue&& value);

}  // namespace tavrin::durable

// Module functions lsmFormat*: byte-exact encoding and decoding of the
// pieces of an "MLSM" table from JavaScript. Conversion only; the format is
// table_format / table_writer / table_parse.
#include <span>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/registry_napi.h"
#include "common/text.h"
#include "metadata_index/lsm/table_format.h"
#include "metadata_index/lsm/table_parse.h"
#include "metadata_index/lsm/table_writer.h"

namespace tavrin::metadata_index::lsm {
namespace {

using boundary::Arg;
using boundary::BigIntValue;
using boundary::BoundaryError;
using boundary::BufferView;
using boundary::Expected;
using boundary::js_bigint_u64;
using boundary::js_bool;
using boundary::js_buffer_copy;
using boundary::js_string;
using boundary::js_u32;
using boundary::ObjectWriter;
using boundary::OptionReader;
using boundary::read_bigint;
using boundary::read_buffer;
using boundary::read_string;
using boundary::read_u32;
using Bytes = std::span<const uint8_t>;

Expected<uint64_t> to_u64(const BigIntValue& v) {
  // Strict in both directions: -1n gives the first message, 2^64 gives the second, and 2^64 - 1 is
  // the largest value accepted.
  return boundary::bigint_to_u64_strict(
      v, "bigint must be non-negative",
      "bigint exceeds u64::MAX (LSM format fields are u64)");
}

// Each value in turn into its target; the first failure is returned.
Expected<boundary::Unit> to_u64s(
    std::initializer_list<std::pair<const BigIntValue*, uint64_t*>> fields) {
  // Targets are written as the loop goes, so after a failure the earlier ones are already set and
  // the later ones are not. The callers below discard the partly filled struct in that case.
  for (auto [value, target] : fields) {
    auto v = to_u64(*value);
    if (!v) return std::move(v).error();
    *target = *v;
  }
  return boundary::Unit{};
}

Expected<IdSpace> to_id_space(const std::string& text) {
  // The failure message quotes the rejected text, so an empty or oddly spaced name remains visible
  // in it.
  auto space = id_space_from_lower_name(text);
  if (!space)
    return BoundaryError::generic(
        "id_space must be \"u32\" or \"u64\", got " + debug_quote(text));
  return *space;
}

Expected<Sha256Digest> to_digest(const std::string& hex) {
  // The length is checked first because the loop below takes two characters at a time up to index
  // 62 and relies on all 64 being there.
  if (hex.size() != 64)
    return BoundaryError::generic(
        "sha256_hex must be exactly 64 lowercase-hex characters, got " +
        std::to_string(hex.size()) + " chars");
  // Finds which pair of digits is bad, which a parse of the whole string would not tell. Each pair
  // is placed in an otherwise zero digest of 32 + 2 + 30 = 64 digits, so only that pair can make
  // the parse fail. A bad digit at index 5 is met with i = 4 and reported as "parse at 4".
  for (size_t i = 0; i < 64; i += 2) {
    if (!sha256_from_hex(std::string(32, '0') + hex.substr(i, 2) +
                         std::string(30, '0')))
      return BoundaryError::generic("sha256_hex parse at " +
                                    std::to_string(i) +
                                    ": invalid digit found in string");
  }
  // Dereferenced without a check because each of the 32 pairs has just been accepted by the same
  // parser, and the length is known to be 64.
  return *sha256_from_hex(hex);
}

Expected<napi_value> header_to_js(napi_env env, const LsmHeader& h) {
  // Uses the same nine property names that read_header requires, so a decoded header can be passed
  // back to lsmFormatEncodeHeader as it is. A renamed property has to change in both places.
  return ObjectWriter(env)
      .set("idSpace", js_string(env, id_space_lower_name(h.id_space)))
      .set("headerFlags", js_u32(env, h.flags))
      .set("entryCount", js_bigint_u64(env, h.entry_count))
      .set("keysSize", js_bigint_u64(env, h.keys_size))
      .set("payloadSize", js_bigint_u64(env, h.payload_size))
      .set("bloomSize", js_bigint_u64(env, h.bloom_size))
      .set("minEpoch", js_bigint_u64(env, h.min_epoch))
      .set("maxEpoch", js_bigint_u64(env, h.max_epoch))
      .set("sha256Hex", js_string(env, sha256_to_hex(h.body_digest)))
      .finish();
}

Expected<napi_value> directory_entry_to_js(napi_env env,
                                           const LsmDirectoryEntry& e) {
  // Mirrors the eight names read by read_directory_entry. The fields that are 64 bits wide become
  // BigInt, and the narrower ones fit a plain number exactly.
  return ObjectWriter(env)
      .set("fieldLen", js_u32(env, e.field_len))
      .set("valueLen", js_u32(env, e.value_len))
      .set("fieldOffset", js_u32(env, e.field_offset))
      .set("valueOffset", js_u32(env, e.value_offset))
      .set("payloadOffset", js_bigint_u64(env, e.payload_offset))
      .set("payloadLen", js_bigint_u64(env, e.payload_len))
      .set("epoch", js_bigint_u64(env, e.epoch))
      .set("flags", js_u32(env, e.flags))
      .finish();
}

Expected<napi_value> bytes_to_js(napi_env env, Bytes bytes) {
  // Copies, because the span is a view into memory owned by someone else, such as the input Buffer
  // of a parse. The new Buffer stays valid and unchanged whatever happens to that input.
  return js_buffer_copy(env, bytes.data(), bytes.size());
}

// LsmHeaderJson: every field, then the id space, the digest and the counts
// checked in that order.
Expected<LsmHeader> read_header(napi_env env, napi_value object) {
  std::string id_space, sha256_hex;
  uint32_t flags = 0;
  // The BigInts are held unconverted so that type errors of all the properties come before any
  // range error. The index is the only link between a property and its field: counts[0] is
  // entryCount here and must be paired with entry_count in the to_u64s call below.
  BigIntValue counts[6];
  OptionReader reader(env, object, "LsmHeaderJson");
  reader.required("idSpace", &id_space, read_string)
      .required("headerFlags", &flags, read_u32)
      .required("entryCount", &counts[0], read_bigint)
      .required("keysSize", &counts[1], read_bigint)
      .required("payloadSize", &counts[2], read_bigint)
      .required("bloomSize", &counts[3], read_bigint)
      .required("minEpoch", &counts[4], read_bigint)
      .required("maxEpoch", &counts[5], read_bigint)
      .required("sha256Hex", &sha256_hex, read_string);
  // The values were written straight into the locals, so finish has nothing to carry and gets a
  // Unit; its result matters only as success or error.
  if (auto read = reader.finish(boundary::Unit{}); !read) return read.error();
  LsmHeader h;
  // The order decides which error a caller sees: with an unknown idSpace and a negative
  // entryCount, the idSpace error is returned.
  auto space = to_id_space(id_space);
  if (!space) return std::move(space).error();
  h.id_space = *space;
  h.flags = static_cast<uint8_t>(flags);
  auto digest = to_digest(sha256_hex);
  if (!digest) return std::move(digest).error();
  h.body_digest = *digest;
  auto done = to_u64s({{&counts[0], &h.entry_count},
                       {&counts[1], &h.keys_size},
                       {&counts[2], &h.payload_size},
                       {&counts[3], &h.bloom_size},
                       {&counts[4], &h.min_epoch},
                       {&counts[5], &h.max_epoch}});
  if (!done) return std::move(done).error();
  return h;
}

std::vector<uint8_t> header_bytes(Arg<read_header> header) {
  // The vector gets its full size first, because encode_header receives only a raw pointer and
  // cannot grow it or check its length.
  std::vector<uint8_t> out(kTableHeaderSize);
  encode_header(*header, out.data());
  return out;
}

Result<LsmDirectoryEntry> directory_entry_of(Bytes bytes) {
  // load_directory_entry is given a pointer without a length, so this check is what keeps it
  // inside the buffer. A longer buffer is accepted and the bytes after the first entry are
  // ignored.
  if (bytes.size() < kDirectoryEntrySize)
    return Status::invalid_argument(
        "decodeDirectoryEntry: LsmDirectoryEntry: buffer too small (" +
        std::to_string(bytes.size()) + " < " +
        std::to_string(kDirectoryEntrySize) + ")");
  const LsmDirectoryEntry e = load_directory_entry(bytes.data());
  // The flags can be judged only once the entry is loaded. An entry whose flags are refused is not
  // returned, even if its other fields are readable.
  if (Status s = check_directory_flags(e.flags); !s.is_ok())
    return s.with_prefix("decodeDirectoryEntry: ");
  return e;
}

// LsmDirectoryEntryJson: every field, then the three u64s in order.
Expected<LsmDirectoryEntry> read_directory_entry(napi_env env,
                                                 napi_value object) {
  uint32_t field_len = 0, value_len = 0, field_offset = 0, value_offset = 0,
           flags = 0;
  // Held as BigInt until the whole object has been read, so a missing property or wrong type is
  // reported before a value that is out of range.
  BigIntValue payload_offset, payload_len, epoch;
  OptionReader reader(env, object, "LsmDirectoryEntryJson");
  reader.required("fieldLen", &field_len, read_u32)
      .required("valueLen", &value_len, read_u32)
      .required("fieldOffset", &field_offset, read_u32)
      .required("valueOffset", &value_offset, read_u32)
      .required("payloadOffset", &payload_offset, read_bigint)
      .required("payloadLen", &payload_len, read_bigint)
      .required("epoch", &epoch, read_bigint)
      .required("flags", &flags, read_u32);
  if (auto read = reader.finish(boundary::Unit{}); !read) return read.error();
  LsmDirectoryEntry e;
  e.field_len = static_cast<uint16_t>(field_len);
  e.value_len = static_cast<uint16_t>(value_len);
  e.field_offset = field_offset;
  e.value_offset = value_offset;
  e.flags = static_cast<uint16_t>(flags);
  auto done = to_u64s({{&payload_offset, &e.payload_offset},
                       {&payload_len, &e.payload_len},
                       {&epoch, &e.epoch}});
  if (!done) return std::move(done).error();
  return e;
}

std::vector<uint8_t> directory_entry_bytes(
    Arg<read_directory_entry> entry) {
  // Sized in full before encoding, as in header_bytes, because the encoder writes through a bare
  // pointer.
  std::vector<uint8_t> out(kDirectoryEntrySize);
  encode_directory_entry(*entry, out.data());
  return out;
}

Expected<napi_value> payload_to_js(napi_env env, const PayloadParts& parts) {
  // The two parts are views into the payload that was decoded; bytes_to_js copies each into a
  // Buffer of its own.
  return ObjectWriter(env)
      .set("additions", bytes_to_js(env, parts.additions))
      .set("deletions", bytes_to_js(env, parts.deletions))
      .finish();
}

std::vector<uint8_t> payload_bytes(Bytes additions, Bytes deletions) {
  std::vector<uint8_t> out;
  // Reserves the final size once, so appending the two parts does not reallocate. The vector stays
  // empty until append_payload fills it, unlike the encoders above, which need it sized
  // beforehand.
  out.reserve(encoded_payload_size(additions.size(), deletions.size()));
  append_payload(&out, additions, deletions);
  return out;
}

// One element of LsmSstableBuildSpec.entries, its epoch not yet checked.
struct BuildEntry {
  std::string field;
  std::string value;
  // A view into a JavaScript Buffer, not a copy. It may be used only while the call that read it
  // is running, so a BuildEntry must not be stored or handed to another thread.
  BufferView additions;
  BufferView deletions;
  BigIntValue epoch;
  // The property is required when read from JavaScript, so this initial value only keeps the
  // struct defined until then.
  bool tombstone = false;
};

Expected<BuildEntry> read_build_entry(napi_env env, napi_value value) {
  BuildEntry e;
  OptionReader reader(env, value, "LsmSstableBuildEntry");
  reader.required("field", &e.field, read_string)
      .required("value", &e.value, read_string)
      .required("additions", &e.additions, read_buffer)
      .required("deletions", &e.deletions, read_buffer)
      .required("epoch", &e.epoch, read_bigint)
      .required("tombstone", &e.tombstone, boundary::read_bool);
  // The reader filled the members of e through pointers, so e may be moved out only here, after
  // the last property has been read.
  return reader.finish(std::move(e));
}

// LsmSstableBuildSpec as read; the Buffers are borrowed for the call.
struct BuildSpec {
  std::string id_space;
  std::vector<BuildEntry> entries;
  BufferView bloom;
  BigIntValue min_epoch, max_epoch;
  // The only optional property of the spec; when it is left out, the table is built with flags 0.
  uint32_t header_flags = 0;
};

Expected<BuildSpec> read_build_spec(napi_env env, napi_value object) {
  BuildSpec s;
  OptionReader reader(env, object, "LsmSstableBuildSpec");
  reader.required("idSpace", &s.id_space, read_string)
      .required("entries", &s.entries,
                [](napi_env e, napi_value v) {
                  // Binds the element reader to read_array so that the pair has the two-argument
                  // shape the option reader expects. An entry that cannot be read fails the whole
                  // spec.
                  return boundary::read_array(e, v, read_build_entry);
                })
      .required("bloom", &s.bloom, read_buffer)
      .required("minEpoch", &s.min_epoch, read_bigint)
      .required("maxEpoch", &s.max_epoch, read_bigint)
      .optional("headerFlags", &s.header_flags, read_u32);
  return reader.finish(std::move(s));
}

// The id space, each entry's epoch, then the table's two epochs.
Expected<std::vector<uint8_t>> build_sstable(Arg<read_build_spec> spec) {
  RawTableParts parts;
  auto space = to_id_space(spec->id_space);
  if (!space) return std::move(space).error();
  parts.id_space = *space;
  // Holds the entries in the form the writer takes. Their additions and deletions are spans over
  // the Buffers in spec, so both raw and spec must stay alive until build_table_from_parts has
  // returned, as they do here.
  std::vector<RawTableEntry> raw(spec->entries.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const BuildEntry& in = spec->entries[i];
    // The first entry with a bad epoch ends the call, before the table's own epochs are looked at
    // and before anything is built.
    auto epoch = to_u64(in.epoch);
    if (!epoch) return std::move(epoch).error();
    // Filled by position: additions and deletions have the same type, so swapping them would
    // compile and silently turn added ids into deleted ones.
    raw[i] = {in.field, in.value, in.additions.span(), in.deletions.span(),
              *epoch, in.tombstone};
  }
  // The table's epoch range is taken from the spec and is not derived from the entries in this
  // function, so a caller has to supply values that match its entries.
  auto done = to_u64s(
      {{&spec->min_epoch, &parts.min_epoch}, {&spec->max_epoch, &parts.max_epoch}});
  if (!done) return std::move(done).error();
  parts.entries = raw;
  parts.bloom = spec->bloom.span();
  parts.header_flags = static_cast<uint8_t>(spec->header_flags);
  return build_table_from_parts(parts);
}

Expected<napi_value> parsed_table_to_js(napi_env env, const ParsedTable& t) {
  // The callback builds one object per index and can fail. Its outcome travels inside entries and
  // is handed to the writer below, whose finish reports it.
  auto entries = boundary::js_array(env, t.entries.size(), [&](size_t i) {
    const ParsedTableEntry& e = t.entries[i];
    return ObjectWriter(env)
        .set("field", js_string(env, e.field))
        .set("value", js_string(env, e.value))
        .set("additions", bytes_to_js(env, e.additions))
        .set("deletions", bytes_to_js(env, e.deletions))
        .set("epoch", js_bigint_u64(env, e.epoch))
        .set("tombstone", js_bool(env, e.tombstone))
        .finish();
  });
  // The digest stored in the table appears as header.sha256Hex and the one computed while parsing
  // as computedSha256Hex, so a caller can compare the two. The bloom bytes are copied like the
  // payload parts.
  return ObjectWriter(env)
      .set("header", header_to_js(env, t.header))
      .set("entries", std::move(entries))
      .set("bloom", bytes_to_js(env, t.bloom))
      .set("computedSha256Hex", js_string(env, sha256_to_hex(t.computed_digest)))
      .finish();
}

// Registered during static initialisation. Where two functions are given, the first computes a
// plain C++ result and the second turns it into a JavaScript value. Functions with one argument
// rely on the default conversion, for instance of a byte vector.
const boundary::FunctionRegistration kFunctions[] = {
    boundary::register_function<build_sstable>("lsmFormatBuildSstable"),
    boundary::register_function<[](Bytes bytes) {
      // The prefix names the operation that failed, since the header parser itself is not tied to
      // this entry point.
      return with_prefix(parse_header(bytes), "decodeHeader: ");
    },
                                header_to_js>("lsmFormatDecodeHeader"),
    boundary::register_function<header_bytes>("lsmFormatEncodeHeader"),
    boundary::register_function<&parse_table, parsed_table_to_js>(
        "lsmFormatParseSstable"),
    boundary::register_function<[](Bytes bytes) {
      return with_prefix(decode_payload(bytes), "decodePayload: ");
    },
                                payload_to_js>("lsmFormatDecodePayload"),
    boundary::register_function<payload_bytes>("lsmFormatEncodePayload"),
    boundary::register_function<directory_entry_of, directory_entry_to_js>(
        "lsmFormatDecodeDirectoryEntry"),
    boundary::register_function<directory_entry_bytes>(
        "lsmFormatEncodeDirectoryEntry"),
};

}  // namespace
}  // namespace tavrin::metadata_index::lsm

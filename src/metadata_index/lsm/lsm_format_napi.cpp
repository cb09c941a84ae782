// Module functions lsmFormat*: byte-exact encoding and decoding of the
// pieces of an "MLSM" table from JavaScript. Conversion only; the format is
// table_format / table_writer / table_parse.
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "common/text.h"
#include "metadata_index/lsm/table_format.h"
#include "metadata_index/lsm/table_parse.h"
#include "metadata_index/lsm/table_writer.h"

namespace tavrin::metadata_index::lsm::binding {
namespace {

using namespace ::tavrin::boundary;

using lsm::LsmDirectoryEntry;
using lsm::LsmHeader;

constexpr std::string_view kNegative = "bigint must be non-negative";
constexpr std::string_view kTooWide =
    "bigint exceeds u64::MAX (LSM format fields are u64)";

Expected<uint64_t> to_u64(const BigIntValue& v) {
  return bigint_to_u64_strict(v, kNegative, kTooWide);
}

Expected<IdSpace> to_id_space(const std::string& text) {
  auto space = lsm::id_space_from_lower_name(text);
  if (!space)
    return BoundaryError::generic(
        "id_space must be \"u32\" or \"u64\", got " + debug_quote(text));
  return *space;
}

Expected<Sha256Digest> to_digest(const std::string& hex) {
  if (hex.size() != 64)
    return BoundaryError::generic(
        "sha256_hex must be exactly 64 lowercase-hex characters, got " +
        std::to_string(hex.size()) + " chars");
  for (size_t i = 0; i < 64; i += 2) {
    if (!sha256_from_hex(std::string(32, '0') + hex.substr(i, 2) +
                         std::string(30, '0')))
      return BoundaryError::generic("sha256_hex parse at " +
                                    std::to_string(i) +
                                    ": invalid digit found in string");
  }
  return *sha256_from_hex(hex);
}

Expected<napi_value> header_to_js(napi_env env, const LsmHeader& h) {
  return ObjectWriter(env)
      .set("idSpace", js_string(env, lsm::id_space_lower_name(h.id_space)))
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

napi_value decode_header(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView buffer = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  auto header = lsm::parse_header(buffer.span());
  if (!header) {
    call.fail(header.error().with_prefix("decodeHeader: "));
    return call.throw_error();
  }
  return call.finish(header_to_js(env, *header));
}

napi_value encode_header(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  struct Fields {
    std::string id_space;
    uint32_t flags = 0;
    BigIntValue counts[6];
    std::string sha256_hex;
  } f;
  napi_value object = call.arg_value(0);
  OptionReader reader(env, object, "LsmHeaderJson");
  reader.required("idSpace", &f.id_space, read_string)
      .required("headerFlags", &f.flags, read_u32)
      .required("entryCount", &f.counts[0], read_bigint)
      .required("keysSize", &f.counts[1], read_bigint)
      .required("payloadSize", &f.counts[2], read_bigint)
      .required("bloomSize", &f.counts[3], read_bigint)
      .required("minEpoch", &f.counts[4], read_bigint)
      .required("maxEpoch", &f.counts[5], read_bigint)
      .required("sha256Hex", &f.sha256_hex, read_string);
  call.take(reader.finish(Unit{}));
  if (call.failed()) return call.throw_error();
  LsmHeader h;
  h.id_space = call.take(to_id_space(f.id_space));
  h.flags = static_cast<uint8_t>(f.flags);
  if (!call.failed()) h.body_digest = call.take(to_digest(f.sha256_hex));
  uint64_t* targets[6] = {&h.entry_count,  &h.keys_size, &h.payload_size,
                          &h.bloom_size,   &h.min_epoch, &h.max_epoch};
  for (int i = 0; i < 6 && !call.failed(); ++i)
    *targets[i] = call.take(to_u64(f.counts[i]));
  if (call.failed()) return call.throw_error();
  std::vector<uint8_t> out(lsm::kTableHeaderSize);
  lsm::encode_header(h, out.data());
  return call.finish(js_buffer(env, std::move(out)));
}

napi_value decode_directory_entry(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView buffer = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  if (buffer.size < lsm::kDirectoryEntrySize) {
    call.fail(BoundaryError::generic(
        "decodeDirectoryEntry: LsmDirectoryEntry: buffer too small (" +
        std::to_string(buffer.size) + " < " +
        std::to_string(lsm::kDirectoryEntrySize) + ")"));
    return call.throw_error();
  }
  const LsmDirectoryEntry e = lsm::load_directory_entry(buffer.data);
  if (Status s = lsm::check_directory_flags(e.flags); !s.is_ok()) {
    call.fail(s.with_prefix("decodeDirectoryEntry: "));
    return call.throw_error();
  }
  return call.finish(directory_entry_to_js(env, e));
}

napi_value encode_directory_entry(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  uint32_t field_len = 0, value_len = 0, field_offset = 0, value_offset = 0,
           flags = 0;
  BigIntValue payload_offset, payload_len, epoch;
  OptionReader reader(env, call.arg_value(0), "LsmDirectoryEntryJson");
  reader.required("fieldLen", &field_len, read_u32)
      .required("valueLen", &value_len, read_u32)
      .required("fieldOffset", &field_offset, read_u32)
      .required("valueOffset", &value_offset, read_u32)
      .required("payloadOffset", &payload_offset, read_bigint)
      .required("payloadLen", &payload_len, read_bigint)
      .required("epoch", &epoch, read_bigint)
      .required("flags", &flags, read_u32);
  call.take(reader.finish(Unit{}));
  if (call.failed()) return call.throw_error();
  LsmDirectoryEntry e;
  e.field_len = static_cast<uint16_t>(field_len);
  e.value_len = static_cast<uint16_t>(value_len);
  e.field_offset = field_offset;
  e.value_offset = value_offset;
  e.payload_offset = call.take(to_u64(payload_offset));
  if (!call.failed()) e.payload_len = call.take(to_u64(payload_len));
  if (!call.failed()) e.epoch = call.take(to_u64(epoch));
  e.flags = static_cast<uint16_t>(flags);
  if (call.failed()) return call.throw_error();
  std::vector<uint8_t> out(lsm::kDirectoryEntrySize);
  lsm::encode_directory_entry(e, out.data());
  return call.finish(js_buffer(env, std::move(out)));
}

napi_value decode_payload(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView buffer = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  auto parts = lsm::decode_payload(buffer.span());
  if (!parts) {
    call.fail(parts.error().with_prefix("decodePayload: "));
    return call.throw_error();
  }
  return call.finish(
      ObjectWriter(env)
          .set("additions", js_buffer_copy(env, parts->additions.data(),
                                           parts->additions.size()))
          .set("deletions", js_buffer_copy(env, parts->deletions.data(),
                                           parts->deletions.size()))
          .finish());
}

napi_value encode_payload(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  BufferView additions = call.arg(0, read_buffer);
  BufferView deletions = call.arg(1, read_buffer);
  if (call.failed()) return call.throw_error();
  std::vector<uint8_t> out;
  out.reserve(lsm::encoded_payload_size(additions.size, deletions.size));
  lsm::append_payload(&out, additions.span(), deletions.span());
  return call.finish(js_buffer(env, std::move(out)));
}

// One element of LsmSstableBuildSpec.entries, its epoch not yet checked.
struct BuildEntry {
  std::string field;
  std::string value;
  BufferView additions;
  BufferView deletions;
  BigIntValue epoch;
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
      .required("tombstone", &e.tombstone, read_bool);
  return reader.finish(std::move(e));
}

napi_value build_sstable(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::string id_space;
  std::vector<BuildEntry> entries;
  BufferView bloom;
  BigIntValue min_epoch, max_epoch;
  uint32_t header_flags = 0;
  OptionReader reader(env, call.arg_value(0), "LsmSstableBuildSpec");
  reader.required("idSpace", &id_space, read_string)
      .required("entries", &entries,
                [](napi_env e, napi_value v) {
                  return read_array(e, v, read_build_entry);
                })
      .required("bloom", &bloom, read_buffer)
      .required("minEpoch", &min_epoch, read_bigint)
      .required("maxEpoch", &max_epoch, read_bigint)
      .optional("headerFlags", &header_flags, read_u32);
  call.take(reader.finish(Unit{}));
  if (call.failed()) return call.throw_error();

  lsm::RawTableParts parts;
  parts.id_space = call.take(to_id_space(id_space));
  std::vector<lsm::RawTableEntry> raw(entries.size());
  for (size_t i = 0; i < entries.size() && !call.failed(); ++i) {
    const BuildEntry& in = entries[i];
    raw[i] = {in.field,          in.value,
              in.additions.span(), in.deletions.span(),
              call.take(to_u64(in.epoch)), in.tombstone};
  }
  if (!call.failed()) parts.min_epoch = call.take(to_u64(min_epoch));
  if (!call.failed()) parts.max_epoch = call.take(to_u64(max_epoch));
  if (call.failed()) return call.throw_error();
  parts.entries = raw;
  parts.bloom = bloom.span();
  parts.header_flags = static_cast<uint8_t>(header_flags);
  return call.finish(js_buffer(env, lsm::build_table_from_parts(parts)));
}

napi_value parse_sstable(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  BufferView buffer = call.arg(0, read_buffer);
  if (call.failed()) return call.throw_error();
  auto table = lsm::parse_table(buffer.span());
  if (!table) {
    call.fail(table.error());
    return call.throw_error();
  }
  auto entries = js_array(env, table->entries.size(), [&](size_t i) {
    const lsm::ParsedTableEntry& e = table->entries[i];
    return ObjectWriter(env)
        .set("field", js_string(env, e.field))
        .set("value", js_string(env, e.value))
        .set("additions",
             js_buffer_copy(env, e.additions.data(), e.additions.size()))
        .set("deletions",
             js_buffer_copy(env, e.deletions.data(), e.deletions.size()))
        .set("epoch", js_bigint_u64(env, e.epoch))
        .set("tombstone", js_bool(env, e.tombstone))
        .finish();
  });
  return call.finish(
      ObjectWriter(env)
          .set("header", header_to_js(env, table->header))
          .set("entries", std::move(entries))
          .set("bloom",
               js_buffer_copy(env, table->bloom.data(), table->bloom.size()))
          .set("computedSha256Hex",
               js_string(env, sha256_to_hex(table->computed_digest)))
          .finish());
}

const FunctionRegistration kFunctions[] = {
    register_function<build_sstable>("lsmFormatBuildSstable"),
    register_function<decode_header>("lsmFormatDecodeHeader"),
    register_function<encode_header>("lsmFormatEncodeHeader"),
    register_function<parse_sstable>("lsmFormatParseSstable"),
    register_function<decode_payload>("lsmFormatDecodePayload"),
    register_function<encode_payload>("lsmFormatEncodePayload"),
    register_function<decode_directory_entry>("lsmFormatDecodeDirectoryEntry"),
    register_function<encode_directory_entry>("lsmFormatEncodeDirectoryEntry"),
};

}  // namespace
}  // namespace tavrin::metadata_index::lsm::binding

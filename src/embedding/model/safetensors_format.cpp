/*
 * Reads and writes safetensors documents and converts floating-point tensors to and from 32-bit
 * floats. SafetensorsView::parse bounds the header, has read_entry check each tensor by itself,
 * then checks the tensors against one another: unique names, and ranges that tile the data
 * section. Only then does it build views that point into the caller's bytes, with a name index
 * that find searches. encode_safetensors goes the other way, and the kDtypes table gives both
 * directions their dtype names.
 */
#include "embedding/model/safetensors_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "codecs/json_document.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/coding.h"
#include "common/text.h"

namespace tavrin::embedding {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;

struct DtypeEntry {
  std::string_view name;
  TensorDtype dtype;
  size_t size;
};

// entry_of indexes this table by the enum's value, so the rows must keep the order of TensorDtype:
// kF32 has value 11 and "F32" is row 11.
constexpr std::array<DtypeEntry, 15> kDtypes = {{
    {"BOOL", TensorDtype::kBool, 1},
    {"U8", TensorDtype::kU8, 1},
    {"I8", TensorDtype::kI8, 1},
    {"F8_E4M3", TensorDtype::kF8E4M3, 1},
    {"F8_E5M2", TensorDtype::kF8E5M2, 1},
    {"I16", TensorDtype::kI16, 2},
    {"U16", TensorDtype::kU16, 2},
    {"F16", TensorDtype::kF16, 2},
    {"BF16", TensorDtype::kBF16, 2},
    {"I32", TensorDtype::kI32, 4},
    {"U32", TensorDtype::kU32, 4},
    {"F32", TensorDtype::kF32, 4},
    {"F64", TensorDtype::kF64, 8},
    {"I64", TensorDtype::kI64, 8},
    {"U64", TensorDtype::kU64, 8},
}};

const DtypeEntry& entry_of(TensorDtype dtype) {
  return kDtypes[static_cast<size_t>(dtype)];
}

std::optional<TensorDtype> dtype_from_name(std::string_view name) {
  for (const DtypeEntry& e : kDtypes)
    if (e.name == name) return e.dtype;
  return std::nullopt;
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

Status fault(std::string message) {
  return Status::corruption(std::move(message));
}

Status tensor_fault(std::string_view name, std::string_view what) {
  return fault("tensor " + message_quote(name) + ": " + std::string(what));
}

// A tensor's entry as read from the header, before its bytes are located.
struct Entry {
  std::string name;
  TensorDtype dtype;
  std::vector<uint64_t> shape;
  uint64_t element_count;
  uint64_t begin;
  uint64_t end;
};

// Checks what can be judged from one entry alone; how its range fits with the other tensors is
// left to parse. The name is set first so that each fault can name its tensor.
Result<Entry> read_entry(const JsonDocument& doc, JsonDocument::Node node) {
  Entry e;
  e.name = std::string(doc.name(node));
  if (doc.kind(node) != Kind::kObject)
    return tensor_fault(e.name, "entry is not an object");
  const JsonDocument::Node dtype = doc.find(node, "dtype");
  const JsonDocument::Node shape = doc.find(node, "shape");
  const JsonDocument::Node offsets = doc.find(node, "data_offsets");
  if (dtype == JsonDocument::kNoNode || doc.kind(dtype) != Kind::kString)
    return tensor_fault(e.name, "missing or non-text dtype");
  auto parsed = dtype_from_name(doc.text(dtype));
  if (!parsed)
    return tensor_fault(e.name, "unknown dtype " + message_quote(doc.text(dtype)));
  e.dtype = *parsed;
  if (shape == JsonDocument::kNoNode || doc.kind(shape) != Kind::kArray)
    return tensor_fault(e.name, "missing or non-array shape");
  // Starting at 1 gives an empty shape, a scalar, one element.
  uint64_t count = 1;
  bool count_overflow = false;
  bool has_zero = false;
  std::optional<Status> error;
  doc.for_each_child(shape, [&](JsonDocument::Node d) {
    if (error) return;
    std::optional<uint64_t> dim;
    if (doc.kind(d) == Kind::kNumber) dim = codecs::json_unsigned_integer(doc.text(d));
    if (!dim) {
      error = tensor_fault(e.name, "shape holds a value that is not an unsigned integer");
      return;
    }
    e.shape.push_back(*dim);
    // Testing for zero first also keeps the division below from dividing by zero. The product may
    // wrap, so the flag remembers it: for [4294967296, 4294967296] the count 4294967296 is above
    // the quotient 4294967295, and the flag is set.
    if (*dim == 0) has_zero = true;
    else if (count > UINT64_MAX / *dim) count_overflow = true;
    count *= *dim;
  });
  if (error) return *error;
  // A zero dimension makes the count 0 whatever overflows beside it.
  if (count_overflow && !has_zero)
    return tensor_fault(e.name, "shape " + shape_text(e.shape) + " overflows 64 bits");
  e.element_count = has_zero ? 0 : count;
  if (offsets == JsonDocument::kNoNode || doc.kind(offsets) != Kind::kArray ||
      doc.child_count(offsets) != 2)
    return tensor_fault(e.name, "data_offsets is not an array of two offsets");
  // The count of two checked above means that both nodes exist.
  const JsonDocument::Node b = doc.first_child(offsets);
  const JsonDocument::Node en = doc.next_sibling(offsets, b);
  std::optional<uint64_t> begin, end;
  if (doc.kind(b) == Kind::kNumber) begin = codecs::json_unsigned_integer(doc.text(b));
  if (doc.kind(en) == Kind::kNumber) end = codecs::json_unsigned_integer(doc.text(en));
  if (!begin || !end)
    return tensor_fault(e.name, "data_offsets holds a value that is not an unsigned integer");
  // Equal offsets pass, as an empty tensor needs them. Ruling out begin after end keeps the
  // subtraction below from wrapping.
  if (*begin > *end)
    return tensor_fault(e.name, "data_offsets begin " + std::to_string(*begin) +
                                    " is after end " + std::to_string(*end));
  e.begin = *begin;
  e.end = *end;
  const uint64_t width = entry_of(e.dtype).size;
  // The division comes first so that the product cannot wrap. A [2, 3] tensor of F32 has 6
  // elements of 4 bytes, so its offsets must lie exactly 24 apart.
  if (e.element_count > UINT64_MAX / width ||
      e.element_count * width != e.end - e.begin)
    return tensor_fault(e.name, "shape " + shape_text(e.shape) + " of " +
                                    std::string(entry_of(e.dtype).name) +
                                    " does not match its data_offsets span of " +
                                    std::to_string(e.end - e.begin) + " bytes");
  return e;
}

Status read_metadata(const JsonDocument& doc, JsonDocument::Node node,
                     std::vector<std::pair<std::string, std::string>>* out) {
  if (doc.kind(node) != Kind::kObject)
    return fault("__metadata__ is not an object");
  Status status;
  // On a fault, entries already appended stay in `out`; parse then returns the error and drops the
  // view that holds them.
  doc.for_each_child(node, [&](JsonDocument::Node m) {
    if (!status.is_ok()) return;
    if (doc.kind(m) != Kind::kString) {
      status = fault("__metadata__ entry " + message_quote(doc.name(m)) +
                     " is not a text");
      return;
    }
    out->emplace_back(std::string(doc.name(m)), std::string(doc.text(m)));
  });
  return status;
}

}  // namespace

size_t dtype_size(TensorDtype dtype) { return entry_of(dtype).size; }
std::string_view dtype_name(TensorDtype dtype) { return entry_of(dtype).name; }

Result<SafetensorsView> SafetensorsView::parse(
    std::span<const std::byte> document) {
  if (document.size() < 8)
    return fault("document of " + std::to_string(document.size()) +
                 " bytes is shorter than its 8-byte header length");
  const uint64_t header_length =
      load_u64(document.data());
  // Subtracting 8 here, after the size check, avoids adding 8 to a header length that could be
  // near the 64-bit limit.
  const uint64_t after = document.size() - 8;
  if (header_length > after)
    return fault("header length " + std::to_string(header_length) +
                 " exceeds the " + std::to_string(after) + " bytes after it");
  if (header_length > kMaxSafetensorsHeader)
    return fault("header length " + std::to_string(header_length) +
                 " exceeds the limit of " +
                 std::to_string(kMaxSafetensorsHeader) + " bytes");
  const std::string_view header(reinterpret_cast<const char*>(document.data()) + 8,
                                header_length);
  // Stricter than JSON itself, which would allow white space before the brace.
  if (header.empty() || header.front() != '{')
    return fault("header does not start with '{'");
  auto doc = JsonDocument::parse(header);
  if (!doc) return fault("header is not JSON: " + doc.error().message());
  const JsonDocument::Node root = doc->root();
  if (doc->kind(root) != Kind::kObject) return fault("header is not an object");

  SafetensorsView view;
  std::vector<Entry> entries;
  Status status;
  bool seen_metadata = false;
  doc->for_each_child(root, [&](JsonDocument::Node node) {
    if (!status.is_ok()) return;
    if (doc->name(node) == "__metadata__") {
      // The metadata never joins `entries`, so the name check further down would not see a repeat;
      // it has to be caught here.
      if (seen_metadata) {
        status = fault("__metadata__ is repeated");
        return;
      }
      seen_metadata = true;
      status = read_metadata(*doc, node, &view.metadata_);
      return;
    }
    auto entry = read_entry(*doc, node);
    if (!entry) {
      status = entry.error();
      return;
    }
    entries.push_back(std::move(entry).value());
  });
  if (!status.is_ok()) return status;

  // Names are unique.
  std::vector<uint32_t> by_name(entries.size());
  // Indexes are sorted instead of the entries, which therefore keep their header order. The
  // tensors are later built in that same order, so this list can serve as the view's name index
  // unchanged.
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].name < entries[b].name;
  });
  for (size_t i = 1; i < by_name.size(); ++i)
    if (entries[by_name[i]].name == entries[by_name[i - 1]].name)
      return tensor_fault(entries[by_name[i]].name, "is named twice");

  // The ranges tile the data section: sorted by offset, each starts where
  // the one before ends, and the last ends at the end of the document.
  const uint64_t data_size = after - header_length;
  std::vector<uint32_t> by_offset(by_name);
  // The tie on `end` matters for empty tensors: [0, 0] has to come before [0, 24], or the running
  // offset would already be 24 when the empty one is checked against it.
  std::sort(by_offset.begin(), by_offset.end(), [&](uint32_t a, uint32_t b) {
    return entries[a].begin != entries[b].begin
               ? entries[a].begin < entries[b].begin
               : entries[a].end < entries[b].end;
  });
  uint64_t expected = 0;
  for (uint32_t i : by_offset) {
    const Entry& e = entries[i];
    // With ranges [0, 24] and [24, 40], `expected` goes 0, 24, 40. A second range starting at 20
    // would overlap, and one starting at 32 would leave a gap.
    if (e.begin != expected)
      return tensor_fault(e.name, "data_offsets [" + std::to_string(e.begin) +
                                      ", " + std::to_string(e.end) +
                                      "] leave a gap or overlap at byte " +
                                      std::to_string(expected));
    expected = e.end;
  }
  // Since the running offset never falls, ending at data_size also proves that each range lies
  // inside the data section, which the pointer arithmetic below relies on. Without tensors, the
  // data section must be empty.
  if (expected != data_size)
    return fault("tensors cover " + std::to_string(expected) +
                 " bytes of a data section of " + std::to_string(data_size));

  const std::byte* data = document.data() + 8 + header_length;
  view.tensors_.reserve(entries.size());
  // Moving the names out does not disturb by_name, which holds only positions.
  for (Entry& e : entries) {
    TensorView t;
    t.name = std::move(e.name);
    t.dtype = e.dtype;
    t.shape = std::move(e.shape);
    t.element_count = e.element_count;
    t.bytes = {data + e.begin, static_cast<size_t>(e.end - e.begin)};
    view.tensors_.push_back(std::move(t));
  }
  view.by_name_ = std::move(by_name);
  return view;
}

const TensorView* SafetensorsView::find(std::string_view name) const {
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end, so both are checked before the result is used.
  auto it = std::lower_bound(
      by_name_.begin(), by_name_.end(), name,
      [&](uint32_t i, std::string_view n) { return tensors_[i].name < n; });
  if (it == by_name_.end() || tensors_[*it].name != name) return nullptr;
  return &tensors_[*it];
}

float f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    // Infinity has a zero mantissa and stays infinity; a NaN's mantissa bits move up and stay
    // nonzero.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00 the exponent 15 becomes
    // 127, which is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the leading one into the implicit bit.
    int e = -1;
    // The mantissa is nonzero here, so the loop ends. For 0x0001 it takes ten shifts to reach
    // 0x400 and leaves e at 9; the exponent field is then 112 - 9 = 103, which gives 2^-24, the
    // smallest half.
    do {
      ++e;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0);
    bits = sign | static_cast<uint32_t>(112 - e) << 23 | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t f32_to_f16(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t abs = x & 0x7fffffffu;
  // With the sign removed, the bit patterns of floats sort by magnitude, so this and the next two
  // tests compare plain integers. A NaN gets a fixed mantissa bit, because its own bits might all
  // be lost in narrowing and leave infinity.
  if (abs >= 0x7f800000u)  // inf or NaN
    return sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0);
  // 0x477ff000 is 65520, halfway between 65504 and 65536; the tie goes to the even side, which is
  // infinity.
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds beyond 65504
  // 0x33000000 is 2^-25, half of the smallest subnormal; that tie goes to zero, so only larger
  // values continue.
  if (abs < 0x33000001u) return sign;             // rounds to zero
  const int32_t exponent = static_cast<int32_t>(abs >> 23) - 127;
  uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
  int shift;
  uint16_t base;
  if (exponent < -14) {  // subnormal half
    // A subnormal half has no implicit bit, so the leading one stays in the mantissa and is
    // shifted down with it. For 2^-24 the shift is 13 + 10 = 23, and 0x800000 becomes 1.
    shift = 13 + (-14 - exponent);
    base = 0;
  } else {
    shift = 13;
    base = static_cast<uint16_t>((exponent + 15) << 10);
    mantissa &= 0x7fffffu;
  }
  const uint32_t half_mantissa = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  uint32_t result = base + half_mantissa;
  // Rounds up above halfway, and at halfway only from an odd mantissa. A carry out of the mantissa
  // runs into the exponent, as it should: just below 2.0, 0x3fff becomes 0x4000, which is 2.0.
  if (rest > halfway || (rest == halfway && (half_mantissa & 1))) ++result;
  return sign | static_cast<uint16_t>(result);
}

float bf16_to_f32(uint16_t bits) {
  // A BF16 value is the upper half of a 32-bit float, so widening it is exact.
  return std::bit_cast<float>(uint32_t{bits} << 16);
}

uint16_t f32_to_bf16(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  // NaN is handled apart because the rounding below could turn it into infinity: 0x7f800001 plus
  // 0x7fff shifts down to 0x7f80.
  if ((x & 0x7fffffffu) > 0x7f800000u)
    return static_cast<uint16_t>((x >> 16) | 0x40u);  // quiet NaN
  // Adds 0x7fff when the lowest kept bit is even and 0x8000 when it is odd. A lower half of
  // exactly 0x8000 then carries only in the odd case, which rounds ties to even.
  const uint32_t rounding = 0x7fffu + ((x >> 16) & 1);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

Status convert_to_f32(const TensorView& tensor, std::span<float> out) {
  const std::byte* src = tensor.bytes.data();
  // The element count comes from `out`, not from the tensor, so an `out` longer than the tensor
  // would read past its bytes.
  const size_t n = out.size();
  switch (tensor.dtype) {
    case TensorDtype::kF32:
      std::memcpy(out.data(), src, n * sizeof(float));
      return Status::ok();
    case TensorDtype::kF16:
    case TensorDtype::kBF16: {
      const bool half = tensor.dtype == TensorDtype::kF16;
      for (size_t i = 0; i < n; ++i) {
        uint16_t bits;
        // The tensor's bytes may start at any address, so each value is copied out instead of
        // being read through a typed pointer.
        std::memcpy(&bits, src + 2 * i, 2);
        out[i] = half ? f16_to_f32(bits) : bf16_to_f32(bits);
      }
      return Status::ok();
    }
    case TensorDtype::kF64:
      for (size_t i = 0; i < n; ++i) {
        double v;
        std::memcpy(&v, src + 8 * i, 8);
        out[i] = static_cast<float>(v);
      }
      return Status::ok();
    default:
      return Status::invalid_argument(
          "tensor " + message_quote(tensor.name) + " has dtype " +
          std::string(dtype_name(tensor.dtype)) +
          "; expected F32, F16, BF16 or F64");
  }
}

std::string encode_safetensors(
    std::span<const TensorToWrite> tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string header = "{";
  bool first = true;
  auto comma = [&] {
    if (!first) header += ',';
    first = false;
  };
  // Empty metadata writes no "__metadata__" key at all.
  if (!metadata.empty()) {
    comma();
    header += "\"__metadata__\":{";
    for (size_t i = 0; i < metadata.size(); ++i) {
      if (i) header += ',';
      codecs::append_json_string(&header, metadata[i].first);
      header += ':';
      codecs::append_json_string(&header, metadata[i].second);
    }
    header += '}';
  }
  uint64_t offset = 0;
  for (const TensorToWrite& t : tensors) {
    comma();
    codecs::append_json_string(&header, t.name);
    header += ":{\"dtype\":";
    codecs::append_json_string(&header, dtype_name(t.dtype));
    header += ",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) {
      if (i) header += ',';
      codecs::append_json_integer(&header, t.shape[i]);
    }
    header += "],\"data_offsets\":[";
    codecs::append_json_integer(&header, offset);
    header += ',';
    // Advanced between the two appends, so the same variable gives this tensor's end and the next
    // one's begin: tensors of 24 and 16 bytes get [0,24] and [24,40].
    offset += t.bytes.size();
    codecs::append_json_integer(&header, offset);
    header += "]}";
  }
  header += '}';
  while ((8 + header.size()) % 8 != 0) header += ' ';
  std::string out;
  out.reserve(8 + header.size() + offset);
  // The length is taken after padding, so the spaces count as header: 60 bytes of JSON gain 4
  // spaces, 64 is stored, and the data starts at byte 72.
  put_u64(&out, header.size());
  out += header;
  // Must go in the same order as the header loop, whose offsets assume it.
  for (const TensorToWrite& t : tensors)
    out.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
  return out;
}

}  // namespace tavrin::embedding

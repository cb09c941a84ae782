/*
 * Checks the safetensors code in both directions: tensors are encoded to a document and parsed
 * back, malformed documents are refused, and half-precision values are converted. Malformed input
 * is built from a hand-written JSON header, so a test can break one property of the header or its
 * data. The parser works on bytes in memory, while the last test writes documents to a temporary
 * directory and opens them through the file system. Refusals are compared by message text, which
 * makes the wording part of what these tests hold fixed.
 */
#include "embedding/model/safetensors_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "common/coding.h"
#include "durable/file_system.h"
#include "embedding/model/mapped_safetensors.h"
#include "support/embedding_model.h"
#include "test_util.h"

namespace tavrin::embedding {
namespace {
namespace safetensors_format_test {

using synthetic::bytes_of;

// A document with `header` as its JSON header and `data` after it.
std::string document(const std::string& header, const std::string& data) {
  // The length field counts only the header text, not its own 8 bytes, and no padding is added. A
  // document of "{}" is therefore 10 bytes, and cutting it to 9 leaves a header length of 2 with 1
  // byte after it.
  std::string out;
  put_u64(&out, header.size());
  return out + header + data;
}

// Covers three shapes of entry: a matrix, a vector that needs conversion, and a tensor with no
// dimensions.
TEST(Safetensors, RoundTripKeepsNamesShapesDtypesAndBytes) {
  const float a[6] = {1, 2, 3, 4, 5, 6};
  const uint16_t b[2] = {f32_to_f16(0.5f), f32_to_f16(-2.0f)};
  const int64_t c = 42;
  const TensorToWrite writes[] = {
      {"layer.a", TensorDtype::kF32, {2, 3}, std::as_bytes(std::span(a))},
      {"layer.b", TensorDtype::kF16, {2}, std::as_bytes(std::span(b))},
      {"scalar", TensorDtype::kI64, {}, std::as_bytes(std::span(&c, 1))},
  };
  const std::string doc = encode_safetensors(writes, {{"format", "pt"}});
  // The data section starts at 8 plus the header length, so a length divisible by 8 is enough to
  // align it.
  EXPECT_EQ(load_u64(doc.data()) % 8, 0u);  // data section 8-byte aligned
  auto view = SafetensorsView::parse(bytes_of(doc));
  ASSERT_OK(view);
  ASSERT_EQ(view->tensors().size(), 3u);
  EXPECT_EQ(view->metadata(), (std::vector<std::pair<std::string, std::string>>{{"format", "pt"}}));
  const TensorView* ta = view->find("layer.a");
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ta->element_count, 6u);
  // The bytes are compared in their stored form, so a change of value or element order would show
  // without any conversion.
  EXPECT_EQ(std::memcmp(ta->bytes.data(), a, sizeof a), 0);
  // The output is sized to the element count before the call; the conversion fills it rather than
  // growing it.
  std::vector<float> converted(2);
  ASSERT_OK(convert_to_f32(*view->find("layer.b"), converted));
  EXPECT_EQ(converted, (std::vector<float>{0.5f, -2.0f}));
  // An empty shape is the empty product, one element, not zero.
  EXPECT_EQ(view->find("scalar")->element_count, 1u);
  EXPECT_EQ(view->find("missing"), nullptr);
  // The output has the right size for the scalar, so the refusal comes from its dtype: I64 is not
  // converted to f32.
  std::vector<float> one(1);
  EXPECT_FALSE(convert_to_f32(*view->find("scalar"), one).is_ok());
}

// Every fault is found in the header, before any tensor byte is read.
TEST(Safetensors, RefusesMalformedDocuments) {
  // Eight data bytes, matching the cases whose offsets end at 8, so that those cases fail on the
  // property they name and not on a short data section.
  const std::string eight(8, 'x');
  // Several cases sit at the edge of 64-bit arithmetic. 4294967296 squared is 2^64, so the element
  // count overflows; 2^62 elements of F64 fit as a count, but their 2^65 bytes do not. The offsets
  // 2^64 - 16 and 2^64 - 8 differ by 8 and agree with shape [8], so only the check that a tensor
  // starts where the last one ended, here byte 0, refuses them.
  const struct {
    const char* name;
    std::string bytes;
    // A fragment looked for anywhere in the error, so a case may leave out the tensor name or the
    // JSON parser's own wording.
    const char* message;
  } kCases[] = {
      {"shorter than its length field", "abc", "document of 3 bytes is shorter than its 8-byte header length"},
      {"header length beyond the document", document("{}", "").substr(0, 9), "header length 2 exceeds the 1 bytes after it"},
      {"header length near 2^64", [] { std::string s(8, '\xff'); return s + "{}"; }(),
       "header length 18446744073709551615 exceeds the 2 bytes after it"},
      {"not an object", document("[1]", ""), "header does not start with '{'"},
      {"not JSON", document("{\"a\":", ""), "header is not JSON: "},
      {"unknown dtype", document(R"({"t":{"dtype":"F7","shape":[1],"data_offsets":[0,1]}})", "x"),
       "tensor \"t\": unknown dtype \"F7\""},
      {"negative dimension", document(R"({"t":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", "x"),
       "shape holds a value that is not an unsigned integer"},
      {"fractional offset", document(R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1.0]}})", "x"),
       "data_offsets holds a value that is not an unsigned integer"},
      {"shape overflows", document(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,2],"data_offsets":[0,8]}})", eight),
       "shape [4294967296, 4294967296, 2] overflows 64 bits"},
      {"bytes of the count overflow", document(R"({"t":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})", eight),
       "does not match its data_offsets span of 8 bytes"},
      {"span disagrees with shape", document(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
       "tensor \"t\": shape [3] of F32 does not match its data_offsets span of 8 bytes"},
      {"begin after end", document(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[5,4]}})", ""),
       "data_offsets begin 5 is after end 4"},
      {"offsets beyond the data", document(R"({"t":{"dtype":"U8","shape":[8],"data_offsets":[18446744073709551600,18446744073709551608]}})", eight),
       "leave a gap or overlap at byte 0"},
      {"gap", document(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", eight),
       "tensor \"t\": data_offsets [4, 8] leave a gap or overlap at byte 0"},
      {"overlap", document(R"({"a":{"dtype":"U8","shape":[6],"data_offsets":[0,6]},"b":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", eight),
       "tensor \"b\": data_offsets [4, 8] leave a gap or overlap at byte 6"},
      {"data left over", document(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", eight),
       "tensors cover 4 bytes of a data section of 8"},
      {"named twice", document(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"t":{"dtype":"U8","shape":[4],"data_offsets":[4,8]}})", eight),
       "tensor \"t\": is named twice"},
      {"metadata value not text", document(R"({"__metadata__":{"k":1}})", ""),
       "__metadata__ entry \"k\" is not a text"},
      {"entry not an object", document(R"({"t":[1]})", ""), "tensor \"t\": entry is not an object"},
      {"missing shape", document(R"({"t":{"dtype":"U8","data_offsets":[0,0]}})", ""),
       "tensor \"t\": missing or non-array shape"},
  };
  for (const auto& c : kCases) {
    auto r = SafetensorsView::parse(bytes_of(c.bytes));
    // Stops at the first document wrongly accepted, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(r.is_ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // An empty document of no tensors is well-formed.
  EXPECT_OK(SafetensorsView::parse(bytes_of(document("{}", ""))));
}

// Compares bit patterns, not floats, so that -0.0 and 0.0 stay distinct. 1 + 2^-11 lies halfway
// between 0x3c00 and 0x3c01 and goes to the even 0x3c00, while 1 + 3 * 2^-11 lies between 0x3c01
// and 0x3c02 and goes up. 65504 is the largest finite f16, but bf16 has fewer mantissa bits and
// rounds it to 65536, 0x4780.
TEST(Safetensors, HalfPrecisionConversionsRoundToNearestEven) {
  const struct {
    float value;
    uint16_t f16;
    uint16_t bf16;
  } kCases[] = {
      {1.0f, 0x3c00, 0x3f80},
      {-2.0f, 0xc000, 0xc000},
      {65504.0f, 0x7bff, 0x4780},
      {0.0f, 0x0000, 0x0000},
      {-0.0f, 0x8000, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001, 0x3380},  // the least f16 subnormal
      {std::ldexp(1.0f, -14), 0x0400, 0x3880},  // the least f16 normal
      {std::numeric_limits<float>::infinity(), 0x7c00, 0x7f80},
      {1e6f, 0x7c00, 0x4974},                   // beyond f16: infinity
      {1.0f + std::ldexp(1.0f, -11), 0x3c00, 0x3f80},  // a tie: to even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02, 0x3f80},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(f32_to_f16(c.value), c.f16) << c.value;
    EXPECT_EQ(f32_to_bf16(c.value), c.bf16) << c.value;
  }
  // The range has the sign bit clear and stops before 0x7c00, which is infinity: zero, the
  // subnormals and the normals up to 65504.
  for (uint32_t bits = 0; bits < 0x7c00; ++bits)  // every finite f16 comes back
    ASSERT_EQ(f32_to_f16(f16_to_f32(static_cast<uint16_t>(bits))), bits) << bits;
  // NaN compares unequal to itself, so only its being NaN is checked, not its bits.
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::nanf("")))));
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::nanf("")))));
}

TEST(MappedSafetensors, MapsAFileAndRefusesWhatIsNotOne) {
  testing::TempDir dir;
  const float a[2] = {3, 4};
  const TensorToWrite w[] = {{"a", TensorDtype::kF32, {2}, std::as_bytes(std::span(a))}};
  const std::string doc = encode_safetensors(w);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(dir.file("model.safetensors"), std::ios::binary) << doc;
  std::ofstream(dir.file("empty"), std::ios::binary).flush();
  auto& fs = durable::posix_file_system();
  auto mapped = MappedSafetensors::open(fs, dir.file("model.safetensors"));
  ASSERT_OK(mapped);
  std::vector<float> out(2);
  // The first dereference takes the value out of the result, the second reaches the mapped object
  // it points to.
  ASSERT_OK(convert_to_f32(*(*mapped)->view().find("a"), out));
  EXPECT_EQ(out, (std::vector<float>{3, 4}));

  // Here the whole message must match. The empty file gets as far as the parser's own length
  // error, while the device is refused for its kind before any content matters.
  const struct {
    std::string path;
    const char* message;
  } kCases[] = {
      {dir.file("missing"), "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)"},
      {dir.file("empty"), "document of 0 bytes is shorter than its 8-byte header length"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : kCases) {
    auto r = MappedSafetensors::open(fs, c.path);
    ASSERT_FALSE(r.is_ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace safetensors_format_test
}  // namespace
}  // namespace tavrin::embedding

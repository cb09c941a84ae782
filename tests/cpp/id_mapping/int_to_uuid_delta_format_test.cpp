// I2UD records land at the payload offsets of the format page and come back
// unchanged through a real frame.
#include "id_mapping/int_to_uuid/int_to_uuid_delta_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/coding.h"

namespace tavrin::id_mapping {
namespace {
namespace int_to_uuid_delta_format_test {

// The raw offsets are checked apart from the round trip, since an encoder and decoder that
// misplaced a field in the same way would still agree.
TEST(I2uDeltaFormat, PayloadBytesAndRoundTrip) {
  I2uRecord put;
  // Bytes differ within each integer, so a swapped byte order or shifted field shows.
  put.sequence = 0x1122334455667788ull;
  put.entity_int = 0x0102030405060708ull;
  for (int i = 0; i < 16; ++i) put.uuid[i] = uint8_t(0xA0 + i);
  put.generation_tag = 0xCAFEF00Du;
  put.kind = I2uRecordKind::kPut;

  // The uuid and generation tag stay at their defaults and must still come back equal.
  I2uRecord tomb;
  tomb.sequence = 9;
  tomb.entity_int = UINT64_MAX;
  tomb.kind = I2uRecordKind::kTombstone;

  for (const I2uRecord& r : {put, tomb}) {
    std::array<std::byte, durable::kFixedFrameSize> frame{};
    durable::encode_fixed_frame(frame.data(), encode_i2u_record(r));
    // A 4-byte length and the 8-byte sequence precede the payload.
    const std::byte* p = frame.data() + 12;  // payload
    EXPECT_EQ(load_u32(frame.data()), 52u);
    EXPECT_EQ(load_u64(frame.data() + 4), r.sequence);
    EXPECT_EQ(static_cast<uint8_t>(p[0]), static_cast<uint8_t>(r.kind));
    EXPECT_EQ(p[1], std::byte{0});
    EXPECT_EQ(p[2], std::byte{0});
    EXPECT_EQ(p[3], std::byte{0});
    // Fields are packed: 4 + 8 = 12 for the uuid, 12 + 16 = 28 for the tag.
    EXPECT_EQ(load_u64(p + 4), r.entity_int);
    EXPECT_EQ(std::memcmp(p + 12, r.uuid.data(), 16), 0);
    EXPECT_EQ(load_u64(p + 28), r.generation_tag);

    auto view = durable::read_frame(frame.data(), 0, frame.size(),
                                    durable::PayloadForm::kFixed);
    ASSERT_TRUE(view.has_value());
    durable::FixedRecord fixed;
    durable::decode_frame(*view, &fixed);
    // Equality includes the sequence, which travels in the frame head, not the payload.
    EXPECT_EQ(decode_i2u_record(fixed), r);
  }
}

}  // namespace int_to_uuid_delta_format_test
}  // namespace
}  // namespace tavrin::id_mapping

/*
 * Checks that gzip_decompress restores what gzip_compress made when the size cap allows it, and
 * refuses content past the cap, damaged members and input that is not gzip.
 */
#include "codecs/gzip.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrin::codecs {
namespace {
namespace gzip_test {

std::string random_text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>('a' + rng() % 6);
  return text;
}

TEST(Gzip, RoundTripsAtTheCapAndRefusesPastIt) {
  for (size_t size : {0, 1, 63, 64, 65, 4096, 1 << 20}) {
    const std::string text = random_text(size, static_cast<uint32_t>(size));
    const std::string gz = gzip_compress(text, 6).value();
    auto back = gzip_decompress(gz, size);
    ASSERT_TRUE(back.is_ok()) << size << ": " << back.error().message();
    EXPECT_EQ(*back, text);
    // No cap is smaller than 0; size - 1 would wrap around to the largest size_t.
    if (size == 0) continue;
    auto over = gzip_decompress(gz, size - 1);
    ASSERT_FALSE(over.is_ok()) << size;
    EXPECT_EQ(over.error().message(), "gzip: content larger than " +
                                          std::to_string(size - 1) + " bytes");
  }
}

TEST(Gzip, DamagedMembersAreRefused) {
  const std::string text = random_text(5000, 1);
  const std::string gz = gzip_compress(text, 6).value();
  // The trailer's length sizes the first buffer only: a lie in it is
  // caught by the length check, whichever way it lies.
  for (uint32_t claimed : {0u, 1u, 4999u, 5001u, 0xFFFFFFFFu}) {
    // The last four bytes of a gzip member hold the content length, lowest byte first: 4999 is
    // 0x1387 and is written as 87 13 00 00.
    std::string lying = gz;
    for (int i = 0; i < 4; ++i)
      lying[lying.size() - 4 + i] = static_cast<char>(claimed >> (8 * i));
    EXPECT_FALSE(gzip_decompress(lying, 1 << 20).is_ok()) << claimed;
  }
  // Nine bytes take away the 8-byte trailer and the last byte of the compressed data.
  EXPECT_EQ(
      gzip_decompress(gz.substr(0, gz.size() - 9), 1 << 20).error().message(),
      "gzip: truncated member");
  EXPECT_EQ(gzip_decompress(gz + "x", 1 << 20).error().message(),
            "gzip: bytes after the member");
  EXPECT_FALSE(gzip_decompress("", 10).is_ok());
  EXPECT_FALSE(gzip_decompress("plain text, not gzip", 100).is_ok());
}

}  // namespace gzip_test
}  // namespace
}  // namespace tavrin::codecs

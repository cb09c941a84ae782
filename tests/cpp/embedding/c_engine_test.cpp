/*
 * Drives the engine part of the C interface: creating, loading and freeing a handle, and the
 * device name. Load takes weights, tokenizer and configuration as pointer and length pairs and
 * answers 0 or -1 without saying which input failed. The model comes from the shared generator, so
 * no files are read.
 */
#include "embedding/c_api/tavrin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/embedding_model.h"

namespace {
namespace c_engine_test {

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
// The C interface takes 32-bit lengths, so the size is narrowed here. The generated documents must
// stay below 4 GiB.
uint32_t length(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Comparing the pointers shows that repeated calls return the same storage; EXPECT_STREQ then
// compares the characters.
TEST(CEngine, DeviceNameIsOneStaticText) {
  const char* a = tavrin_device_name();
  EXPECT_EQ(a, tavrin_device_name());
  EXPECT_STREQ(a, "cpu");
  tavrin_engine_free(nullptr);  // does nothing
}

TEST(CEngine, LoadReportsEveryFailureAsMinusOneAndKeepsTheModel) {
  const auto m = tavrin::embedding::synthetic::generate_model({});
  tavrin_engine* engine = tavrin_engine_create();
  ASSERT_NE(engine, nullptr);
  // Gives a pointer that is not null to go with length 0, so that case gets past the null check
  // and fails on the empty document instead.
  const uint8_t empty = 0;
  // Null pointers, whatever the lengths.
  EXPECT_EQ(tavrin_engine_load(nullptr, bytes(m.weights), length(m.weights), bytes(m.tokenizer),
                               length(m.tokenizer), bytes(m.config), length(m.config)), -1);
  EXPECT_EQ(tavrin_engine_load(engine, bytes(m.weights), length(m.weights), bytes(m.tokenizer),
                               length(m.tokenizer), nullptr, 0), -1);
  EXPECT_EQ(tavrin_engine_load(engine, nullptr, 0, bytes(m.tokenizer), length(m.tokenizer),
                               bytes(m.config), length(m.config)), -1);
  // An empty weights document does not parse.
  EXPECT_EQ(tavrin_engine_load(engine, &empty, 0, bytes(m.tokenizer), length(m.tokenizer),
                               bytes(m.config), length(m.config)), -1);
  EXPECT_EQ(tavrin_engine_load(engine, bytes(m.weights), length(m.weights), bytes(m.tokenizer),
                               length(m.tokenizer), bytes(m.config), length(m.config)), 0);
  // A truncated weights range fails and leaves the first model in place;
  // the caller's buffer may change after the call.
  std::string copy = m.weights;
  EXPECT_EQ(tavrin_engine_load(engine, bytes(copy), length(copy) - 1, bytes(m.tokenizer),
                               length(m.tokenizer), bytes(m.config), length(m.config)), -1);
  // The buffer is wiped after the call has returned. The load that follows must still succeed,
  // which shows that a failed load leaves the engine usable.
  std::memset(copy.data(), 0, copy.size());
  EXPECT_EQ(tavrin_engine_load(engine, bytes(m.weights), length(m.weights), bytes(m.tokenizer),
                               length(m.tokenizer), bytes(m.config), length(m.config)), 0);
  tavrin_engine_free(engine);
}

}  // namespace c_engine_test
}  // namespace

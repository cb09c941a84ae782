/*
 * Tests errors whose kind picks a row of status code and text from a table, with arguments filling
 * the text's numbered slots. message() renders the text, and to_status() carries it into a Status
 * together with the code and the errno. An error may also hold a cause, whose message follows the
 * text and which can supply the code and errno.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {
namespace error_test {

struct SampleTraits {
  enum class Kind : uint8_t { kIo = 0, kTorn = 1, kWrapped = 2 };
  // Slot {0} takes the detail and {1} the argument after it. The kOk of kWrapped does not mean
  // success: it leaves the code to the cause.
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kIo, StatusCode::kIoError, "i/o: {0}"},
      {Kind::kTorn, StatusCode::kCorruption, "torn at open ({1}): {0}"},
      {Kind::kWrapped, StatusCode::kOk, "segment {0}"},
  };
};
using SampleError = Error<SampleTraits>;

TEST(FormatErrorText, FillsSlotsByIndex) {
  struct Case {
    std::string_view format;
    std::vector<std::string> args;
    std::string want;
  };
  // A slot without an argument renders as nothing, so "missing {2}." with one argument becomes
  // "missing .".
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"{0}", {"a"}, "a"},
      {"({1}) {0} {1}", {"a", "b"}, "(b) a b"},
      {"missing {2}.", {"a"}, "missing ."},
      // Braces that are not a slot stay as written.
      {"{x} {} {12} {", {"a", "b"}, "{x} {} {12} {"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_error_text(c.format, c.args), c.want) << c.format;
}

TEST(Error, MessageAndStatusFollowTheTable) {
  SampleError torn(SampleTraits::Kind::kTorn, "bad crc", "zeroed-magic");
  EXPECT_EQ(torn.detail(), "bad crc");
  EXPECT_EQ(torn.message(), "torn at open (zeroed-magic): bad crc");
  EXPECT_EQ(torn.arg_of(SampleTraits::Kind::kTorn, 1), "zeroed-magic");
  // Asking for an argument under a kind the error does not have gives an empty string.
  EXPECT_EQ(torn.arg_of(SampleTraits::Kind::kIo, 1), "");
  const Status s = torn.to_status();
  EXPECT_EQ(s.code(), StatusCode::kCorruption);
  EXPECT_EQ(s.message(), torn.message());
  EXPECT_EQ(s.os_error(), 0);
}

TEST(Error, FromStatusKeepsErrno) {
  // The message of the Status becomes argument {0}, and its errno is kept beside the text.
  const auto e = SampleError::from_status(SampleTraits::Kind::kIo,
                                          Status::from_errno(13));
  EXPECT_EQ(e.os_error(), 13);
  EXPECT_EQ(e.message(), "i/o: " + Status::from_errno(13).message());
  EXPECT_EQ(e.to_status().code(), StatusCode::kIoError);
  EXPECT_EQ(e.to_status().os_error(), 13);
}

TEST(Error, CauseFollowsTheTextAndLendsCodeAndErrno) {
  SampleError e(SampleTraits::Kind::kWrapped, "/s/7.seg");
  e.set_cause(Status::io_error("short read (os error 5)", 5));
  EXPECT_EQ(e.message(), "segment /s/7.seg: short read (os error 5)");
  EXPECT_EQ(e.os_error(), 5);
  EXPECT_EQ(e.to_status().code(), StatusCode::kIoError);
  EXPECT_EQ(e.to_status().os_error(), 5);

  // Copies share the cause and keep rendering it.
  const SampleError copy = e;
  EXPECT_EQ(copy.message(), e.message());

  // With neither a code in the table nor a cause to lend one, the status must still not be ok, so
  // it becomes kFailedPrecondition.
  SampleError bare(SampleTraits::Kind::kWrapped, "x");
  EXPECT_EQ(bare.to_status().code(), StatusCode::kFailedPrecondition);
}

TEST(StatusWithPrefix, KeepsCodeAndErrno) {
  const Status s = Status::from_errno(2).with_prefix("lsm insert_batch: ");
  EXPECT_EQ(s.code(), StatusCode::kIoError);
  EXPECT_EQ(s.os_error(), 2);
  EXPECT_EQ(s.message(),
            "lsm insert_batch: " + Status::from_errno(2).message());
  const Status c = Status::corruption("bad block").with_prefix("x: ");
  EXPECT_EQ(c.code(), StatusCode::kCorruption);
  EXPECT_EQ(c.message(), "x: bad block");
}

}  // namespace error_test
}  // namespace
}  // namespace tavrin

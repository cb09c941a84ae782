// Helpers shared by the C++ unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace tavrin::testing {

// A fresh directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TAVRIN_TEST_TMPDIR");
    std::filesystem::path root =
        base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::random_device rd;
    for (;;) {
      path_ = (root / ("t-" + std::to_string(rd()))).string();
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A UUID text whose last group is `n` in hex after `prefix`, the first four
// groups with their hyphens ("0d5e7b12-3c4a-4f8e-9b21-"): distinct fixtures
// per test file, readable numbers per entity.
inline std::string numbered_uuid(const char* prefix, uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%.24s%012llx", prefix,
                static_cast<unsigned long long>(n));
  return text;
}

}  // namespace tavrin::testing

// Asserts that a Status or Result is OK, printing its message otherwise.
#define ASSERT_OK(expr)                                           \
  do {                                                            \
    const auto& _r = (expr);                                      \
    ASSERT_TRUE(_r.is_ok()) << ::tavrin::testing::error_text(_r); \
  } while (0)
#define EXPECT_OK(expr)                                           \
  do {                                                            \
    const auto& _r = (expr);                                      \
    EXPECT_TRUE(_r.is_ok()) << ::tavrin::testing::error_text(_r); \
  } while (0)

namespace tavrin::testing {
template <class R>
std::string error_text(const R& r) {
  if (r.is_ok()) return "";
  if constexpr (requires { r.message(); }) {
    return r.message();
  } else if constexpr (requires { r.error().message(); }) {
    return r.error().message();
  } else {
    return "(error)";
  }
}
}  // namespace tavrin::testing

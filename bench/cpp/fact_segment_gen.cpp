// Writes generation-log fact segments into a directory, for benchmarks and
// tests outside C++ (a JavaScript benchmark can replay them through the
// fact source). Prints the segment paths, oldest first, one per line.
//
//   fact_segment_gen DIR [--megabytes N] [--segment-megabytes M]
//                        [--dims D] [--f32] [--seed S]
//   fact_segment_gen DIR --mixed [--segments K]
//
// DIR is created when missing; N and M may be fractional. The default is
// 100 MB of single-noun after-image facts with 384-number vectors in 16 MB
// segments; --mixed writes a small log using every record type that the
// projection serves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../../tests/cpp/durable/fact_log_generator.h"
#include "common/log.h"

namespace fl = tavrin::testing::fact_log;

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: %s DIR [--megabytes N] [--segment-megabytes M] "
                 "[--dims D] [--f32] [--seed S] | DIR --mixed [--segments K]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  fl::AfterImageLogOptions options;
  bool mixed = false;
  int segments = 3;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--f32") {
      options.f32 = true;
    } else if (arg == "--mixed") {
      mixed = true;
    } else if (arg == "--megabytes" && has_value) {
      options.total_bytes =
          static_cast<uint64_t>(std::strtod(argv[++i], nullptr) * (1 << 20));
    } else if (arg == "--segment-megabytes" && has_value) {
      options.segment_bytes =
          static_cast<uint64_t>(std::strtod(argv[++i], nullptr) * (1 << 20));
    } else if (arg == "--dims" && has_value) {
      options.dims = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && has_value) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--segments" && has_value) {
      segments = std::atoi(argv[++i]);
    } else {
      tavrin::log_line("fact_segment_gen: unknown argument " + arg);
      return 2;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto paths = mixed ? fl::write_mixed_log(dir, segments)
                           : fl::write_after_image_log(dir, options);
  if (paths.empty()) {
    tavrin::log_line("fact_segment_gen: cannot write into " + dir);
    return 1;
  }
  for (const std::string& p : paths) std::printf("%s\n", p.c_str());
  return 0;
}

// A writer killed mid-append leaves a torn last frame. The reader must serve
// every frame the writer finished, and refuse the same file as a sealed
// segment unless it happens to end on a frame boundary.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "durable/fact_segment_reader.h"
#include "durable/fact_segment_writer.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace fact_segment_crash_test {

namespace fl = testing::fact_log;

constexpr int kFrames = 20000;

TEST(FactSegmentCrash, KilledWriterLeavesAServableTail) {
  // Frames are built before forking, so the child only makes system calls.
  std::vector<std::string> frames;
  for (int g = 1; g <= kFrames; ++g) {
    std::string f;
    fl::append_frame(
        &f, fl::fact(g, {fl::noun_after_image(
                            fl::Id::of(g), g,
                            fl::Leg::of(std::vector<double>(16, g * 0.5)))}));
    frames.push_back(std::move(f));
  }
  const std::string header = fl::segment_header();
  testing::TempDir dir;
  std::mt19937 rng(2024);

  for (int round = 0; round < 6; ++round) {
    const std::string path = dir.file("seg" + std::to_string(round));
    // A new segment starts with its whole header; frames are appended.
    ASSERT_TRUE(fl::write_file(path, header));
    testing::CrashChild child([&](testing::CrashChild::Reporter& acks) {
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) _exit(1);
      for (const std::string& f : frames) {
        // Three writes per frame, so a kill often lands inside one.
        const size_t cut1 = 5, cut2 = f.size() / 2;
        if (write(fd, f.data(), cut1) < 0 ||
            write(fd, f.data() + cut1, cut2 - cut1) < 0 ||
            write(fd, f.data() + cut2, f.size() - cut2) < 0)
          _exit(1);
        const char ack = 1;
        if (!acks.send(ack)) _exit(1);
      }
      _exit(0);
    });
    ASSERT_TRUE(child.started());
    child.kill_and_wait(std::chrono::microseconds(500 + rng() % 5000));
    const size_t acknowledged = child.receive_rest().size();

    auto last = load_fact_segment(posix_file_system(), path, /*is_last=*/true);
    ASSERT_TRUE(last.is_ok()) << last.error().message();
    ASSERT_GE(last->size(), acknowledged) << "round " << round;
    for (size_t i = 0; i < last->size(); ++i)
      ASSERT_EQ((*last)[i].generation, i + 1);

    size_t whole = header.size();
    for (size_t i = 0; i < last->size(); ++i) whole += frames[i].size();
    auto bytes = read_file(posix_file_system(), path);
    ASSERT_OK(bytes);
    const uint64_t length = bytes->size();
    auto sealed = load_fact_segment(posix_file_system(), path, false);
    EXPECT_EQ(sealed.is_ok(), length == whole) << "round " << round;
  }
}

}  // namespace fact_segment_crash_test
}  // namespace
}  // namespace tavrin::durable

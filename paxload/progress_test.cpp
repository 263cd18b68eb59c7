// The progress line's text: figures, the rate, the directory shown safely,
// and the cut to the terminal's width.
#include "paxload/progress.h"

#include <gtest/gtest.h>

TEST(ProgressLineTest, FiguresRateDirectoryAndWidth) {
  const struct {
    uint64_t files;
    uint64_t bytes;
    double seconds;
    std::string directory;
    size_t width;
    std::string line;
  } cases[] = {
      {0, 0, 0, "", 80, "0 files, 0.0 MiB"},
      {1, 3 << 20, 2, "/src", 80, "1 file, 3.0 MiB, 1.5 MiB/s, in /src"},
      {1234567, 0, 1, "/a", 80, "1,234,567 files, 0.0 MiB, 0.0 MiB/s, in /a"},
      // A name cannot move the cursor or reach the terminal's controls.
      {2, 0, 0, "/x\r\x1b[2Jy\n", 80, "2 files, 0.0 MiB, in /x??[2Jy?"},
      // Cut by characters, never inside one.
      {2, 0, 0, "/\xC3\xA9\xC3\xA9\xC3\xA9", 24, "2 files, 0.0 MiB, in /\xC3\xA9\xC3\xA9"},
      {2, 0, 0, "/long", 7, "2 files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressLine(c.files, c.bytes, c.seconds, c.directory, c.width), c.line) << c.line;
  }
}

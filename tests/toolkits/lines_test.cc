// The whole-file line scanners: counts and lookups, lines of any length.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "toolkits/tail/lines.h"

namespace {

// The file is opened without the append flag, so each case replaces what the previous case wrote;
// binary mode keeps the line feeds byte for byte.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Lines, CountAndFind) {
  const std::string big(200 * 1024, 'x');  // spans several reads
  struct Case {
    const char* name;
    std::string text;
    int64_t count;
    std::string find;
    int64_t found;
  };
  // found is the 1-based number of the first equal line and 0 when there is none. A last line
  // without a line feed still counts, while a trailing line feed adds no empty line, so "a\nb" and
  // "a\nb\n" both count 2.
  const Case kCases[] = {
      {"empty file", "", 0, "a", 0},
      {"empty text in empty file", "", 0, "", 0},
      {"trailing line feed", "a\nb\n", 2, "b", 2},
      {"last line without line feed", "a\nb", 2, "b", 2},
      {"prefix is not equal", "abc\n", 1, "ab", 0},
      {"longer is not equal", "ab\n", 1, "abc", 0},
      {"first of two equal lines", "x\nk\ny\nk\n", 4, "k", 2},
      {"empty text finds the first empty line", "a\n\nb\n\n", 4, "", 2},
      {"only line feeds", "\n\n", 2, "", 1},
      {"long line found", "a\n" + big + "\nb\n", 3, big, 2},
      {"long line then the text", big + "\nb\n", 2, "b", 2},
      {"long line without line feed", "a\n" + big, 2, big, 2},
      {"long text near a long line", big + "y\n" + big + "\n", 2, big, 2},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(dir / "f", c.text);
    auto n = CountFileLines(dir / "f");
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(*n, c.count);
    auto k = FindFileLine(dir / "f", c.find);
    ASSERT_TRUE(k.ok()) << k.error().text;
    EXPECT_EQ(*k, c.found);
  }
}

TEST(Lines, MissingFileIsNotFound) {
  TempDir dir;
  auto n = CountFileLines(dir / "none");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().code, Errc::kNotFound);
  auto k = FindFileLine(dir / "none", "x");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().code, Errc::kNotFound);
}

}  // namespace

#include "common/file/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

// Files around the sizes where the reader changes its read size (2 KiB first, then 16 KiB), and
// a kernel file that is produced anew on every read.
TEST(ToString, ReadsWholeFilesOfEverySize) {
  TempDir dir;
  for (size_t size : {0, 1, 2047, 2048, 2049, 4096, 16384, 18432, 18433, 100000}) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << body;
    auto r = ToString(path);
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(*r, body) << size;
  }
  auto sys = ToString("/proc/sys/kernel/ostype");
  ASSERT_TRUE(sys);
  EXPECT_EQ(*sys, "Linux\n");
  auto missing = ToString(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::kNotFound);
}

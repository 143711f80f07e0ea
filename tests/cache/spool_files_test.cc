// The entries of a spool directory: spool file names, and the marks of the files being written.
#include "cache/spool_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cache_test_util.h"

using namespace cachetest;

TEST(SpoolName, OnlyWholeDecimalNumbers) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000000", 1700000000}, {"0", 0}, {"notes.txt", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt}, {"+5", std::nullopt}, {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseSpoolName(c.in), c.want);
  }
}

TEST(FileStateCache, MarksExpireAfterAnHour) {
  FakeClock clock;
  FileStateCache c(clock.fn());
  EXPECT_FALSE(c.GetFileState("100"));
  c.ModifyFileState("100", true);
  EXPECT_TRUE(c.GetFileState("100"));
  clock.Advance(3599);
  EXPECT_TRUE(c.GetFileState("100"));
  c.ModifyFileState("100", true);  // refreshed
  clock.Advance(3599);
  EXPECT_TRUE(c.GetFileState("100"));
  clock.Advance(2);
  EXPECT_FALSE(c.GetFileState("100"));
  c.ModifyFileState("200", false);
  EXPECT_FALSE(c.GetFileState("200"));
  // Expired entries are purged every ten hours.
  clock.Advance(36000);
  EXPECT_FALSE(c.GetFileState("300"));
  EXPECT_EQ(c.size(), 0u);
}

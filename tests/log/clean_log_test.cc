/*
 * Checks cleanLog on a temporary directory. Touch creates files with chosen modification times,
 * UseConfig installs a configuration whose log section points at that directory, cleanLog runs,
 * and Names lists what is left. The cases cover the file budget of logtotalsize divided by
 * logsize, removal of files older than the retention, names outside the prefix-date-index pattern
 * being left alone, and which files count as newest after the index restarts. UseConfig has to run
 * before cleanLog, because cleanLog reads its settings from the installed configuration.
 */
#include "cron/clean_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.h"
#include "support/temp_dir.h"

namespace {

// Both times are set to mtime, so each file has exactly the age the test wants cleanLog to see.
void Touch(const std::string& path, time_t mtime) {
  std::ofstream(path) << "x\n";
  utimbuf t{mtime, mtime};
  ::utime(path.c_str(), &t);
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void UseConfig(const std::string& dir, int64_t total, int64_t size, int64_t retention) {
  // Only the log fields matter here. They are set on the parsed object before SetConfig installs
  // it.
  auto cfg = *ParseConfig(R"({"package": {"frequency": 1}})");
  cfg->log.logdir = dir;
  cfg->log.logprefix = "agent";
  cfg->log.logtotalsize = total;
  cfg->log.logsize = size;
  cfg->log.logretention = retention;
  SetConfig(cfg);
}

}  // namespace

TEST(CleanLog, RetentionBudgetAndUntouchedFiles) {
  TempDir tmp;
  time_t now = std::time(nullptr);
  for (int i = 0; i <= 14; ++i) Touch(tmp / ("agent20240115" + std::to_string(i) + ".log"), now - 60);
  Touch(tmp / "agent20240114.log", now - 7200);  // older than the raised retention of 3600
  Touch(tmp / "fatal.log", now - 999999);
  Touch(tmp / "kernel.record", now - 999999);
  Touch(tmp / "agent.pid", now - 60);
  std::filesystem::create_directory(tmp / "agentbackup");
  // The retention passed here is 0, and the check below expects cleanLog to have raised it to
  // 3600.
  UseConfig(tmp.path(), 500, 50, 0);

  cleanLog("");

  EXPECT_EQ(Config()->log.logretention.load(), 3600);
  auto names = Names(tmp.path());
  // Budget 500 / 50 = 10 files: the ten newest (5 to 14) stay.
  for (int i = 0; i <= 4; ++i) EXPECT_FALSE(names.count("agent20240115" + std::to_string(i) + ".log")) << i;
  for (int i = 5; i <= 14; ++i) EXPECT_TRUE(names.count("agent20240115" + std::to_string(i) + ".log")) << i;
  for (const char* keep : {"fatal.log", "kernel.record", "agent.pid", "agentbackup"}) EXPECT_TRUE(names.count(keep)) << keep;
  EXPECT_FALSE(names.count("agent20240114.log"));
}

TEST(CleanLog, AfterARestartOnALaterDayTheNewestFilesStay) {
  TempDir tmp;
  time_t now = std::time(nullptr);
  // Yesterday's files reached index 12; today the logger started again at 0.
  for (int i = 0; i <= 12; ++i) Touch(tmp / ("agent20240114" + std::to_string(i) + ".log"), now - 600);
  Touch(tmp / "agent202401150.log", now - 10);
  Touch(tmp / "agent202401151.log", now);
  UseConfig(tmp.path(), 150, 50, 86400);  // budget of 3 files

  cleanLog(tmp / "agent202401151.log");

  // Yesterday's thirteen files share one mtime, and only index 12 is expected to stay. That is the
  // highest index, not the name that sorts last as a plain string: agent202401149.log would sort
  // above agent2024011412.log.
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"agent202401150.log", "agent202401151.log", "agent2024011412.log"}));
}

TEST(CleanLog, WithinBudgetNothingIsRemoved) {
  TempDir tmp;
  time_t now = std::time(nullptr);
  // Ten files against a budget of 500 / 50 = 10: a count equal to the budget removes nothing.
  for (int i = 0; i < 10; ++i) Touch(tmp / ("agent20240115" + std::to_string(i) + ".log"), now);
  UseConfig(tmp.path(), 500, 50, 86400);
  cleanLog("");
  EXPECT_EQ(Names(tmp.path()).size(), 10u);
}

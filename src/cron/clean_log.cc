/*
 * One pass over the log directory: every non-directory entry whose name starts with log.logprefix
 * and is older than the retention is unlinked. The younger entries whose names carry a date and
 * index are gathered and sorted newest first. Those beyond the budget log.logtotalsize /
 * log.logsize are unlinked too, except the file the logger writes now. CleanLog repeats the pass
 * every 600 s until its stop token fires.
 */
#include "cron/clean_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/task.h"
#include "config/config.h"
#include "log/log.h"

namespace {

struct LogFile {
  std::string path;
  std::string date;  // the eight date digits
  double idx = 0;
};

// Date and index of a log file name: <prefix><YYYYMMDD><index>.<suffix>. False when the name
// has no date and index (agent.pid), so the file is left alone.
bool ParseLogName(const std::string& name, const std::string& prefix, std::string& date, double& idx) {
  // The stem ends at the first dot. A stem of the prefix, eight digits and "3" gives idx 3; a stem
  // with nothing after the digits gives idx 0.
  std::string stem = name.substr(0, name.find('.'));
  if (stem.size() < prefix.size() + 8) return false;
  date = stem.substr(prefix.size(), 8);
  if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::string rest = stem.substr(prefix.size() + 8);
  idx = 0;
  if (!rest.empty()) {
    // Whatever follows the digits is parsed as a number; an error or leftover text leaves idx 0,
    // but the name still counts as parsed.
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), idx);
    if (r.ec != std::errc{} || r.ptr != rest.data() + rest.size()) idx = 0;
  }
  return true;
}

}  // namespace

void cleanLog(const std::string& current) {
  auto cfg = Config();
  auto& l = cfg->log;
  if (l.logprefix.empty()) return;
  // A retention under one hour is raised in the shared configuration itself, not only for this
  // pass.
  if (l.logretention.load() < 3600) l.logretention.store(3600);  // stays until a reload
  const int64_t retention = l.logretention.load();

  std::error_code ec;
  auto dir = std::filesystem::absolute(l.logdir.empty() ? "." : l.logdir, ec).lexically_normal();
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  auto remove = [](const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
      INFOF("[cron][CleanLog] remove log %s success", path);
    } else {
      ERRORF("[cron][CleanLog] remove log %s failed: %s", path, std::strerror(errno));
    }
  };

  const time_t cutoff = std::time(nullptr) - retention;
  std::vector<LogFile> kept;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.compare(0, l.logprefix.size(), l.logprefix) != 0) continue;
    struct stat st;
    // lstat does not follow symlinks, so a link is judged by its own mtime and only the link is
    // unlinked; entries that cannot be stat'd are skipped.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string path = (dir / name).string();
    // The age rule applies to every prefixed entry, parsable name or not, and does not check
    // `current`.
    if (st.st_mtime < cutoff) {
      remove(path);
      continue;
    }
    LogFile f{path, "", 0};
    if (ParseLogName(name, l.logprefix, f.date, f.idx)) kept.push_back(std::move(f));
  }

  int64_t size = l.logsize <= 0 ? 50 : l.logsize;
  // With logtotalsize 500 and logsize 50 the budget is 10 files; a logsize of 0 or less counts as
  // 50, and a negative total gives 0.
  int64_t budget = std::max<int64_t>(0, l.logtotalsize / size);
  if (static_cast<int64_t>(kept.size()) <= budget) return;
  // Newest first: by date, then by index. The first `budget` files stay.
  std::sort(kept.begin(), kept.end(), [](const LogFile& a, const LogFile& b) {
    // The dates are fixed eight-digit strings, so comparing them as text orders them like numbers.
    return a.date != b.date ? a.date > b.date : a.idx > b.idx;
  });
  // Normalised the same way as dir / name, so the plain string comparison below can match.
  std::string current_abs = current.empty() ? "" : std::filesystem::absolute(current, ec).lexically_normal().string();
  // Because the current file is skipped, one more file than the budget can stay.
  for (size_t i = static_cast<size_t>(budget); i < kept.size(); ++i) {
    if (kept[i].path == current_abs) continue;  // the file being written is never removed
    remove(kept[i].path);
  }
}

void cleanLog() { cleanLog(LoggerCurrentFile()); }

void CleanLog(std::stop_token stop) {
  do {
    cleanLog();
  } while (SleepSeconds(stop, 600));
}

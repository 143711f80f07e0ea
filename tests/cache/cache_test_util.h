// Shared pieces of the data-pipeline tests: a scripted upstream, configurations, a clock the
// test moves, and a look at the agent log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/receive_data.h"
#include "common/format.h"
#include "config/config.h"
#include "log/log.h"
#include "support/poll.h"
#include "support/temp_dir.h"

// Readable samples in test failures.
inline void PrintTo(const MetricValue& m, std::ostream* os) { *os << MetricValueToJson(m); }

namespace cachetest {

// A transfer service that answers as the test says: each call takes the next scripted answer
// (true = success); when the script is empty, `fail` decides.
class ScriptedUpstream {
 public:
  Sender sender() {
    return Sender{
        [this](const std::vector<MetricValue>& b, int retry) { return Call(b, retry, false); },
        [this](const std::vector<MetricValue>& b) { return Call(b, 0, true); },
    };
  }
  void Script(std::vector<bool> answers, bool gray = false) {
    std::lock_guard l(mu_);
    auto& q = gray ? gray_script_ : main_script_;
    q.insert(q.end(), answers.begin(), answers.end());
  }
  std::atomic<bool> fail{false};
  std::atomic<bool> fail_gray{false};

  int calls(bool gray = false) {
    std::lock_guard l(mu_);
    return gray ? gray_calls_ : main_calls_;
  }
  // Samples of the successful calls, in order.
  std::vector<MetricValue> received(bool gray = false) {
    std::lock_guard l(mu_);
    std::vector<MetricValue> out;
    for (const auto& b : gray ? gray_ok_ : main_ok_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::vector<size_t> batch_sizes(bool gray = false) {
    std::lock_guard l(mu_);
    std::vector<size_t> out;
    for (const auto& b : gray ? gray_ok_ : main_ok_) out.push_back(b.size());
    return out;
  }
  std::vector<int> retries() {
    std::lock_guard l(mu_);
    return retries_;
  }
  // Every call waits while held.
  void Hold(bool on) {
    std::lock_guard l(mu_);
    held_ = on;
    cv_.notify_all();
  }
  bool WaitForCallers(int n, std::chrono::milliseconds d = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return waiting_ >= n; });
  }

 private:
  Status Call(const std::vector<MetricValue>& b, int retry, bool gray) {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    --waiting_;
    (gray ? gray_calls_ : main_calls_)++;
    if (!gray) retries_.push_back(retry);
    auto& q = gray ? gray_script_ : main_script_;
    bool ok;
    if (!q.empty()) {
      ok = q.front();
      q.pop_front();
    } else {
      ok = !(gray ? fail_gray.load() : fail.load());
    }
    if (!ok) return Error(Errc::kUnavailable, "scripted failure");
    (gray ? gray_ok_ : main_ok_).push_back(b);
    return OkStatus();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> main_script_, gray_script_;
  int main_calls_ = 0, gray_calls_ = 0;
  std::vector<std::vector<MetricValue>> main_ok_, gray_ok_;
  std::vector<int> retries_;
  bool held_ = false;
  int waiting_ = 0;
};

// A clock the test sets (Unix seconds).
struct FakeClock {
  std::atomic<int64_t> t{1700000000};
  std::function<int64_t()> fn() {
    return [this] { return t.load(); };
  }
  void Advance(int64_t s) { t += s; }
};

struct Settings {
  int64_t size = 1000;
  int64_t frequency = 10;
  int64_t queuelen = 1000;
  bool resend = true;
  int64_t splittime = 60;
  int64_t retention = 86400;
  std::string datadir;
  std::string datadirgray;
  std::string gray;
  std::string transfer_addr;
  int64_t timeout = 5;
  int64_t maxsize = 1024;
  // Tests of other behaviour must not depend on how full the test machine's disk is.
  double minfree = 0;
  // The replay's recovery wait and pace, in pause units (PipelineOptions::pause_unit).
  int64_t replay_spread = 300;
  int64_t replay_pace = 20;
};

inline void Install(const Settings& s) {
  std::string json = Sprintf(
      R"({"ip":"10.1.2.3","transfer":{"addr":%q,"gray":%q,"enabled":true,"timeout":%d,"token":"t0k"},)"
      R"("package":{"size":%d,"frequency":%d,"queuelen":%d},)"
      R"("resend":{"enabled":%v,"splittime":%d,"retentiontime":%d,"datadir":%q,"datadirgray":%q,)"
      R"("maxsize":%d,"minfree":%v,"replay_spread":%d,"replay_pace":%d}})",
      s.transfer_addr, s.gray, s.timeout, s.size, s.frequency, s.queuelen, s.resend ? "true" : "false",
      s.splittime, s.retention, s.datadir, s.datadirgray, s.maxsize, s.minfree, s.replay_spread,
      s.replay_pace);
  auto cfg = ParseConfig(json);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text << "\n" << json;
  SetConfig(*cfg);
}

inline MetricValue Sample(int i, int64_t ts = 1700000000) {
  MetricValue m = NewMetricValue("sys.test.seq", "gauge", "i=" + std::to_string(i), i * 0.5);
  m.Endpoint = "10.1.2.3";
  m.Timestamp = ts;
  m.Frequency = 60;
  return m;
}

inline std::vector<MetricValue> Samples(int from, int n) {
  std::vector<MetricValue> out;
  for (int i = from; i < from + n; ++i) out.push_back(Sample(i));
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes a spool file with the samples' JSON lines.
inline void WriteSpool(const std::string& path, const std::vector<MetricValue>& samples,
                       const std::string& tail = "") {
  std::string text;
  for (const auto& m : samples) AppendSpoolLine(text, m);
  text += tail;
  std::ofstream(path, std::ios::binary) << text;
}

// The agent log of the test binary, written to a temporary directory.
class LogFile {
 public:
  static LogFile& Get() {
    static LogFile* f = new LogFile();
    return *f;
  }
  // How many lines of the log hold text so far.
  size_t Count(const std::string& text) {
    FlushLogs(std::chrono::seconds(5));
    std::string all = Slurp(LoggerCurrentFile());
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

 private:
  LogFile() {
    auto st = TryInitLogger(dir_.path(), "agent", ".log", 50, "DEBUG");
    EXPECT_TRUE(st.ok()) << st.error().text;
  }
  TempDir dir_;
};

}  // namespace cachetest

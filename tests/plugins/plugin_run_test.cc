// One plugin run with real child processes and the scripts served over HTTP on loopback.
#include "plugins/plugin_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "plugin_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a temporary directory whose plugin subdirectory receives installed scripts, a
// loopback ScriptServer, and a PluginEnv that records what would be sent into sent_.
class PluginRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetFetchProgram(FETCH_CHILD);
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  void SetUp() override {
    dir_ = tmp_ / "plugin";
    env_ = RecordingEnv(dir_, sent_);
  }
  // An item for one script served under name, with a name unique to this test for the maps.
  MonitorItem Serve(const std::string& name, const std::string& body, int64_t type = 0) {
    server_.Put(name, body);
    MonitorItem item;
    item.Frequency = 30;
    item.ScriptName = name;
    item.ScriptMD5 = Md5Hex(body);
    item.MetricName = "plug.metric";
    item.ReportType = type;
    item.ScriptTimeout = 10;
    item.DownloadDomainName = server_.Prefix();
    return item;
  }
  // The failure map is process-wide and keyed by ScriptName, so each test uses its own names for
  // counts to start at zero; an absent name reads as 0.
  int64_t Failed(const MonitorItem& item) {
    auto m = GetFailedNumMap();
    auto it = m.find(item.ScriptName);
    return it == m.end() ? 0 : it->second;
  }

  TempDir tmp_;
  std::string dir_;
  ScriptServer server_;
  SentBatches sent_;
  PluginEnv env_;
};

TEST_F(PluginRunTest, NumericRecordsAreStampedAndSentWithTheTimeoutSample) {
  auto item = Serve("good0.sh",
                    "#!/bin/sh\necho 'just a warning' >&2\n"
                    "echo '[{\"metric\":\"x\",\"VALUE\":7.5,\"Tags\":\"disk=sda\",\"Endpoint\":\"e\","
                    "\"Timestamp\":1,\"Frequency\":5,\"MetricType\":\"gauge\"}]'\n");
  // PluginProcesNum is process-wide, so only its change over the run is checked.
  int64_t before = PluginProcesNum.load();
  auto t0 = std::time(nullptr);
  PluginRun(item, env_);
  ASSERT_EQ(sent_.update.size(), 1u);
  // The identical batch also goes to gray, because RecordingEnv configures a gray transfer.
  ASSERT_EQ(sent_.gray.size(), 1u);  // gray transfer configured
  EXPECT_EQ(sent_.gray[0], sent_.update[0]);
  const auto& b = sent_.update[0];
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].Metric, "plug.metric");
  // The plugin's metric x, Endpoint e, Frequency 5 and Timestamp 1 are replaced by the item's
  // name, the environment's address, the item's 30 and the current time. Tags, Value and
  // MetricType are kept as printed.
  EXPECT_EQ(b[0].Endpoint, "10.9.8.7");
  EXPECT_EQ(b[0].Tags, "disk=sda");
  EXPECT_EQ(b[0].Value, 7.5);
  EXPECT_EQ(b[0].Frequency, 30);
  EXPECT_EQ(b[0].MetricType, "gauge");
  EXPECT_GE(b[0].Timestamp, t0);
  // The time-out sample has value 1 for a run that finished in time, shares the record's
  // timestamp, and comes last.
  EXPECT_EQ(b[1], generatePluginTimeoutPoint(item, b[0].Timestamp, 1, "10.9.8.7"));
  EXPECT_EQ(b[1].Tags, "plugin=plug.metric");
  EXPECT_EQ(PluginProcesNum.load() - before, 1);
  EXPECT_EQ(Failed(item), 0);  // standard error text does not fail the run
  // Both the installed script and the plugin directory end up with mode 0755.
  EXPECT_EQ(fs::status(dir_ + "/good0.sh").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(GetCurrentLatencyMap().count("good0.sh"));
}

TEST_F(PluginRunTest, OutcomesByOutput) {
  struct Case {
    const char* name;
    const char* script;
    int64_t type;
    size_t batch;       // samples sent through Update (0: none sent)
    int64_t failed;     // failures counted
    int64_t records;    // added to PluginProcesNum
  } cases[] = {
      {"empty0.sh", "echo '[]'", 0, 1, 0, 0},
      {"null0.sh", "echo null", 0, 1, 0, 0},
      {"strval0.sh", "echo '[{\"Value\":1},{\"Value\":\"2\"},{\"Value\":3}]'", 0, 0, 1, 3},
      {"exit1.sh", "echo '[{\"Value\":1}]'; exit 1", 0, 0, 1, 0},
      {"garbage0.sh", "head -c 3000 /dev/urandom", 0, 0, 1, 0},
      {"huge0.sh", "head -c 100000000 /dev/zero", 0, 0, 1, 0},
      {"type2.sh", "echo '[{\"Value\":1}]'", 2, 0, 0, 0},
      {"type7.sh", "echo '[{\"Value\":1}]'", 7, 0, 0, 0},
      {"bad1.sh", "echo '[{\"Value\":1}]'", 1, 0, 0, 0},
  };
  // An empty or null list still sends the lone time-out sample. A bad record, a non-zero exit, or
  // undecodable or oversized output sends nothing and counts one failure. Report types 2 and 7,
  // and type-1 output with a numeric Value, send nothing and count no failure. strval0 still adds
  // its 3 seen entries to PluginProcesNum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.update.clear();
    auto item = Serve(c.name, std::string("#!/bin/sh\n") + c.script + "\n", c.type);
    int64_t before = PluginProcesNum.load();
    PluginRun(item, env_);
    if (c.batch == 0) {
      EXPECT_TRUE(sent_.update.empty());
    } else {
      ASSERT_EQ(sent_.update.size(), 1u);
      ASSERT_EQ(sent_.update[0].size(), c.batch);
      EXPECT_EQ(sent_.update[0].back().Metric, "sys.host.plugin.timeout");
      EXPECT_EQ(sent_.update[0].back().Value, 1);
    }
    EXPECT_EQ(Failed(item), c.failed);
    EXPECT_EQ(PluginProcesNum.load() - before, c.records);
  }
  // None of the cases, bad1.sh included, produced string records.
  EXPECT_TRUE(sent_.strings.empty());
}

TEST_F(PluginRunTest, StringRecords) {
  auto item = Serve("str1.sh", "#!/bin/sh\necho '[{\"Value\":\"up\",\"tags\":\"s=a\"}]'\n", 1);
  PluginRun(item, env_);
  ASSERT_EQ(sent_.strings.size(), 1u);
  ASSERT_EQ(sent_.strings[0].size(), 1u);
  EXPECT_EQ(sent_.strings[0][0].Value, "up");
  EXPECT_EQ(sent_.strings[0][0].Metric, "plug.metric");
  EXPECT_EQ(sent_.strings[0][0].Endpoint, "10.9.8.7");
  // String records go out alone, with no time-out sample on the update channel.
  EXPECT_TRUE(sent_.update.empty());
}

TEST_F(PluginRunTest, TimeoutKillsTheGroupAndSendsTheTimeoutSample) {
  std::string marker = "plugin-test-sleep-" + std::to_string(::getpid());
  auto item = Serve("slow.sh", "#!/bin/sh\necho '[]'\nsleep 30 &\necho $! > " + tmp_ / "gc.pid" +
                                   "\nsleep 31\n");
  // A 1 s limit against sleep 31 forces a time-out; the 8 s bound leaves room for killing and
  // reaping.
  item.ScriptTimeout = 1;
  auto start = std::chrono::steady_clock::now();
  PluginRun(item, env_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The time-out counts as a failure and sends only the time-out sample, with value 0. The '[]'
  // printed before the sleep is dropped.
  EXPECT_EQ(Failed(item), 1);
  ASSERT_EQ(sent_.update.size(), 1u);
  ASSERT_EQ(sent_.update[0].size(), 1u);
  EXPECT_EQ(sent_.update[0][0].Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(sent_.update[0][0].Value, 0);
  // The grandchild is gone and nothing of the run is left unreaped.
  pid_t gc = std::stoi(ReadFileText(tmp_ / "gc.pid"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(gc, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  int status;
  // waitpid on any child returns -1 when no children remain, so nothing the run started is left
  // unreaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(PluginRunTest, DetachedGrandchildHoldingThePipeDoesNotHoldTheRun) {
  // The grandchild leaves the group (setsid) and keeps standard output open.
  auto item = Serve("detach.sh", "#!/bin/sh\nsetsid sleep 5 &\nsleep 30\n");
  item.ScriptTimeout = 1;
  auto start = std::chrono::steady_clock::now();
  PluginRun(item, env_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(Failed(item), 1);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(PluginRunTest, FilesAreVerifiedBeforeTheyRun) {
  std::string marker = tmp_ / "ran";
  std::string body = "#!/bin/sh\ntouch " + marker + "\necho '[]'\n";
  struct Case {
    const char* name;
    std::string md5;
    bool runs;
    const char* error;  // part of the check's failure
  } cases[] = {
      {"capital.sh", "", true, nullptr},
      {"mismatch.sh", std::string(32, '0'), false, nullptr},
  };
  // An upper-case copy of the right digest must be accepted, so the comparison ignores letter
  // case.
  cases[0].md5 = Md5Hex(body);
  for (auto& c : cases[0].md5) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(MakePluginDir(dir_).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    server_.Put(c.name, body);
    // checkScript on its own and a full run must agree on whether the file is accepted.
    EXPECT_EQ(checkScript(server_.Prefix(), dir_, c.name, c.md5).ok(), c.runs);
    MonitorItem item = Serve(c.name, body);
    item.ScriptMD5 = c.md5;
    PluginRun(item, env_);
    EXPECT_EQ(fs::exists(marker), c.runs);
    EXPECT_EQ(fs::exists(dir_ + "/" + c.name), c.runs);  // a bad download is never installed
  }
  // Nothing but installed scripts is left in the directory (no temporary file).
  for (const auto& e : fs::directory_iterator(dir_)) {
    // A leading dot is taken as the mark of a temporary file, and none may remain after either
    // run.
    EXPECT_EQ(e.path().filename().string()[0] != '.', true) << e.path();
  }
}

TEST_F(PluginRunTest, DownloadFailuresAndRefusedNames) {
  ASSERT_TRUE(MakePluginDir(dir_).ok());
  auto missing = checkScript(server_.Prefix(), dir_, "nope.sh", std::string(32, 'a'));
  ASSERT_FALSE(missing.ok());
  // A missing script reports the HTTP status code in the error text.
  EXPECT_EQ(missing.error().text, "download script failed, StatusCode:404");

  size_t requests = server_.Requests().size();
  // Empty names, '.', '..', and names holding a slash or a newline are all refused. The server
  // count and the missing x.sh outside the directory show nothing was fetched or written.
  for (const char* name : {"..", ".", "", "a/b", "../x.sh", "a\nb"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(checkScript(server_.Prefix(), dir_, name, std::string(32, 'a')).ok());
  }
  EXPECT_EQ(server_.Requests().size(), requests);  // refused before any access
  EXPECT_FALSE(fs::exists(tmp_ / "x.sh"));

  // Two names and one digest: nothing is checked, the failure counts, the latency is kept.
  MonitorItem two;
  // Two names but a single digest: the counts differ.
  two.ScriptName = "p.sh,q.conf";
  two.ScriptMD5 = std::string(32, 'a');
  two.DownloadDomainName = server_.Prefix();
  PluginRun(two, env_);
  EXPECT_EQ(Failed(two), 1);
  EXPECT_TRUE(GetCurrentLatencyMap().count("p.sh,q.conf"));
  EXPECT_EQ(server_.Requests().size(), requests);
}

TEST_F(PluginRunTest, SecondFileIsCheckedButOnlyTheFirstRuns) {
  std::string conf = "threshold=3\n";
  std::string script = "#!/bin/sh\n. \"$(dirname \"$0\")/multi.conf\"\n"
                       "echo \"[{\\\"Value\\\":$threshold}]\"\n";
  server_.Put("multi.sh", script);
  server_.Put("multi.conf", conf);
  MonitorItem item = Serve("multi.sh", script);
  item.ScriptName = "multi.sh,multi.conf";
  item.ScriptMD5 = Md5Hex(script) + "," + Md5Hex(conf);
  PluginRun(item, env_);
  ASSERT_EQ(sent_.update.size(), 1u);
  EXPECT_EQ(sent_.update[0][0].Value, 3);
  EXPECT_TRUE(GetCurrentLatencyMap().count("multi.sh,multi.conf"));
  // A second run downloads nothing.
  size_t requests = server_.Requests().size();
  PluginRun(item, env_);
  EXPECT_EQ(server_.Requests().size(), requests);
}

TEST_F(PluginRunTest, SymlinkPlantedAtTheTargetIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(MakePluginDir(dir_).ok());
  std::string outside = tmp_ / "outside.txt";
  WriteText(outside, "keep me\n");
  // The link points outside the plugin directory. The run must replace the link itself and leave
  // its target's text alone.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link.sh").c_str()), 0);
  auto item = Serve("link.sh", "#!/bin/sh\necho '[]'\n");
  PluginRun(item, env_);
  EXPECT_EQ(ReadFileText(outside), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(dir_ + "/link.sh"));
  EXPECT_EQ(sent_.update.size(), 1u);
}

TEST_F(PluginRunTest, DirectoryOthersCanWriteRunsNothing) {
  std::string marker = tmp_ / "ran";
  auto item = Serve("loose.sh", "#!/bin/sh\ntouch " + marker + "\necho '[]'\n");
  ASSERT_TRUE(MakePluginDir(dir_).ok());
  // Group or other write permission on the directory, with or without the sticky bit, blocks the
  // run and counts a failure.
  for (mode_t mode : {0777, 0775, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    int64_t failed = Failed(item);
    PluginRun(item, env_);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(Failed(item), failed + 1);
    EXPECT_TRUE(sent_.update.empty());
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // fixed: runs again
  PluginRun(item, env_);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(PluginRunTest, AFifoOrAForeignFileAtTheNameIsReplacedNotRun) {
  ASSERT_TRUE(MakePluginDir(dir_).ok());
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.sh").c_str(), 0600), 0);
  auto fifo = Serve("fifo.sh", "#!/bin/sh\necho '[]'\n");
  PluginRun(fifo, env_);  // would block for good if the check opened the FIFO to read it
  // The FIFO is replaced by the downloaded regular file.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/fifo.sh"));
  // A file with the right digest that group or others may write is not trusted either.
  std::string body = "#!/bin/sh\necho '[]'\n";
  auto loose = Serve("loose-file.sh", body);
  WriteText(dir_ + "/loose-file.sh", body);
  ASSERT_EQ(::chmod((dir_ + "/loose-file.sh").c_str(), 0777), 0);
  size_t requests = server_.Requests().size();
  PluginRun(loose, env_);
  // A matching digest is not enough: a file that group or others can write is fetched again and
  // reinstalled as 0755.
  EXPECT_EQ(server_.Requests().size(), requests + 1);  // downloaded again
  EXPECT_EQ(fs::status(dir_ + "/loose-file.sh").permissions() & fs::perms::all, fs::perms(0755));
  // One batch for fifo.sh and one for loose-file.sh.
  EXPECT_EQ(sent_.update.size(), 2u);
}

// Two plugins naming one file with two digests, run side by side: each run executes its own
// script, never the one the other plugin has just installed.
TEST_F(PluginRunTest, ItemsSharingANameEachRunTheirOwnScript) {
  const std::string a = "#!/bin/sh\necho '[{\"Value\":1}]'\n";
  const std::string b = "#!/bin/sh\necho '[{\"Value\":2}]'\n";
  MonitorItem ia = Serve("shared.sh", a);
  ia.MetricName = "from.a";
  MonitorItem ib = ia;
  ib.ScriptMD5 = Md5Hex(b);
  ib.MetricName = "from.b";
  // Each plugin's file comes from its own download prefix.
  ScriptServer other;
  other.Put("shared.sh", b);
  ib.DownloadDomainName = other.Prefix();
  // 25 runs on each of two threads, each with its own prefix and digest, so the two keep replacing
  // shared.sh under each other.
  auto loop = [&](const MonitorItem& item) {
    for (int i = 0; i < 25; ++i) PluginRun(item, env_);
  };
  std::thread ta(loop, ia), tb(loop, ib);
  ta.join();
  tb.join();
  std::lock_guard lock(sent_.mu);
  ASSERT_EQ(sent_.update.size(), 50u);
  for (const auto& batch : sent_.update) {
    ASSERT_EQ(batch.size(), 2u);  // the record and the time-out sample
    // from.a must carry 1 and from.b must carry 2; a mismatch would mean a run executed the other
    // plugin's script.
    EXPECT_EQ(batch[0].Value, batch[0].Metric == "from.a" ? 1 : 2) << batch[0].Metric;
  }
}

TEST(PluginTimeLimit, ZeroOrNegativeMeansThirtySeconds) {
  for (auto [given, want] : {std::pair<int64_t, int64_t>{0, 30}, {-5, 30}, {7, 7}}) {
    MonitorItem item;
    item.ScriptTimeout = given;
    // Zero or negative values become 30 seconds; positive ones are kept.
    EXPECT_EQ(PluginTimeLimitSeconds(item), want);
  }
}

TEST(PluginFiles, PathsAndUrls) {
  EXPECT_EQ(PluginPath("/a/plugin", "x.sh"), "/a/plugin/x.sh");
  // A trailing slash on the directory is not doubled in the path.
  EXPECT_EQ(PluginPath("/a/plugin/", "x.sh"), "/a/plugin/x.sh");
  // Space, percent and slash become %20, %25 and %2F, and é becomes its two UTF-8 bytes %C3%A9;
  // letters and the dot stay as they are.
  EXPECT_EQ(PercentEncode("a b%/é.sh"), "a%20b%25%2F%C3%A9.sh");
}

}  // namespace

// The configuration check (-t): problems named by key, nothing created, the example accepted.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "main/check.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Joins the problems one per line for failure messages.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

}  // namespace

TEST(ConfigCheck, ProblemsNameTheirKeyAndNothingIsCreated) {
  TempDir tmp;
  Write(tmp.path() + "/file", "x");
  const std::string base = tmp.path();
  struct Case {
    std::string name, json;
    std::vector<std::string> want;  // each problem's beginning, in order
  } cases[] = {
      {"not json", "{", {""}},
      {"wrong type", R"({"package": {"size": "10", "frequency": 10}})", {"json: cannot unmarshal"}},
      {"frequency", R"({"log": {"logprefix": "agent"}, "zk": "z", "package": {"frequency": 0}})",
       {"package.frequency"}},
      {"prefix and zk",
       R"({"log": {"logprefix": "vostrel_", "logdir": ")" + base + R"(/log"}, "package": {"frequency": 10}})",
       {"log.logprefix", "zk"}},
      {"directories",
       R"({"zk": "z", "log": {"logprefix": "agent", "logdir": ")" + base + R"(/file/log"},
           "plugin": {"dir": ")" + base + R"(/file"},
           "resend": {"enabled": true, "datadir": "", "splittime": 300, "retentiontime": 3600},
           "http": {"enabled": true, "listen_port": 70000},
           "package": {"frequency": 10}})",
       {"http.listen_port", "log.logdir", "resend.datadir", "plugin.dir"}},
      {"root plugin dir", R"({"zk": "z", "plugin": {"dir": "/tmp/.."}, "package": {"frequency": 10}})",
       {"plugin.dir must not be the root directory"}},
      {"spool size", R"({"zk": "z", "resend": {"maxsize": 0}, "package": {"frequency": 10}})",
       {"resend.maxsize"}},
      {"spool free share", R"({"zk": "z", "resend": {"minfree": 100}, "package": {"frequency": 10}})",
       {"resend.minfree"}},
      {"unknown keys first, then the rest; no token",
       R"({"zk": "z", "log": {"logprefix": "agent"}, "transfer": {"intervall": 5, "enabled": true},
           "package": {"frequncy": 10, "frequency": 10}})",
       {"transfer.intervall: unknown key (did you mean transfer.interval?)",
        "package.frequncy: unknown key (did you mean package.frequency?)", "transfer.token"}},
      {"tls files", R"({"zk": "z", "log": {"logprefix": "agent", "logdir": ")" + base + R"(/log"},
           "tls": {"enabled": true, "ca_file": ")" + base + R"(/file"}, "package": {"frequency": 10}})",
       {"tls.ca_file " + base + "/file: no PEM certificate"}},
  };
  // An empty expected beginning matches any text, so "not json" only asks for exactly one problem.
  // In "directories", paths under the regular file named file cannot be directories and port 70000
  // lies above 65535. The listed order puts http.listen_port first even though it comes last in
  // the JSON. "/tmp/.." is refused as the root, so the path is judged after resolution. Unknown
  // keys come first in the order they appear, then the missing transfer.token. A ca_file holding
  // only x is refused for having no PEM certificate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = base + "/cfg.json";
    Write(path, c.json);
    // Counts the top-level entries of base. An equal count after the check shows it created
    // nothing there, such as a log directory.
    auto before = std::distance(fs::directory_iterator(base), fs::directory_iterator());
    auto got = CheckConfigFile(path);
    ASSERT_EQ(got.size(), c.want.size()) << Joined(got);
    // Each problem must start with the expected beginning at the same position.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), before);
  }
  // A missing file gives exactly one problem.
  EXPECT_EQ(CheckConfigFile(base + "/missing.json").size(), 1u);
}

TEST(ConfigCheck, ExampleConfigurationPassesWithTheBinary) {
  TempDir tmp;
  // The example shipped with the sources must pass the check when it is run through the binary
  // with -t.
  fs::copy_file(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json", tmp.path() + "/cfg.json");
  std::string agent = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  std::string cmd = "cd '" + tmp.path() + "' && '" + agent + "' -t -c cfg.json >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::ifstream out(tmp.path() + "/out.txt");
  std::string line;
  std::getline(out, line);
  // Only the first line of standard output is compared.
  EXPECT_EQ(line, "configuration ok");
  // Nothing but the check's own files: no log, spool or plugin directory.
  EXPECT_FALSE(fs::exists(tmp.path() + "/log"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/data"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/plugin"));

  // A configuration with only prefix x and a frequency must fail the check with status 1.
  std::ofstream(tmp.path() + "/bad.json") << R"({"log": {"logprefix": "x"}, "package": {"frequency": 10}})";
  cmd = "cd '" + tmp.path() + "' && '" + agent + "' -t -c bad.json >out.txt 2>err.txt";
  rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

namespace {

struct RunOutput {
  int status = -1;
  std::string out, err;
};

// Runs `agent -T` on a fixture host tree in a fresh directory.
RunOutput TestRun(const std::string& dir, const std::string& host) {
  // Overwrite, because one directory can serve more than one run, as the second TestRun call below
  // does.
  fs::copy_file(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json", dir + "/cfg.json",
                fs::copy_options::overwrite_existing);
  std::string agent = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  // The fixture tree is passed through AGENT_HOST_ROOT as AGENT_TESTDATA_DIR/host/<host>.
  std::string cmd = "cd '" + dir + "' && AGENT_HOST_ROOT='" + std::string(AGENT_TESTDATA_DIR) +
                    "/host/" + host + "' '" + agent + "' -T -c cfg.json >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  RunOutput r;
  // -1 when the process did not exit normally.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream o(dir + "/out.txt"), e(dir + "/err.txt");
  r.out.assign(std::istreambuf_iterator<char>(o), {});
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  return r;
}

}  // namespace

TEST(TestRun, PrintsEverySampleOnceAndNamesFailedCollectors) {
  TempDir tmp;
  RunOutput ok = TestRun(tmp.path(), "test_run");
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Samples of the fixture's files, one JSON object per line, stamped like the collection loop.
  for (const char* want : {R"({"Metric":"sys.host.memory.used.percent","Endpoint":"127.0.0.1","Value":25,)",
                           R"({"Metric":"sys.host.loadavg1min","Endpoint":"127.0.0.1","Value":0.5,)",
                           R"("Tags":"iface=eth0")"}) {
    EXPECT_NE(ok.out.find(want), std::string::npos) << want << "\n" << ok.out;
  }
  size_t lines = 0;
  // Each found line feed moves the search past itself, so every one is counted.
  for (size_t p = 0; (p = ok.out.find('\n', p)) != std::string::npos; ++p) ++lines;
  EXPECT_GT(lines, 10u);
  EXPECT_EQ(ok.out.find("\n\n"), std::string::npos);
  // Nothing written besides the outputs: no log, no spool.
  EXPECT_FALSE(fs::exists(tmp.path() + "/log"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/data"));

  // With the collect_garbage fixture, the memory and load collectors fail. Both are named on
  // standard error, and the run ends with status 1.
  RunOutput bad = TestRun(tmp.path(), "collect_garbage");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("collector funcs.MemMetrics failed"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("collector funcs.LoadAvgMetrics failed"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("[ERROR][funcs][MemMetrics] get memory info failed"), std::string::npos);
}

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
           "resend": {"enabled": true, "datadir": ""},
           "http": {"enabled": true, "listen_port": 70000},
           "package": {"frequency": 10}})",
       {"http.listen_port", "log.logdir", "resend.datadir", "plugin.dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = base + "/cfg.json";
    Write(path, c.json);
    auto before = std::distance(fs::directory_iterator(base), fs::directory_iterator());
    auto got = CheckConfigFile(path);
    ASSERT_EQ(got.size(), c.want.size()) << Joined(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), before);
  }
  EXPECT_EQ(CheckConfigFile(base + "/missing.json").size(), 1u);
}

TEST(ConfigCheck, ExampleConfigurationPassesWithTheBinary) {
  TempDir tmp;
  fs::copy_file(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json", tmp.path() + "/cfg.json");
  std::string agent = std::string(AGENT_BINARY_DIR) + "/bin/agent";
  std::string cmd = "cd '" + tmp.path() + "' && '" + agent + "' -t -c cfg.json >out.txt 2>err.txt";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::ifstream out(tmp.path() + "/out.txt");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "configuration ok");
  // Nothing but the check's own files: no log, spool or plugin directory.
  EXPECT_FALSE(fs::exists(tmp.path() + "/log"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/data"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/plugin"));

  std::ofstream(tmp.path() + "/bad.json") << R"({"log": {"logprefix": "x"}, "package": {"frequency": 10}})";
  cmd = "cd '" + tmp.path() + "' && '" + agent + "' -t -c bad.json >out.txt 2>err.txt";
  rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

/*
 * Checks how the agent's command line is parsed: short and double-dash flags, values given as the
 * next argument or after '=', the fallback config path, and the error texts for bad flags. It also
 * checks where the default config file is found from the program's own path.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(ParseOptions, FormsAndErrors) {
  auto o = ParseOptions({"-c", "a.json", "-u", "-d=xyz"}, "def");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->config, "a.json");
  EXPECT_TRUE(o->upload);
  EXPECT_EQ(o->data, "xyz");
  EXPECT_FALSE(o->version);

  // With no arguments, the config path is the second argument passed to ParseOptions.
  EXPECT_EQ(ParseOptions({}, "def")->config, "def");
  EXPECT_EQ(ParseOptions({"--c=x.json", "-v"}, "def")->config, "x.json");
  EXPECT_TRUE(ParseOptions({"-h"}, "def")->help);
  EXPECT_EQ(ParseOptions({"-x"}, "def").error().text, "flag provided but not defined: -x");
  // A flag that takes a value is an error when it comes last, rather than getting an empty value.
  EXPECT_EQ(ParseOptions({"-c"}, "def").error().text, "flag needs an argument: -c");
}

TEST(DefaultConfigPath, TwoLevelsAboveTheProgram) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  // For a relative program such as './agent' or a bare 'agent', the expected path is etc/cfg.json
  // under the current directory itself.
  EXPECT_EQ(DefaultConfigPath("./agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("agent"), cwd + "/etc/cfg.json");
}

// The Prometheus module: gauges, families, the registry and its text exposition, checked by
// promtool when it is installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "funcs/gauges.h"
#include "prom/prom.h"
#include "support/temp_dir.h"

namespace {

// Runs promtool check metrics on text; returns its exit status and output.
int PromtoolCheck(const std::string& text, std::string* output) {
  // Writes the text to a temporary file and feeds it to promtool on standard input, with standard
  // error merged into the captured output; the output is appended to, not cleared, and the return
  // value is the raw status from pclose, so 0 means promtool exited 0, while -1 means popen
  // failed.
  TempDir dir;
  std::string in = dir / "metrics.prom";
  std::ofstream(in) << text;
  std::string cmd = "promtool check metrics < " + in + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  return ::pclose(p);
}

// The shell builtin "command -v" exits 0 only when promtool is on the PATH.
bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

}  // namespace

TEST(CollectProm, ExpositionText) {
  prom::Registry reg;
  // The namespace, subsystem and name are joined with underscores, giving the family
  // sys_host_loadavg1min seen in the expected text.
  prom::Gauge single(prom::GaugeOpts{"sys", "host", "loadavg1min", "node load avg 1 min"});
  prom::GaugeVec family("sys_host_cpu_usage", "node cpu usage", {"cpu"});
  prom::GaugeVec two("sys_host_disk_df_free", "help with \\ and\nline", {"device", "mount"});
  prom::GaugeVec empty("sys_host_unused", "never set", {"x"});
  ASSERT_TRUE(reg.Register(&single).ok());
  ASSERT_TRUE(reg.Register(&family).ok());
  ASSERT_TRUE(reg.Register(&two).ok());
  ASSERT_TRUE(reg.Register(&empty).ok());
  // Registering the same collector twice fails, and so does a different collector whose name is
  // already taken.
  EXPECT_FALSE(reg.Register(&family).ok());
  prom::Gauge clash("sys_host_cpu_usage", "");
  EXPECT_FALSE(reg.Register(&clash).ok());

  single.Set(0.52);
  family.WithLabelValues({"cpu1"}).Set(12.5);
  // The child labelled "cpu" sorts before "cpu0" and "cpu1", so children are listed by label
  // value, not by when they were set.
  family.WithLabelValues({"cpu"}).Set(1e-7);
  family.WithLabelValues({"cpu0"}).Add(3);
  family.WithLabelValues({"cpu0"}).Inc();
  // A child with the wrong number of label values is never created: after "cpu" is deleted below,
  // size() is 2 (cpu0 and cpu1).
  family.WithLabelValues({"too", "many"}).Set(99);  // wrong arity: never rendered
  // Label values escape backslash, double quote and newline, while help text escapes only
  // backslash and newline; NaN and infinity are written as NaN and +Inf.
  two.WithLabelValues({"/dev/sda1", "/a \"quoted\"\\path\n"}).Set(std::nan(""));
  two.WithLabelValues({"/dev/sdb", "/"}).Set(std::numeric_limits<double>::infinity());

  // Families come out sorted by name, and the "empty" family with no children prints no HELP or
  // TYPE lines at all.
  EXPECT_EQ(reg.Gather(),
            "# HELP sys_host_cpu_usage node cpu usage\n"
            "# TYPE sys_host_cpu_usage gauge\n"
            "sys_host_cpu_usage{cpu=\"cpu\"} 1e-07\n"
            "sys_host_cpu_usage{cpu=\"cpu0\"} 4\n"
            "sys_host_cpu_usage{cpu=\"cpu1\"} 12.5\n"
            "# HELP sys_host_disk_df_free help with \\\\ and\\nline\n"
            "# TYPE sys_host_disk_df_free gauge\n"
            "sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/a \\\"quoted\\\"\\\\path\\n\"} NaN\n"
            "sys_host_disk_df_free{device=\"/dev/sdb\",mount=\"/\"} +Inf\n"
            "# HELP sys_host_loadavg1min node load avg 1 min\n"
            "# TYPE sys_host_loadavg1min gauge\n"
            "sys_host_loadavg1min 0.52\n");

  // Deleting returns true only if the child existed, so a second delete of the same values returns
  // false.
  EXPECT_TRUE(family.DeleteLabelValues({"cpu"}));
  EXPECT_FALSE(family.DeleteLabelValues({"cpu"}));
  EXPECT_EQ(family.size(), 2u);
  EXPECT_TRUE(reg.Unregister(&two));
  EXPECT_FALSE(reg.Unregister(&clash));
  // Reset drops every child, so the family vanishes from the output the same way "empty" does.
  family.Reset();
  EXPECT_EQ(reg.Gather(),
            "# HELP sys_host_loadavg1min node load avg 1 min\n"
            "# TYPE sys_host_loadavg1min gauge\n"
            "sys_host_loadavg1min 0.52\n");
}

TEST(CollectProm, AgentGaugesNamesAndPromtool) {
  prom::Registry reg;
  // Registering the exported set a second time fails, but RegisterMemGauges may be repeated;
  // neither call registers the TCP connection or soft-IRQ gauges.
  ASSERT_TRUE(RegisterExportedGauges(reg).ok());
  RegisterMemGauges(reg);
  RegisterMemGauges(reg);  // a second time is harmless
  EXPECT_FALSE(RegisterExportedGauges(reg).ok());
  EXPECT_FALSE(reg.IsRegistered(&ProTcpConnCount));
  EXPECT_FALSE(reg.IsRegistered(&ProCpuSoftIrqHigher50));
  // The fully qualified name keeps the capital W of "Write".
  EXPECT_EQ(ProIoWriteBytes.FQName(), "sys_host_disk_io_Write_bytes");
  EXPECT_EQ(ProTopProcessOpenFile.FQName(), "sys_host_top_process_open_file_num");

  // The gauges this part of the agent sets: CPU, memory, load.
  ProCpuUsage.WithLabelValues({"cpu0"}).Set(12.3456);
  ProcCpuIdle.WithLabelValues({"cpu"}).Set(87.6);
  ProMemUsed.Set(2000000);
  ProMemUsedPercent.Set(25);
  ProLoadAvg1Min.Set(0.52);
  std::string text = reg.Gather();
  EXPECT_NE(text.find("sys_host_cpu_usage{cpu=\"cpu0\"} 12.3456\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP sys_host_memory_used node memory used\n"), std::string::npos);
  // A plain gauge that was registered but never set is still rendered, with value 0.
  EXPECT_NE(text.find("sys_host_loadavg5min 0\n"), std::string::npos);

  // The skip comes after the string checks, so those checks still run on hosts without promtool.
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  std::string out;
  EXPECT_EQ(PromtoolCheck(text, &out), 0) << out << "\n" << text;
}

/*
 * Holds the fixed catalogue of built-in metric names, each with a Chinese display name and an
 * English annotation, grouped by kind, and renders it as JSON. Build fills the map once.
 * MetricOverview keeps that single copy for the life of the process and hands out a reference.
 * MetricOverviewJson walks it in key order, writing an array of three-key objects per group and
 * null for a group without entries.
 */
#include "define/metric.h"

#include "common/json.h"

namespace {

// Entries keep the order written here inside each group. The map orders groups by key, so their
// order in this function does not matter.
std::map<std::string, std::vector<Metric>> Build() {
  std::map<std::string, std::vector<Metric>> m;
  m["cpu"] = {
      {"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"},
      {"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"},
      {"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"},
      {"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"},
      {"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"},
      {"sys.host.cpu.user", "cpu用户态时间", "cpu user time"},
      {"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"},
      {"sys.host.cpu.system", "cpu内核态时间", "cpu system time"},
      {"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"},
      {"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"},
      {"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"},
      {"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"},
      {"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"},
      {"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"},
  };
  m["disk"] = {
      {"sys.host.disk.df.used", "磁盘使用量", "disk used"},
      {"sys.host.disk.df.free", "磁盘空闲量", "disk free"},
      {"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"},
      {"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"},
      {"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"},
      {"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"},
      {"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"},
      {"sys.host.disk.inodes.free.percent", "磁盘inode空闲率", "disk inode free percent"},
      {"sys.host.disk.inodes.used.percent", "磁盘inode使用率", "disk inode used percent"},
  };
  m["io"] = {
      {"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"},
      {"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"},
      {"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数", "disk read requests merged per second"},
      {"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)", "disk io util percent"},
      {"sys.host.disk.io.await", "磁盘平均IO延迟", "disk io average wait time"},
      {"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"},
      {"sys.host.disk.io.write.requests", "磁盘写请求数", "disk write requests"},
      {"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数", "disk write requests merged per second"},
  };
  m["load"] = {
      {"sys.host.loadavg1min", "CPU1分钟平均负载", "cpu load average in past 1 min"},
      {"sys.host.loadavg5min", "CPU5分钟平均负载", "cpu load average in past 5 min"},
      {"sys.host.loadavg15min", "CPU15分钟平均负载", "cpu load average in past 15 min"},
  };
  // These groups are listed with no entries so that they still appear as keys; MetricOverviewJson
  // writes them as null rather than an empty array.
  m["net"] = {};
  m["memory"] = {};
  m["socket"] = {};
  m["process"] = {
      {"sys.host.process.etime", "进程运行时间", "process execute time"},
      {"sys.host.process.open.file", "进程打开文件数", "process open file"},
      {"sys.host.process.rss", "进程占用内存RSS", "process memory rss"},
      {"sys.host.process.alive", "进程是否存活", "process alive"},
      {"sys.host.process.memory.usage", "进程内存使用率", "process memory usage"},
      {"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"},
      {"sys.host.process.count.status.r", "当前进总程数(R状态)", "process total count(R)"},
      {"sys.host.process.count.status.d", "当前进总程数(D状态)", "process total count(D)"},
      {"sys.host.process.count.status.s", "当前进总程数(S状态)", "process total count(S)"},
      {"sys.host.process.count.status.z", "当前进总程数(Z状态)", "process total count(Z)"},
  };
  m["kernel_log"] = {};
  m["self_monitor"] = {};
  return m;
}

}  // namespace

const std::map<std::string, std::vector<Metric>>& MetricOverview() {
  // Built on the first call (function-local static initialisation runs once, even with concurrent
  // callers) and never destroyed, so the reference stays valid during static destruction too.
  static const auto* overview = new std::map<std::string, std::vector<Metric>>(Build());
  return *overview;
}

std::string MetricOverviewJson() {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // Groups come out as cpu, disk, io, kernel_log, load, memory, net, process, self_monitor,
  // socket.
  for (const auto& [group, entries] : MetricOverview()) {  // std::map: byte order
    w.Key(group);
    // An empty group becomes "net":null, not [].
    if (entries.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const auto& e : entries) {
      // Each entry is one object with the keys Name, NameCHN and Annotation, in that order, taken
      // from the Metric fields of the same names.
      w.BeginObject();
      w.Key("Name");
      w.String(e.Name);
      w.Key("NameCHN");
      w.String(e.NameCHN);
      w.Key("Annotation");
      w.String(e.Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

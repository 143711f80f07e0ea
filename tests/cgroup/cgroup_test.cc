// The agent's own control group and nice value, on temporary cgroup trees. The limited process
// is a child started by the test, so the test runner's own priority and cgroup stay as they are.
#include "cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The v1 table has a line with too few fields and a tmpfs at /sys/fs/cgroup. Its only v1
// controller mount is cpu,cpuacct, and a cgroup2 mount sits under unified. The cases still expect
// v1 with base /sys/fs/cgroup.
constexpr char kV1Mounts[] =
    "proc /proc proc rw,nosuid 0 0\n"
    "short line\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n";
// The v2 table mounts cgroup2 at /sys/fs/cgroup and lists a v1 memory mount after it; the cases
// expect v2.
constexpr char kV2Mounts[] =
    "sysfs /sys sysfs rw 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n";

// Host memory is passed in KiB. The 64 GiB host logs as 67108864, the 256 GiB one as 268435456.
constexpr uint64_t k64GiB = 64ull * 1024 * 1024;    // KiB
constexpr uint64_t k256GiB = 256ull * 1024 * 1024;  // KiB

// Reads a whole file; a missing file gives an empty string, which the checks compare against.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so a file can be placed anywhere in a fake tree.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A child process that only sleeps; killed and reaped by the destructor.
class Sleeper {
 public:
  // The child replaces itself with sleep 600. If exec fails, _exit(127) keeps the child from
  // running the rest of the test.
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The child is killed and reaped, so no zombie outlives the fixture.
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // errno is cleared because getpriority can return -1 as a real priority; callers here only
  // compare the value.
  int Nice() const {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
  }

 private:
  // Stays -1 if fork failed; the destructor then signals nothing.
  pid_t pid_ = -1;
};

// Each test gets its own temporary tree and log, and a sleeping child whose pid is the process the
// CGroup limits.
class CGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent log goes into the test's tree, so AgentLog can read the lines back.
    ASSERT_TRUE(TryInitLogger(tmp_ / "log", "agent", ".log", 50, "DEBUG").ok());
    // Defaults: CPU 20, memory 200, both switches on.
    UseConfig(20, 200, false, false);
  }

  // Replaces the global config. Tests call it before building the CGroup whose behaviour they
  // check.
  static void UseConfig(double cpu, int32_t mem, bool cpu_off, bool mem_off) {
    auto cfg = std::make_shared<GlobalConfig>();
    cfg->limit.cpu = cpu;
    cfg->limit.memory = mem;
    cfg->limit.cpu_disable = cpu_off;
    cfg->limit.memory_disable = mem_off;
    SetConfig(cfg);
  }

  // A CGroup over root/<name> with the given mounts file, limiting the sleeper.
  CGroup Make(const std::string& name, const std::string& mounts,
              const std::string& release = "5.10.0-20-amd64") {
    // root_ moves to the newest tree, so At and Exists look at the CGroup just made.
    root_ = tmp_ / name;
    // Empty mounts leave no mounts file, which gives the read-failure case.
    if (!mounts.empty()) WriteFile(root_ + "/proc/self/mounts", mounts);
    CGroup::Options o;
    o.host = HostPaths::FromRoot(root_);
    o.pause = std::chrono::milliseconds(0);
    o.pid = child_.pid();
    // The kernel release is fixed per test, so the version check does not depend on the host.
    o.uname = [release]() -> Result<std::string> { return release; };
    return CGroup(std::move(o));
  }

  std::string AgentLog() {
    // Flushing first makes sure lines still queued in the logger are in the file before it is
    // read.
    FlushLogs(std::chrono::seconds(10));
    return Slurp(LoggerCurrentFile());
  }
  std::string At(const std::string& rel) { return Slurp(root_ + rel); }
  bool Exists(const std::string& rel) { return fs::exists(root_ + rel); }
  std::string Pid() const { return std::to_string(child_.pid()); }

  TempDir tmp_;
  std::string root_;
  Sleeper child_;
};

}  // namespace

TEST_F(CGroupTest, MountPointLayouts) {
  struct Case {
    const char* name;
    std::string mounts;
    bool v2;
    const char* dir;
    const char* cpu;
    const char* mem;
  } cases[] = {
      {"v1", kV1Mounts, false, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/talvex_agent",
       "/sys/fs/cgroup/memory/talvex_agent"},
      {"v2", kV2Mounts, true, "/sys/fs/cgroup", "/sys/fs/cgroup/talvex_agent",
       "/sys/fs/cgroup/talvex_agent"},
      // Fields are split on single blanks: a doubled blank shifts the type out of place.
      {"single_blanks", "cgroup  /x cgroup2 rw\ncgroup2 /y cgroup2 rw\n", true, "/y",
       "/y/talvex_agent", "/y/talvex_agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own tree, named after the case.
    CGroup cg = Make(c.name, c.mounts);
    ASSERT_TRUE(cg.findCGroupsMountPoint().ok());
    EXPECT_EQ(cg.IsCgroupV2(), c.v2);
    // The expected paths all sit under root_, so every lookup went through the fake host root.
    EXPECT_EQ(cg.CGroupDir(), root_ + c.dir);
    EXPECT_EQ(cg.CGroupDirCpu(), root_ + c.cpu);
    EXPECT_EQ(cg.CGroupDirMem(), root_ + c.mem);
  }

  // A table with no cgroup or cgroup2 entry gives this exact error text.
  CGroup none = Make("none", "proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
  auto st = none.findCGroupsMountPoint();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "neither cgroup v1 nor v2 is mounted");

  // With no mounts file, the read failure is both returned and logged.
  CGroup missing = Make("missing", "");
  EXPECT_FALSE(missing.findCGroupsMountPoint().ok());
  EXPECT_NE(AgentLog().find("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: "),
            std::string::npos);
}

TEST_F(CGroupTest, CpuQuotaOnBothVersions) {
  struct Case {
    double cpu;
    const char* quota;
  } cases[] = {{20, "20000"}, {0.5, "1000"}, {150.9, "150000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    // The memory switch is off, so only the CPU controller is touched.
    UseConfig(c.cpu, 200, false, true);
    // The tree name joins quota and percentage, keeping each case's files apart.
    CGroup v1 = Make("v1_" + std::string(c.quota) + std::to_string(c.cpu), kV1Mounts);
    v1.SetCGroupSwitch();
    v1.StartCGroup(k64GiB);
    EXPECT_EQ(At("/sys/fs/cgroup/cpu/talvex_agent/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(At("/sys/fs/cgroup/cpu/talvex_agent/cpu.cfs_quota_us"), c.quota);
    EXPECT_EQ(At("/sys/fs/cgroup/cpu/talvex_agent/cgroup.procs"), Pid());
    EXPECT_FALSE(Exists("/sys/fs/cgroup/memory/talvex_agent"));  // memory switch off

    CGroup v2 = Make("v2_" + std::string(c.quota) + std::to_string(c.cpu), kV2Mounts);
    v2.SetCGroupSwitch();
    v2.StartCGroup(k64GiB);
    // v2 writes quota and period together into cpu.max, separated by a blank.
    EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/cpu.max"), std::string(c.quota) + " 100000");
    EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/cgroup.procs"), Pid());
    EXPECT_FALSE(Exists("/sys/fs/cgroup/talvex_agent/memory.max"));
  }
}

TEST_F(CGroupTest, MemoryLimitByHostSize) {
  struct Case {
    const char* name;
    int32_t mem;
    uint64_t total;
    const char* bytes;
    const char* info;  // expected INFO line, "" for none
  } cases[] = {
      {"host64", 200, k64GiB, "209715200",
       "[cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as 209715200"},
      {"host256", 200, k256GiB, "1073741824",
       "[cgroup][StartCGroup] Memory > 127GB, 268435456, set cgroup limit memory as 1GB"},
      {"unknown", 200, 0, "209715200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(20, c.mem, true, false);
    // A fresh log file per case, so the no-log check sees only this case.
    ASSERT_TRUE(TryInitLogger(tmp_ / (std::string("log_") + c.name), "agent", ".log", 50, "DEBUG").ok());
    CGroup v1 = Make(std::string("v1_") + c.name, kV1Mounts);
    v1.SetCGroupSwitch();
    v1.StartCGroup(c.total);
    EXPECT_EQ(At("/sys/fs/cgroup/memory/talvex_agent/memory.limit_in_bytes"), c.bytes);
    EXPECT_EQ(At("/sys/fs/cgroup/memory/talvex_agent/cgroup.procs"), Pid());
    EXPECT_FALSE(Exists("/sys/fs/cgroup/cpu/talvex_agent"));  // CPU switch off

    CGroup v2 = Make(std::string("v2_") + c.name, kV2Mounts);
    v2.SetCGroupSwitch();
    v2.StartCGroup(c.total);
    EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/memory.max"), c.bytes);
    // v2 also sets swap.max to the memory limit.
    EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/memory.swap.max"), c.bytes);
    EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/cgroup.procs"), Pid());
    EXPECT_FALSE(Exists("/sys/fs/cgroup/talvex_agent/cpu.max"));

    std::string log = AgentLog();
    if (*c.info) {
      EXPECT_NE(log.find(std::string("[INFO]") + c.info + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[cgroup][StartCGroup] Memory"), std::string::npos) << log;
    }
  }
}

TEST_F(CGroupTest, LimitWithoutAValueIsNoLimit) {
  // A limit section without values (or with values of 0 or less) limits nothing, and says so.
  struct Case {
    const char* name;
    double cpu;
    int32_t mem;
    // Each flag says whether that controller gets limit files and the process.
    bool cpu_limited, mem_limited;
  } cases[] = {
      {"empty_section", 0, 0, false, false},
      {"negative", -3, -1, false, false},
      {"cpu_only", 20, 0, true, false},
      {"memory_only", 0, 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfig(c.cpu, c.mem, false, false);
    ASSERT_TRUE(TryInitLogger(tmp_ / (std::string("log_") + c.name), "agent", ".log", 50, "DEBUG").ok());
    CGroup v1 = Make(std::string("v1_") + c.name, kV1Mounts);
    v1.SetCGroupSwitch();
    v1.StartCGroup(k64GiB);
    EXPECT_EQ(Exists("/sys/fs/cgroup/cpu/talvex_agent/cpu.cfs_quota_us"), c.cpu_limited);
    EXPECT_EQ(Exists("/sys/fs/cgroup/cpu/talvex_agent/cgroup.procs"), c.cpu_limited);
    EXPECT_EQ(Exists("/sys/fs/cgroup/memory/talvex_agent/memory.limit_in_bytes"), c.mem_limited);
    EXPECT_EQ(Exists("/sys/fs/cgroup/memory/talvex_agent/cgroup.procs"), c.mem_limited);

    CGroup v2 = Make(std::string("v2_") + c.name, kV2Mounts);
    v2.SetCGroupSwitch();
    v2.StartCGroup(k64GiB);
    EXPECT_EQ(Exists("/sys/fs/cgroup/talvex_agent/cpu.max"), c.cpu_limited);
    EXPECT_EQ(Exists("/sys/fs/cgroup/talvex_agent/memory.max"), c.mem_limited);
    // On v2 both controllers share one group, so it gets the process if either controller is
    // limited.
    EXPECT_EQ(Exists("/sys/fs/cgroup/talvex_agent/cgroup.procs"), c.cpu_limited || c.mem_limited);

    std::string log = AgentLog();
    // Each unlimited controller leaves its own "limit.<name> is" log line.
    EXPECT_EQ(log.find("limit.cpu is") != std::string::npos, !c.cpu_limited) << log;
    EXPECT_EQ(log.find("limit.memory is") != std::string::npos, !c.mem_limited) << log;
  }
}

TEST_F(CGroupTest, NiceIsSetWhateverTheSwitches) {
  struct Case {
    const char* name;
    bool cpu_off, mem_off;
    const char* release;
    const char* stderr_line;
  } cases[] = {
      {"both_off", true, true, "5.10.0-20-amd64",
       "[cgroup][SetCGroupSwitch] cgroup is on, release version: 5.10.0-20-amd64\n"},
      {"kernel_2_6", false, false, "2.6.32-754.el6.x86_64",
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper child;
    // The child must not already run at -5, or the later check could not show a change.
    ASSERT_NE(child.Nice(), -5);  // whatever niceness the test runs at
    UseConfig(20, 200, c.cpu_off, c.mem_off);
    CGroup::Options o;
    root_ = tmp_ / c.name;
    WriteFile(root_ + "/proc/self/mounts", kV1Mounts);
    o.host = HostPaths::FromRoot(root_);
    o.pause = std::chrono::milliseconds(0);
    o.pid = child.pid();
    std::string release = c.release;
    o.uname = [release]() -> Result<std::string> { return release; };
    CGroup cg(std::move(o));
    // A leftover empty directory of an earlier run is removed whatever the switches say.
    fs::create_directories(root_ + "/sys/fs/cgroup/cpu/talvex_agent");

    ::testing::internal::CaptureStderr();
    // SetCGroupSwitch prints the release and whether cgroup is on to stderr. For 5.10 it says on
    // even with both settings off; for 2.6.32 it says off even with both on. Either way both
    // switches end up off.
    cg.SetCGroupSwitch();
    cg.DeleteCGroupsMountPoint();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
    EXPECT_NE(err.find("[cgroup][removeFile] remove file: " + root_ +
                       "/sys/fs/cgroup/cpu/talvex_agent\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(cg.ReleaseVersion(), c.release);
    EXPECT_FALSE(cg.CGroupCpuSwitch());
    EXPECT_FALSE(cg.CGroupMemSwitch());

    cg.StartCGroup(k64GiB);
    // With no group made at all, StartCGroup still sets nice -5.
    EXPECT_EQ(child.Nice(), -5);
    EXPECT_FALSE(Exists("/sys/fs/cgroup/cpu/talvex_agent"));
    EXPECT_FALSE(Exists("/sys/fs/cgroup/memory/talvex_agent"));
  }
  EXPECT_NE(AgentLog().find("[INFO][cgroup][SetPriority] succeed to set nice: -5\n"),
            std::string::npos);
}

// A v2 root that does not hand the controllers down: the limit files cannot be written (here
// they are directories). Each failure is logged and the process is still added.
TEST_F(CGroupTest, V2LimitFilesUnwritable) {
  CGroup cg = Make("v2_unwritable", kV2Mounts);
  // Directories in place of the limit files make their opens fail.
  fs::create_directories(root_ + "/sys/fs/cgroup/talvex_agent/cpu.max");
  fs::create_directories(root_ + "/sys/fs/cgroup/talvex_agent/memory.max");
  cg.SetCGroupSwitch();
  cg.StartCGroup(k64GiB);
  EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/cgroup.procs"), Pid());
  // After memory.max fails, memory.swap.max is not written.
  EXPECT_FALSE(Exists("/sys/fs/cgroup/talvex_agent/memory.swap.max"));
  std::string log = AgentLog();
  EXPECT_NE(log.find("[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.max, open "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR][cgroup][LimitMem] failed to set cgroups memory.max, open "),
            std::string::npos)
      << log;
  // Failed limit writes do not stop the nice change.
  EXPECT_EQ(child_.Nice(), -5);
}

// v1 write order: a failed period write leaves the quota unwritten; a failed CPU membership
// leaves the memory membership unwritten.
TEST_F(CGroupTest, V1FailureOrder) {
  CGroup cg = Make("v1_fail", kV1Mounts);
  // A directory at the period file and another at the CPU membership file force both writes to
  // fail.
  fs::create_directories(root_ + "/sys/fs/cgroup/cpu/talvex_agent/cpu.cfs_period_us");
  fs::create_directories(root_ + "/sys/fs/cgroup/cpu/talvex_agent/cgroup.procs");
  cg.SetCGroupSwitch();
  cg.StartCGroup(k64GiB);
  // The failed period write leaves the quota unwritten.
  EXPECT_FALSE(Exists("/sys/fs/cgroup/cpu/talvex_agent/cpu.cfs_quota_us"));
  // The memory limit is still written: it comes before any membership, and only the CPU membership
  // failed.
  EXPECT_EQ(At("/sys/fs/cgroup/memory/talvex_agent/memory.limit_in_bytes"), "209715200");
  EXPECT_FALSE(Exists("/sys/fs/cgroup/memory/talvex_agent/cgroup.procs"));
  std::string log = AgentLog();
  EXPECT_NE(log.find("[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, "),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR][cgroup][AddTask] failed to add cpu tasks, "), std::string::npos);
}

TEST_F(CGroupTest, NoMountAndLeftoverInUse) {
  // Without any cgroup mount, the delete and start steps log and return; nice is still applied.
  CGroup none = Make("none", "proc /proc proc rw 0 0\n");
  none.SetCGroupSwitch();
  none.DeleteCGroupsMountPoint();
  none.StartCGroup(k64GiB);
  EXPECT_EQ(child_.Nice(), -5);

  // A leftover directory that still holds something is not removed; the error is reported.
  CGroup busy = Make("busy", kV2Mounts);
  // A file inside the leftover directory makes removing it fail, so the directory stays.
  WriteFile(root_ + "/sys/fs/cgroup/talvex_agent/cgroup.procs", "1");
  ::testing::internal::CaptureStdout();
  busy.DeleteCGroupsMountPoint();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The error goes to stdout as a line starting with the failed remove.
  EXPECT_EQ(out.rfind("[cgroup] remove file err: remove " + root_ + "/sys/fs/cgroup/talvex_agent: ", 0), 0u) << out;
  EXPECT_TRUE(Exists("/sys/fs/cgroup/talvex_agent/cgroup.procs"));

  std::string log = AgentLog();
  EXPECT_NE(log.find("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, neither cgroup v1 nor v2 is mounted\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR][cgroup][StartCGroup] start cgroup failed, neither cgroup v1 nor v2 is mounted\n"),
            std::string::npos);
  // The log form of this error has two blanks after the tag.
  EXPECT_NE(log.find("[ERROR][cgroup][removeFile]  remove file err: remove "), std::string::npos);
}

TEST(ServiceUnitCgroup, FindsTheServiceUnitsOwnGroup) {
  struct Case {
    const char* name;
    const char* text;
    const char* controller;
    const char* want;
  } cases[] = {
      {"v2_service", "0::/system.slice/talvex-agent.service\n", "", "/system.slice/talvex-agent.service"},
      {"v2_root", "0::/\n", "", ""},
      {"v2_session_scope", "0::/user.slice/user-0.slice/session-4.scope\n", "", ""},
      {"v2_slice_only", "0::/system.slice\n", "", ""},
      {"v2_name_is_only_suffix", "0::/system.slice/.service\n", "", ""},
      {"v2_line_missing", "1:name=systemd:/system.slice/a.service\n", "", ""},
      {"hybrid_v1_cpu", "12:memory:/system.slice/a.service\n4:cpu,cpuacct:/system.slice/a.service\n"
                        "1:name=systemd:/system.slice/a.service\n0::/system.slice/a.service\n",
       "cpu", "/system.slice/a.service"},
      {"v1_cpuacct_is_not_cpu", "4:cpuacct:/system.slice/a.service\n", "cpu", ""},
      {"v1_memory_elsewhere", "12:memory:/\n4:cpu,cpuacct:/system.slice/a.service\n", "memory", ""},
      {"v1_cpu_last_in_list", "4:cpuacct,cpu:/system.slice/a.service\n", "cpu", "/system.slice/a.service"},
      {"garbage", "no colons here\n::\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceUnitCgroup(c.text, c.controller), c.want);
  }
}

// Under systemd the limit group is made beneath the unit's group: the unit's processes move
// into it and the unit's group hands the limited controllers down. Without a unit the group
// stays at the top (the cases above).
TEST_F(CGroupTest, UnderAServiceUnitTheLimitGroupIsBeneathIt) {
  const std::string unit = "/sys/fs/cgroup/system.slice/talvex-agent.service";
  CGroup v2 = Make("v2_unit", kV2Mounts);
  WriteFile(root_ + "/proc/self/cgroup", "0::/system.slice/talvex-agent.service\n");
  // A plugin child is in the unit's group beside the agent.
  WriteFile(root_ + unit + "/cgroup.procs", Pid() + "\n4242\n");
  v2.SetCGroupSwitch();
  v2.StartCGroup(k64GiB);
  EXPECT_EQ(v2.UnitDir(), root_ + unit);
  EXPECT_EQ(v2.CGroupDirCpu(), root_ + unit + "/talvex_agent");
  // The unit's group hands both switched-on controllers down to the new group through
  // subtree_control.
  EXPECT_EQ(At(unit + "/cgroup.subtree_control"), "+cpu +memory");
  EXPECT_EQ(At(unit + "/talvex_agent/cpu.max"), "20000 100000");
  EXPECT_EQ(At(unit + "/talvex_agent/memory.max"), "209715200");
  EXPECT_EQ(At(unit + "/talvex_agent/cgroup.procs"), Pid());
  // No group is made at the top of the hierarchy when a unit is found.
  EXPECT_FALSE(Exists("/sys/fs/cgroup/talvex_agent"));
  std::string log = AgentLog();
  EXPECT_NE(log.find("[INFO][cgroup][StartCGroup] under the service unit " + root_ + unit +
                     ": limit group " + root_ + unit + "/talvex_agent\n"),
            std::string::npos)
      << log;

  // Only the switched-on controllers are handed down.
  UseConfig(20, 200, true, false);
  CGroup mem_only = Make("v2_unit_mem", kV2Mounts);
  WriteFile(root_ + "/proc/self/cgroup", "0::/system.slice/talvex-agent.service\n");
  mem_only.SetCGroupSwitch();
  mem_only.StartCGroup(k64GiB);
  // With the CPU switch off, only "+memory" is handed down.
  EXPECT_EQ(At(unit + "/cgroup.subtree_control"), "+memory");
  EXPECT_FALSE(Exists(unit + "/talvex_agent/cpu.max"));

  // v1: each controller's own unit group.
  UseConfig(20, 200, false, false);
  CGroup v1 = Make("v1_unit", kV1Mounts);
  WriteFile(root_ + "/proc/self/cgroup",
            "7:memory:/system.slice/talvex-agent.service\n"
            "3:cpu,cpuacct:/system.slice/talvex-agent.service\n"
            "1:name=systemd:/system.slice/talvex-agent.service\n");
  v1.SetCGroupSwitch();
  v1.StartCGroup(k64GiB);
  // On v1, UnitDir stays empty, yet each controller's group is made beneath that controller's unit
  // path.
  EXPECT_EQ(v1.UnitDir(), "");
  EXPECT_EQ(At("/sys/fs/cgroup/cpu/system.slice/talvex-agent.service/talvex_agent/cpu.cfs_quota_us"), "20000");
  EXPECT_EQ(At("/sys/fs/cgroup/memory/system.slice/talvex-agent.service/talvex_agent/memory.limit_in_bytes"),
            "209715200");
  EXPECT_EQ(At("/sys/fs/cgroup/memory/system.slice/talvex-agent.service/talvex_agent/cgroup.procs"), Pid());

  // Started from a login shell (a session scope): the top of the hierarchy, as without systemd.
  CGroup scope = Make("v2_scope", kV2Mounts);
  WriteFile(root_ + "/proc/self/cgroup", "0::/user.slice/user-0.slice/session-3.scope\n");
  scope.SetCGroupSwitch();
  scope.StartCGroup(k64GiB);
  EXPECT_EQ(scope.UnitDir(), "");
  EXPECT_EQ(At("/sys/fs/cgroup/talvex_agent/cgroup.procs"), Pid());
  // For a session scope nothing is made under user.slice; the group goes at the top.
  EXPECT_FALSE(Exists("/sys/fs/cgroup/user.slice"));
}

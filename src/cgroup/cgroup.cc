/*
 * Puts the process into a cgroup of its own and caps its CPU and memory there. SetCGroupSwitch
 * fills the two switches and the kernel release under mu_. StartCGroup then re-nices the process
 * and turns off each switch whose configured value is not positive. It calls
 * findCGroupsMountPoint, which fills v2_, dir_, dir_cpu_, dir_mem_ and unit_dir_, and on v2 under
 * a service unit it moves the unit's processes through EnterUnitLeaf. LimitCpu and LimitMem create
 * the group and write the limit files, and AddTask writes the pid last. Each step logs its own
 * failure and returns, so later steps go on without that limit; AgentCGroup holds the one instance
 * that the free functions at the end forward to.
 */
#include "cgroup/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file/file.h"
#include "common/format.h"
#include "config/config.h"
#include "log/log.h"
#include "toolkits/sys/kernel.h"

namespace {

// Hosts with more memory than this many KiB get kBigHostLimit in place of the configured memory
// limit; a total of 0 (unknown) skips the comparison.
constexpr uint64_t kBigHostKib = 133169152;  // 127 GiB
constexpr int64_t kBigHostLimit = 1073741824;  // 1 GiB
// A negative nice value raises priority, which setpriority refuses without the privilege to do so;
// SetPriority then logs an error and leaves the threads alone.
constexpr int kAgentNice = -5;

// Opens path for writing (created 0644, truncated) and writes text without a line end.
Status WriteCgroupFile(const std::string& path, const std::string& text) {
  // Each call opens, writes and closes on its own, so every value reaches the kernel through a
  // fresh descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(Errc::kIo, Sprintf("open %s: %s", path, std::strerror(errno)));
  size_t off = 0;
  // write may take fewer bytes than asked, so off counts what is done and the loop retries the
  // rest; an empty text still opens and truncates the file but writes nothing.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Error(Errc::kIo, Sprintf("write %s: %s", path, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is returned as an error even though every byte was accepted by write.
  if (::close(fd) != 0) {
    return Error(Errc::kIo, Sprintf("close %s: %s", path, std::strerror(errno)));
  }
  return OkStatus();
}

Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  // An existing directory is no error: create_directories then returns false without setting ec.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(Errc::kIo, Sprintf("mkdir %s: %s", dir, ec.message()));
  return OkStatus();
}

// Splits on single blanks (empty fields kept, as a plain split does).
std::vector<std::string_view> SplitBlank(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // Example: "cgroup2 /sys/fs/cgroup cgroup2 rw" gives four fields, "a  b" gives "a", "", "b", and
  // a line without a blank is its own single field.
  for (;;) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(pos));
      return out;
    }
    out.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
}

// The file's text, "" when it cannot be read.
std::string TextOrEmpty(const std::string& path) {
  // The read error is dropped, so an unreadable file and an empty one give the same result.
  auto text = ToString(path);
  return text ? std::move(*text) : std::string();
}

// The process ids of a cgroup.procs text, in order.
std::vector<std::string> ProcIds(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Only lines made wholly of digits are kept: "12\n34\n" gives "12" and "34", and blank or
    // stray lines are skipped.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
      out.emplace_back(line);
    }
  }
  return out;
}

}  // namespace

// The first line that matches decides the result, even when it gives "". Example:
// "0::/system.slice/a.service" with controller "" gives "/system.slice/a.service", and so does
// "4:cpu,cpuacct:/system.slice/a.service" with controller "cpu".
std::string ServiceUnitCgroup(std::string_view proc_self_cgroup, std::string_view controller) {
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // hierarchy-id:controller-list:path; the path may itself hold colons.
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view list = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    bool match = false;
    if (controller.empty()) {
      // Only hierarchy id "0" with an empty controller list counts for v2, so a v1 named hierarchy
      // such as "1:name=systemd:/..." never matches.
      match = id == "0" && list.empty();
    } else {
      // Whole comma-separated items are compared, so "cpu" matches "cpu,cpuacct" but not "cpuset".
      size_t pos = 0;
      for (;;) {
        size_t comma = list.find(',', pos);
        if (list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos) ==
            controller) {
          match = true;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    }
    if (!match) continue;
    // A unit's own group: a service's name is its last element. A session scope, a slice or
    // the root belongs to no service that delegated its subtree.
    constexpr std::string_view kSuffix = ".service";
    size_t slash = path.rfind('/');
    // A relative path and the bare root "/" (size below 2) are refused.
    if (path.size() < 2 || path.front() != '/' || slash == std::string_view::npos) return "";
    std::string_view last = path.substr(slash + 1);
    // The last element must be longer than ".service": "/system.slice/a.service" passes,
    // "/user.slice/session-1.scope" and "/.service" give "".
    if (last.size() <= kSuffix.size() || last.substr(last.size() - kSuffix.size()) != kSuffix) {
      return "";
    }
    // The path is appended to the mount directory to build directories that are created and
    // written, so any element starting with ".." is refused.
    if (path.find("/..") != std::string_view::npos) return "";
    return std::string(path);
  }
  // No matching line, including an empty text, gives "".
  return "";
}

CGroup::CGroup(Options opts) : opts_(std::move(opts)) {}

// A pid of 0 or below in the options falls back to the calling process.
pid_t CGroup::Pid() const { return opts_.pid > 0 ? opts_.pid : ::getpid(); }

// Each accessor copies its field under mu_, so a reader never sees a half-written string while
// start-up code updates it.
bool CGroup::CGroupCpuSwitch() const {
  std::lock_guard l(mu_);
  return cpu_switch_;
}
bool CGroup::CGroupMemSwitch() const {
  std::lock_guard l(mu_);
  return mem_switch_;
}
std::string CGroup::ReleaseVersion() const {
  std::lock_guard l(mu_);
  return release_;
}
bool CGroup::IsCgroupV2() const {
  std::lock_guard l(mu_);
  return v2_;
}
std::string CGroup::CGroupDir() const {
  std::lock_guard l(mu_);
  return dir_;
}
std::string CGroup::CGroupDirCpu() const {
  std::lock_guard l(mu_);
  return dir_cpu_;
}
std::string CGroup::CGroupDirMem() const {
  std::lock_guard l(mu_);
  return dir_mem_;
}
std::string CGroup::UnitDir() const {
  std::lock_guard l(mu_);
  return unit_dir_;
}

void CGroup::SetCGroupSwitch() {
  auto cfg = Config();
  {
    std::lock_guard l(mu_);
    // The switches come from the configuration first and keep these values when the release cannot
    // be read below.
    cpu_switch_ = !cfg->limit.cpu_disable;
    mem_switch_ = !cfg->limit.memory_disable;
  }
  // opts_.uname, when set, replaces the system source of the release; the call runs without mu_
  // held.
  auto rel = opts_.uname ? opts_.uname() : KernelRelease();
  if (!rel) {
    ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", rel.error());
    return;
  }
  std::lock_guard l(mu_);
  release_ = *rel;
  // Any release starting with "2.6", such as "2.6.32-754.el6", turns both switches off; an empty
  // or shorter release does not match.
  if (release_.compare(0, 3, "2.6") == 0) {
    cpu_switch_ = false;
    mem_switch_ = false;
    LOGPRINTF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", release_);
  } else {
    LOGPRINTF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", release_);
  }
}

Status CGroup::findCGroupsMountPoint() {
  // The proc and root prefixes from opts_.host let the same code read the mounts and groups of
  // another tree.
  const std::string path = opts_.host.proc + "/self/mounts";
  auto text = ToString(path);
  if (!text) {
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.error());
    return text.error();
  }
  // The groups the process is in: under a service unit the limit group goes beneath the unit's.
  // Unreadable (an old kernel, a container): the top of the hierarchy, as without systemd.
  std::string own = TextOrEmpty(opts_.host.proc + "/self/cgroup");
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = SplitBlank(line);
    // Mount lines read "device mountpoint type options ..."; a line with fewer than three fields
    // cannot be classified and is skipped.
    if (f.size() < 3) continue;
    std::string_view type = f[2];
    std::string mount = opts_.host.root + std::string(f[1]);
    // The first cgroup or cgroup2 line decides the version and ends the scan, so on a host with
    // both mounted, whichever comes first in mounts is used.
    if (type == "cgroup2") {
      const std::string unit = ServiceUnitCgroup(own, "");
      std::lock_guard l(mu_);
      v2_ = true;
      dir_ = mount;
      // Example: mount /sys/fs/cgroup and unit /system.slice/a.service give unit_dir_
      // /sys/fs/cgroup/system.slice/a.service and dir_cpu_ that path plus "/" and kCGroupName;
      // without a unit, dir_cpu_ is /sys/fs/cgroup/ plus kCGroupName.
      unit_dir_ = unit.empty() ? std::string() : dir_ + unit;
      dir_cpu_ = dir_ + unit + "/" + kCGroupName;
      // v2 has one unified group, so memory uses the same directory as CPU.
      dir_mem_ = dir_cpu_;
      return OkStatus();
    }
    if (type == "cgroup") {
      const std::string cpu_unit = ServiceUnitCgroup(own, "cpu");
      const std::string mem_unit = ServiceUnitCgroup(own, "memory");
      std::lock_guard l(mu_);
      v2_ = false;
      size_t slash = mount.rfind('/');
      // A v1 mount is per controller, e.g. /sys/fs/cgroup/cpu,cpuacct; dir_ is its parent, and the
      // cpu and memory groups are built from it by name, e.g.
      // /sys/fs/cgroup/cpu/system.slice/a.service/ plus kCGroupName.
      dir_ = slash == std::string::npos ? std::string() : mount.substr(0, slash);
      // EnterUnitLeaf runs only when unit_dir_ is set, so v1 never takes that path.
      unit_dir_.clear();
      dir_cpu_ = dir_ + "/cpu" + cpu_unit + "/" + kCGroupName;
      dir_mem_ = dir_ + "/memory" + mem_unit + "/" + kCGroupName;
      return OkStatus();
    }
  }
  // With no cgroup mount the directory fields keep whatever they held before.
  return Error(Errc::kNotFound, "neither cgroup v1 nor v2 is mounted");
}

void CGroup::removeFile(const std::string& path) {
  if (!IsExist(path)) return;
  // ::remove deletes a file or an empty directory; the kernel refuses to remove a cgroup that
  // still holds processes or child groups, and that failure goes to the log and to stdout.
  if (::remove(path.c_str()) != 0) {
    Error err(Errc::kIo, Sprintf("remove %s: %s", path, std::strerror(errno)));
    ERRORF("[cgroup][removeFile]  remove file err: %v\n", err);
    std::cout << Sprintf("[cgroup] remove file err: %v\n", err) << std::flush;
    return;
  }
  LOGPRINTF("[cgroup][removeFile] remove file: %s\n", path);
}

void CGroup::DeleteCGroupsMountPoint() {
  std::this_thread::sleep_for(opts_.pause);
  // The mount point is looked up again, so the paths follow the current hierarchy and unit.
  if (auto st = findCGroupsMountPoint(); !st) {
    ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", st.error());
    return;
  }
  removeFile(CGroupDirCpu());
  // On v2 both paths are the same, so when the first removal succeeded this call finds nothing and
  // returns quietly.
  removeFile(CGroupDirMem());
}

void CGroup::SetPriority(pid_t pid, int nice) {
  // On Linux, setpriority with PRIO_PROCESS sets the one thread whose id is given; for the main
  // thread that id is the process id.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
    ERRORF("[cgroup][SetPriority] set nice error:%v\n", std::string(std::strerror(errno)));
    return;
  }
  // On Linux the nice value belongs to a thread: threads the process started earlier keep
  // theirs unless they are set one by one.
  std::string task_dir = opts_.host.proc + "/" + std::to_string(pid) + "/task";
  // An unreadable task directory leaves only the main thread re-niced, and the success message is
  // still logged.
  if (DIR* d = ::opendir(task_dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      // Skips ".", "..", any name that is not wholly a number, and pid itself, which was already
      // set above.
      if (end == e->d_name || *end != '\0' || tid <= 0 || tid == pid) continue;
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);  // a thread may have ended
    }
    ::closedir(d);
  }
  INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

void CGroup::LimitCpu(const std::string& dir, const std::string& period,
                      const std::string& quota) {
  if (auto st = MkdirAll(dir); !st) {
    ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, st.error().text);
    return;
  }
  if (IsCgroupV2()) {
    // cpu.max takes quota and period in one write, e.g. "50000 100000".
    if (auto st = WriteCgroupFile(dir + "/cpu.max", Sprintf("%s %s", quota, period)); !st) {
      ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.max,", st.error());
    }
    return;
  }
  // v1 keeps period and quota in two files: the period is written first, and when it fails the
  // quota is not written.
  if (auto st = WriteCgroupFile(dir + "/cpu.cfs_period_us", period); !st) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st.error());
    return;
  }
  if (auto st = WriteCgroupFile(dir + "/cpu.cfs_quota_us", quota); !st) {
    ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", st.error());
  }
}

void CGroup::LimitMem(const std::string& dir, const std::string& bytes) {
  if (auto st = MkdirAll(dir); !st) {
    ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, st.error().text);
    return;
  }
  if (IsCgroupV2()) {
    if (auto st = WriteCgroupFile(dir + "/memory.max", bytes); !st) {
      ERROR("[cgroup][LimitMem] failed to set cgroups memory.max,", st.error());
      return;
    }
    // Swap gets the same byte value as memory.max; this step is skipped when memory.max fails, and
    // v1 writes only memory.limit_in_bytes.
    if (auto st = WriteCgroupFile(dir + "/memory.swap.max", bytes); !st) {
      ERROR("[cgroup][LimitMem] failed to set cgroups memory.swap.max,", st.error());
    }
    return;
  }
  if (auto st = WriteCgroupFile(dir + "/memory.limit_in_bytes", bytes); !st) {
    ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", st.error());
  }
}

void CGroup::AddTask(const std::string& pid) {
  std::cout << "add pid " << pid << std::endl;
  const bool cpu = CGroupCpuSwitch();
  const bool mem = CGroupMemSwitch();
  // On v2 one write to the shared group covers both controllers; on v1 the pid is written to each
  // enabled hierarchy, and a failed CPU write returns before the memory one.
  if (IsCgroupV2()) {
    if (cpu || mem) {
      // The group must already exist: O_CREAT cannot create a file in a missing directory, so the
      // open fails there.
      if (auto st = WriteCgroupFile(CGroupDirCpu() + "/cgroup.procs", pid); !st) {
        ERROR("[cgroup][AddTask] failed to add task to cgroup v2,", st.error());
      }
    }
    return;
  }
  if (cpu) {
    if (auto st = WriteCgroupFile(CGroupDirCpu() + "/cgroup.procs", pid); !st) {
      ERROR("[cgroup][AddTask] failed to add cpu tasks,", st.error());
      return;
    }
  }
  if (mem) {
    if (auto st = WriteCgroupFile(CGroupDirMem() + "/cgroup.procs", pid); !st) {
      ERROR("[cgroup][AddTask] failed to add memory tasks,", st.error());
    }
  }
}

void CGroup::EnterUnitLeaf(pid_t pid, bool cpu, bool mem) {
  // A cgroup v2 group that hands controllers to its children must hold no process itself, so
  // the unit's processes (the agent first, then the children it has running) move into the
  // limit group before the unit's group enables the controllers for it.
  const std::string unit = UnitDir();
  const std::string leaf = CGroupDirCpu();
  INFOF("[cgroup][StartCGroup] under the service unit %s: limit group %s\n", unit, leaf);
  if (auto st = MkdirAll(leaf); !st) {
    ERROR("[cgroup][StartCGroup] failed to make the limit group,", st.error());
    return;
  }
  // The agent's pid goes first so that its failure alone can stop the moves; the unit's other pids
  // follow in file order, without a second copy of the agent's.
  std::vector<std::string> pids = {std::to_string(pid)};
  for (std::string& p : ProcIds(TextOrEmpty(unit + "/cgroup.procs"))) {
    if (p != pids.front()) pids.push_back(std::move(p));
  }
  for (const std::string& p : pids) {
    // A child may have ended since the list was read.
    if (auto st = WriteCgroupFile(leaf + "/cgroup.procs", p); !st && p == pids.front()) {
      ERROR("[cgroup][StartCGroup] failed to move the agent into its limit group,", st.error());
      return;
    }
  }
  std::string enable;
  if (cpu) enable += "+cpu";
  // Example: both limits give "+cpu +memory", and only memory gives "+memory".
  if (mem) enable += enable.empty() ? "+memory" : " +memory";
  // When this fails the processes stay in the leaf group, and LimitCpu and LimitMem write into a
  // group whose parent has not enabled those controllers.
  if (auto st = WriteCgroupFile(unit + "/cgroup.subtree_control", enable); !st) {
    ERROR("[cgroup][StartCGroup] failed to enable the controllers of the unit's group "
          "(does the unit declare Delegate=yes?),",
          st.error());
  }
}

void CGroup::StartCGroup(uint64_t total_mem_kib) {
  // The pause, 2 s by default, comes before any work on every call.
  std::this_thread::sleep_for(opts_.pause);
  const pid_t pid = Pid();
  // Re-nicing happens even when both limits end up off.
  SetPriority(pid, kAgentNice);
  auto cfg = Config();
  {
    // A limit without a value (a limit section left empty) is no limit: a quota of 1% of one
    // CPU and 1 MiB of memory would starve the agent or get it killed.
    std::lock_guard l(mu_);
    if (cpu_switch_ && cfg->limit.cpu <= 0) {
      cpu_switch_ = false;
      INFOF("[cgroup][StartCGroup] limit.cpu is %v (not positive): no CPU limit\n", cfg->limit.cpu);
    }
    if (mem_switch_ && cfg->limit.memory <= 0) {
      mem_switch_ = false;
      INFOF("[cgroup][StartCGroup] limit.memory is %d (not positive): no memory limit\n",
            cfg->limit.memory);
    }
  }
  const bool cpu = CGroupCpuSwitch();
  const bool mem = CGroupMemSwitch();
  // With both switches off, no mount lookup and no cgroup write takes place.
  if (!cpu && !mem) return;
  if (auto st = findCGroupsMountPoint(); !st) {
    ERROR("[cgroup][StartCGroup] start cgroup failed,", st.error());
    return;
  }
  // Only v2 sets UnitDir, so on v1 a service unit goes straight to the limits.
  if (!UnitDir().empty()) EnterUnitLeaf(pid, cpu, mem);
  if (cpu) {
    // limit.cpu is a percentage of one CPU; a positive value below 1 counts as 1.
    double c = cfg->limit.cpu;
    int64_t p = 1;
    if (c >= 1) p = c < 1e12 ? static_cast<int64_t>(c) : static_cast<int64_t>(1e12);
    // Example: limit.cpu 50 gives quota 50000 against the period 100000, half of one CPU, and 250
    // gives 250000; 0.5 counts as 1, giving 1000. The cap at 1e12 keeps the product, at most 1e17,
    // inside int64.
    int64_t quota = p * 100000 / 100;
    LimitCpu(CGroupDirCpu(), "100000", std::to_string(quota));
  }
  if (mem) {
    int64_t m = cfg->limit.memory;
    // limit.memory is in MiB: 512 gives 536870912 bytes.
    int64_t limit = m * 1048576;
    // An unknown total (0) keeps the configured value, and so does a host of up to 127 GiB; above
    // that, the limit becomes 1 GiB whatever the configuration says.
    if (total_mem_kib != 0) {
      if (total_mem_kib <= kBigHostKib) {
        INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n",
              total_mem_kib, limit);
      } else {
        INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n",
              total_mem_kib);
        limit = kBigHostLimit;
      }
    }
    LimitMem(CGroupDirMem(), std::to_string(limit));
  }
  // AddTask runs after the limit files are written; under a v2 unit the process already sits in
  // the group from EnterUnitLeaf, and this write repeats the move.
  AddTask(std::to_string(pid));
}

CGroup& AgentCGroup() {
  // The object is built on the first call, where the language serialises static initialisation,
  // and it is never destroyed, so calls made during exit still find it.
  static CGroup* g = [] {
    CGroup::Options o;
    o.host = AgentHost();
    return new CGroup(std::move(o));
  }();
  return *g;
}

void SetCGroupSwitch() { AgentCGroup().SetCGroupSwitch(); }
void DeleteCGroupsMountPoint() { AgentCGroup().DeleteCGroupsMountPoint(); }
void StartCGroup(uint64_t total_mem_kib) { AgentCGroup().StartCGroup(total_mem_kib); }
std::string ReleaseVersion() { return AgentCGroup().ReleaseVersion(); }

// Self limits: the agent puts itself into a control group of its own named "talvex_agent"
// (cgroup v1 or v2, whichever the host mounts first), writes a CPU quota and a memory limit
// there and sets its own nice value to -5. Under systemd (the agent's cgroup is a service
// unit's, e.g. /system.slice/talvex-agent.service, and the unit delegates its subtree) the
// group is made beneath the unit's own group, so that stopping the unit still reaches the
// agent and its children; elsewhere it sits at the top of the hierarchy. It also records the kernel release, which turns
// the cgroup work off on 2.6 kernels (the release itself is read once by toolkits/sys, which
// the disk I/O collector also uses).
//
// Every failure is logged where it happens and the agent carries on without the limit that
// failed; nothing is retried.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_paths.h"

inline constexpr char kCGroupName[] = "talvex_agent";

// The service unit's cgroup path ("/system.slice/x.service") that the text of
// /proc/self/cgroup gives for one hierarchy, or "" when the process is not in a service unit's
// own group. controller "" reads the cgroup v2 line ("0::<path>"); otherwise the v1 line whose
// controller list holds it ("4:cpu,cpuacct:<path>").
std::string ServiceUnitCgroup(std::string_view proc_self_cgroup, std::string_view controller);

class CGroup {
 public:
  struct Options {
    HostPaths host = HostPaths::FromRoot("");
    // The pause that DeleteCGroupsMountPoint and StartCGroup take before their work.
    std::chrono::milliseconds pause{2000};
    // The process that is limited and re-niced; 0 means this process.
    pid_t pid = 0;
    // The kernel release; empty means the one toolkits/sys reads (KernelRelease).
    std::function<Result<std::string>()> uname;
  };

  explicit CGroup(Options opts);

  // Reads limit.cpu_disable / limit.memory_disable and the kernel release; a 2.6 release
  // switches both limits off.
  void SetCGroupSwitch();
  // Removes the cgroup directories an earlier run left behind (only when empty).
  void DeleteCGroupsMountPoint();
  // Sets the nice value to -5, then writes the limits and moves the process into the group.
  // total_mem_kib is the host's memory in KiB, 0 when unknown.
  void StartCGroup(uint64_t total_mem_kib);

  // Finds the first cgroup or cgroup2 mount in <proc>/self/mounts and fills the directories:
  // beneath the service unit's group of <proc>/self/cgroup when there is one.
  Status findCGroupsMountPoint();
  void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);
  void LimitMem(const std::string& dir, const std::string& bytes);
  void AddTask(const std::string& pid);
  // Sets the nice value of every thread of the process pid.
  void SetPriority(pid_t pid, int nice);
  void removeFile(const std::string& path);

  bool CGroupCpuSwitch() const;
  bool CGroupMemSwitch() const;
  std::string ReleaseVersion() const;
  bool IsCgroupV2() const;
  std::string CGroupDir() const;
  std::string CGroupDirCpu() const;
  std::string CGroupDirMem() const;
  // The service unit's group on cgroup v2 that the limit group was put beneath ("" when none).
  std::string UnitDir() const;

 private:
  pid_t Pid() const;
  // Under a service unit on cgroup v2: moves the unit's processes into the limit group and
  // enables the limited controllers in the unit's cgroup.subtree_control.
  void EnterUnitLeaf(pid_t pid, bool cpu, bool mem);

  Options opts_;
  mutable std::mutex mu_;  // guards the fields below (written on the main task at start-up)
  bool cpu_switch_ = true;
  bool mem_switch_ = true;
  std::string release_;
  bool v2_ = false;
  std::string dir_, dir_cpu_, dir_mem_;
  std::string unit_dir_;  // v2 only: the unit's group when the limit group is beneath it
};

// The agent's own instance (real host paths, this process).
CGroup& AgentCGroup();
void SetCGroupSwitch();
void DeleteCGroupsMountPoint();
void StartCGroup(uint64_t total_mem_kib);
// The kernel release read by SetCGroupSwitch ("" before it ran or when uname failed).
std::string ReleaseVersion();

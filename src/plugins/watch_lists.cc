/*
 * Keeps the current process and port watch lists as pointers to immutable lists behind one mutex;
 * setters swap in a new list and getters return the pointer.
 */
#include "plugins/watch_lists.h"

#include <mutex>

namespace {

std::mutex watch_mu;
std::shared_ptr<const MonitorProcessList> monitor_processes =
    std::make_shared<const MonitorProcessList>();                                   // guarded by watch_mu
std::shared_ptr<const PortList> ports = std::make_shared<const PortList>();  // guarded by watch_mu

}  // namespace

std::shared_ptr<const MonitorProcessList> MonitorProcesses() {
  std::lock_guard lock(watch_mu);
  return monitor_processes;
}

std::shared_ptr<const PortList> Ports() {
  std::lock_guard lock(watch_mu);
  return ports;
}

void SetMonitorProcesses(MonitorProcessList processes) {
  // Built before locking so the lock covers only the pointer swap; readers still holding the old
  // pointer keep that list alive.
  auto next = std::make_shared<const MonitorProcessList>(std::move(processes));
  std::lock_guard lock(watch_mu);
  monitor_processes = std::move(next);
}

void SetPorts(PortList list) {
  auto next = std::make_shared<const PortList>(std::move(list));
  std::lock_guard lock(watch_mu);
  ports = std::move(next);
}

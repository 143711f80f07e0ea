/*
 * Defines the process-wide gauges, each built through Opts so that its name becomes
 * sys_host_<name>, plus three helpers that work on them. RegisterExportedGauges registers a fixed
 * subset in one pass. RegisterMemGauges adds the four memory gauges separately and can be called
 * many times. DeleteSeries removes the series of vanished devices or interfaces from one-label
 * gauge vectors.
 */
#include "funcs/gauges.h"

namespace {

// Pairs every name with namespace "sys" and subsystem "host"; for example, "cpu_usage" is exposed
// as sys_host_cpu_usage.
prom::GaugeOpts Opts(const char* name, const char* help) {
  return prom::GaugeOpts{"sys", "host", name, help};
}

}  // namespace

// Every CPU vector is keyed by the single label "cpu". The four softirq threshold vectors below
// are set by collectors but left out of the exported list.
prom::GaugeVec ProCpuUsage(Opts("cpu_usage", "node cpu usage"), {"cpu"});
prom::GaugeVec ProCpuIowait(Opts("cpu_iowait", "node cpu iowait"), {"cpu"});
prom::GaugeVec ProCpuIrq(Opts("cpu_irq", "node cpu irq"), {"cpu"});
prom::GaugeVec ProCpuSoftIrq(Opts("cpu_softirq", "node cpu softirq"), {"cpu"});
prom::GaugeVec ProCpuSoftIrqHigher50(Opts("cpu_softirq_higher50", "node cpu softirq higher 50"),
                                     {"cpu"});
prom::GaugeVec ProCpuSoftIrqHigher70(Opts("cpu_softirq_higher70", "node cpu softirq higher 70"),
                                     {"cpu"});
prom::GaugeVec ProCpuSoftIrqHigher85(Opts("cpu_softirq_higher85", "node cpu softirq higher 85"),
                                     {"cpu"});
prom::GaugeVec ProCpuSoftIrqHigher90(Opts("cpu_softirq_higher90", "node cpu softirq higher 90"),
                                     {"cpu"});
prom::GaugeVec ProcCpuIdle(Opts("cpu_idle", "node cpu idle"), {"cpu"});
prom::GaugeVec ProcCpuUser(Opts("cpu_user", "node cpu user"), {"cpu"});
prom::GaugeVec ProcCpuNice(Opts("cpu_nice", "node cpu nice"), {"cpu"});
prom::GaugeVec ProcCpuSystem(Opts("cpu_system", "node cpu system"), {"cpu"});
prom::GaugeVec ProcCpuSteal(Opts("cpu_steal", "node cpu steal"), {"cpu"});
prom::GaugeVec ProcCpuGuest(Opts("cpu_guest", "node cpu guest"), {"cpu"});

// Plain gauges without labels. They are absent from the exported list, and only RegisterMemGauges
// registers them.
prom::Gauge ProMemUsed(Opts("memory_used", "node memory used"));
prom::Gauge ProMemFree(Opts("memory_free", "node memory free"));
prom::Gauge ProMemUsedPercent(Opts("memory_used_percent", "node memory used percent"));
prom::Gauge ProMemFreePercent(Opts("memory_free_percent", "node memory free percent"));

// The I/O vectors carry the single label "device", which matches the one-value label list that
// DeleteSeries builds.
prom::GaugeVec ProIoReadRequests(Opts("disk_io_read_requests", "node disk read iops"), {"device"});
prom::GaugeVec ProIoWriteRequests(Opts("disk_io_write_requests", "node disk write iops"),
                                  {"device"});
prom::GaugeVec ProIoUtil(Opts("disk_io_util", "node disk io util"), {"device"});
// Capacity and inode vectors are keyed by the pair (device, mount), so each mount of a device has
// its own series.
prom::GaugeVec ProDfFree(Opts("disk_df_free", "node disk df free"), {"device", "mount"});
prom::GaugeVec ProDfUsed(Opts("disk_df_used", "node disk df used"), {"device", "mount"});
prom::GaugeVec ProDfFreePercent(Opts("disk_df_free_percent", "node disk df free percent"),
                                {"device", "mount"});
prom::GaugeVec ProDfUsedPercent(Opts("disk_df_used_percent", "node disk df used percent"),
                                {"device", "mount"});
prom::GaugeVec ProInodesFree(Opts("disk_inodes_free", "node disk inodes free"),
                             {"device", "mount"});
prom::GaugeVec ProInodesUsed(Opts("disk_inodes_used", "node disk inodes used"),
                             {"device", "mount"});
prom::GaugeVec ProInodesFreePercent(
    Opts("disk_inodes_free_percent", "node disk inodes free percent"), {"device", "mount"});
prom::GaugeVec ProInodesUsedPercent(
    Opts("disk_inodes_used_percent", "node disk inodes used percent"), {"device", "mount"});
prom::GaugeVec ProIoReadBytes(Opts("disk_io_read_bytes", "node disk io read bytes"), {"device"});
prom::GaugeVec ProIoWriteBytes(Opts("disk_io_Write_bytes", "node disk io write bytes"),
                               {"device"});

prom::GaugeVec ProNetInBytes(Opts("net_in_bytes", "node net in bytes"), {"iface"});
prom::GaugeVec ProNetOutBytes(Opts("net_out_bytes", "node net out bytes"), {"iface"});
prom::GaugeVec ProNetInPercent(Opts("net_in_percent", "node net in percent"), {"iface"});
prom::GaugeVec ProNetOutPercent(Opts("net_out_percent", "node net out percent"), {"iface"});

prom::Gauge ProLoadAvg1Min(Opts("loadavg1min", "node load avg 1 min"));
prom::Gauge ProLoadAvg5Min(Opts("loadavg5min", "node load avg 5 min"));
prom::Gauge ProLoadAvg15Min(Opts("loadavg15min", "node load avg 15 min"));

prom::GaugeVec ProPluginCurrentLatency(
    Opts("plugin_current_latency", "node plugin current latency"), {"plugin"});
prom::GaugeVec ProPluginMaxLatency(Opts("plugin_max_latency", "node plugin max latency"),
                                   {"plugin"});
prom::GaugeVec ProPluginFailNum(Opts("plugin_fail_num", "node plugin fail number"), {"plugin"});

// The process and top-process vectors have empty help text and two labels (process, pid); among
// them only ProProcessAlive is in the exported list.
prom::GaugeVec ProProcessCpu(Opts("process_cpu_usage", ""), {"process", "pid"});
prom::GaugeVec ProProcessMem(Opts("process_memory_usage", ""), {"process", "pid"});
prom::GaugeVec ProProcessOpenFile(Opts("process_open_file", ""), {"process", "pid"});
prom::GaugeVec ProProcessEtime(Opts("process_etime", ""), {"process", "pid"});
prom::GaugeVec ProProcessRss(Opts("process_rss", ""), {"process", "pid"});
prom::GaugeVec ProProcessAlive(Opts("process_alive", "watched process running (1) or not (0)"),
                               {"process", "pid"});

prom::GaugeVec ProTopProcessCpu(Opts("top_process_cpu", ""), {"process", "pid"});
prom::GaugeVec ProTopProcessMem(Opts("top_process_memory", ""), {"process", "pid"});
prom::GaugeVec ProTopProcessOpenFile(Opts("top_process_open_file_num", ""), {"process", "pid"});

// Port, connection, agent, kernel-log, fill-data and open-file gauges are set by collectors; none
// is registered in this file.
prom::GaugeVec ProPortAlive(Opts("port_alive", ""), {"port"});
prom::GaugeVec ProTcpConnCount(Opts("tcp_connection_count", ""), {"status"});
prom::GaugeVec ProAgentStatus(Opts("agent_status", ""), {"item"});
prom::Gauge ProAgentAddrResolution(Opts("agent_address_resolution", ""));
prom::Gauge ProAgentRetry(Opts("agent_retry", ""));
prom::Gauge ProAgentRetryGray(Opts("agent_retry_gray", ""));
prom::GaugeVec ProAgentUpdateStatus(Opts("agent_update_status", ""), {"item"});
prom::GaugeVec ProKernelLogWarn(Opts("kernel_log", ""), {"type"});
prom::Gauge ProFillDataVolume(Opts("fill_data_volume", ""));
prom::Gauge ProOpenFileNumUsed(Opts("open_file_num_used", "open file number now"));
prom::Gauge ProOpenFileUsedPercent(Opts("open_file_used_percent", "open file number used percent"));
prom::Gauge ProOpenFileNumMax(Opts("open_file_num_max", "open file number max"));

Status RegisterExportedGauges(prom::Registry& registry) {
  // Holding everything as prom::Collector pointers lets one loop register both labelled vectors
  // and plain gauges.
  prom::Collector* exported[] = {
      &ProCpuUsage,         &ProCpuIowait,          &ProCpuIrq,
      &ProCpuSoftIrq,       &ProcCpuIdle,           &ProcCpuUser,
      &ProcCpuNice,         &ProcCpuSystem,         &ProcCpuSteal,
      &ProcCpuGuest,        &ProIoReadRequests,     &ProIoWriteRequests,
      &ProIoUtil,           &ProDfFree,             &ProDfUsed,
      &ProDfFreePercent,    &ProDfUsedPercent,      &ProInodesFree,
      &ProInodesUsed,       &ProInodesFreePercent,  &ProInodesUsedPercent,
      &ProIoReadBytes,      &ProIoWriteBytes,       &ProNetInBytes,
      &ProNetOutBytes,      &ProNetInPercent,       &ProNetOutPercent,
      &ProLoadAvg1Min,      &ProLoadAvg5Min,        &ProLoadAvg15Min,
      &ProPluginCurrentLatency, &ProPluginMaxLatency, &ProPluginFailNum,
      &ProProcessAlive,
  };
  for (prom::Collector* c : exported) {
    // Returns the first failing status. Gauges earlier in the list stay registered and later ones
    // are never tried, so a second call on the same registry fails at the first entry.
    if (auto st = registry.Register(c); !st) return st;
  }
  return OkStatus();
}

// Checks IsRegistered before each Register, so the memory collector can call this on every run
// without error. The status of Register is discarded, so a failed gauge stays unregistered and is
// simply tried again on the next call.
void RegisterMemGauges(prom::Registry& registry) {
  prom::Collector* mem[] = {&ProMemUsed, &ProMemFree, &ProMemUsedPercent, &ProMemFreePercent};
  for (prom::Collector* c : mem) {
    if (!registry.IsRegistered(c)) (void)registry.Register(c);
  }
}

// For each name, deletes the series with that single label value from every listed vector. For
// example, names {"sda","sdb"} with gauges {&ProIoUtil, &ProIoReadBytes} makes four deletions, and
// the result of each deletion is ignored.
void DeleteSeries(const std::vector<std::string>& names,
                  std::initializer_list<prom::GaugeVec*> gauges) {
  for (const auto& name : names) {
    const std::vector<std::string> label{name};
    for (prom::GaugeVec* g : gauges) g->DeleteLabelValues(label);
  }
}

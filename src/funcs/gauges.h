// The Prometheus gauges that the collectors set besides returning samples. Every gauge has
// namespace "sys" and subsystem "host" (sys_host_cpu_usage ...). They exist for the whole life
// of the process and are safe to set from any task.
//
// Only some of them are exported: RegisterExportedGauges adds those to a registry (the HTTP
// exposition does it when it starts); the four memory gauges are registered by the memory
// collector on its first successful run (RegisterMemGauges). The others are set and never
// exported.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"
#include "prom/prom.h"

// CPU (label "cpu").
extern prom::GaugeVec ProCpuUsage;
extern prom::GaugeVec ProCpuIowait;
extern prom::GaugeVec ProCpuIrq;
extern prom::GaugeVec ProCpuSoftIrq;
extern prom::GaugeVec ProCpuSoftIrqHigher50;  // not exported
extern prom::GaugeVec ProCpuSoftIrqHigher70;  // not exported
extern prom::GaugeVec ProCpuSoftIrqHigher85;  // not exported
extern prom::GaugeVec ProCpuSoftIrqHigher90;  // not exported
extern prom::GaugeVec ProcCpuIdle;
extern prom::GaugeVec ProcCpuUser;
extern prom::GaugeVec ProcCpuNice;
extern prom::GaugeVec ProcCpuSystem;
extern prom::GaugeVec ProcCpuSteal;
extern prom::GaugeVec ProcCpuGuest;

// Memory (no labels; registered by the memory collector).
extern prom::Gauge ProMemUsed;
extern prom::Gauge ProMemFree;
extern prom::Gauge ProMemUsedPercent;
extern prom::Gauge ProMemFreePercent;

// Disk I/O (label "device") and capacity (labels "device", "mount").
extern prom::GaugeVec ProIoReadRequests;
extern prom::GaugeVec ProIoWriteRequests;
extern prom::GaugeVec ProIoUtil;
extern prom::GaugeVec ProDfFree;
extern prom::GaugeVec ProDfUsed;
extern prom::GaugeVec ProDfFreePercent;
extern prom::GaugeVec ProDfUsedPercent;
extern prom::GaugeVec ProInodesFree;
extern prom::GaugeVec ProInodesUsed;
extern prom::GaugeVec ProInodesFreePercent;
extern prom::GaugeVec ProInodesUsedPercent;
extern prom::GaugeVec ProIoReadBytes;
extern prom::GaugeVec ProIoWriteBytes;  // sys_host_disk_io_Write_bytes

// Network (label "iface").
extern prom::GaugeVec ProNetInBytes;
extern prom::GaugeVec ProNetOutBytes;
extern prom::GaugeVec ProNetInPercent;
extern prom::GaugeVec ProNetOutPercent;

// Load averages (no labels).
extern prom::Gauge ProLoadAvg1Min;
extern prom::Gauge ProLoadAvg5Min;
extern prom::Gauge ProLoadAvg15Min;

// Plugins (label "plugin").
extern prom::GaugeVec ProPluginCurrentLatency;
extern prom::GaugeVec ProPluginMaxLatency;
extern prom::GaugeVec ProPluginFailNum;

// Watched processes (labels "process", "pid"); only process_alive is exported.
extern prom::GaugeVec ProProcessCpu;
extern prom::GaugeVec ProProcessMem;
extern prom::GaugeVec ProProcessOpenFile;
extern prom::GaugeVec ProProcessEtime;
extern prom::GaugeVec ProProcessRss;
extern prom::GaugeVec ProProcessAlive;

// Top processes (labels "process", "pid"; not exported).
extern prom::GaugeVec ProTopProcessCpu;
extern prom::GaugeVec ProTopProcessMem;
extern prom::GaugeVec ProTopProcessOpenFile;

// Not exported.
extern prom::GaugeVec ProPortAlive;            // label "port"
extern prom::GaugeVec ProTcpConnCount;         // label "status"
extern prom::GaugeVec ProAgentStatus;          // label "item"
extern prom::Gauge ProAgentAddrResolution;
extern prom::Gauge ProAgentRetry;
extern prom::Gauge ProAgentRetryGray;
extern prom::GaugeVec ProAgentUpdateStatus;    // label "item"
extern prom::GaugeVec ProKernelLogWarn;        // label "type"
extern prom::Gauge ProFillDataVolume;
extern prom::Gauge ProOpenFileNumUsed;
extern prom::Gauge ProOpenFileUsedPercent;
extern prom::Gauge ProOpenFileNumMax;

// Registers every exported gauge except the four memory gauges. Stops at the first error
// (a name already registered).
Status RegisterExportedGauges(prom::Registry& registry);
// Registers the four memory gauges; a gauge already registered there is not an error.
void RegisterMemGauges(prom::Registry& registry);

// Removes the series of each name (the gauges' one label) from every gauge: the devices or
// interfaces that are gone.
void DeleteSeries(const std::vector<std::string>& names,
                  std::initializer_list<prom::GaugeVec*> gauges);

// Scrape latency of the agent's Prometheus exposition with every gauge family populated as on
// a busy host (16 CPUs, 6 disks, 8 mounts, 6 interfaces, 20 plugins, 20 watched processes):
// wall time of RenderMetrics per scrape in the text format, gzip-compressed text and the
// delimited protocol-buffer format; p50 and p99 over the scrapes (default 200). Printed, never
// asserted. The reference on this machine is node_exporter at 3.65 ms p50 for about 240 series.
//
// Usage: metrics_bench [scrapes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "funcs/gauges.h"
#include "grpc/stats.h"
#include "http/metrics.h"

namespace {

// Each family gets the label sets a busy host would have; the ten CPU families get "cpu" plus cpu0
// to cpu15, which makes 170 series.
void Populate() {
  for (prom::GaugeVec* v : {&ProCpuUsage, &ProCpuIowait, &ProCpuIrq, &ProCpuSoftIrq, &ProcCpuIdle,
                            &ProcCpuUser, &ProcCpuNice, &ProcCpuSystem, &ProcCpuSteal,
                            &ProcCpuGuest}) {
    v->WithLabelValues({"cpu"}).Set(12.5);
    for (int i = 0; i < 16; ++i) v->WithLabelValues({"cpu" + std::to_string(i)}).Set(0.1 * i);
  }
  for (prom::GaugeVec* v : {&ProIoReadRequests, &ProIoWriteRequests, &ProIoUtil, &ProIoReadBytes,
                            &ProIoWriteBytes}) {
    for (const char* d : {"sda", "sdb", "sdc", "sdd", "nvme0n1", "nvme1n1"}) {
      v->WithLabelValues({d}).Set(123456.75);
    }
  }
  for (prom::GaugeVec* v : {&ProDfFree, &ProDfUsed, &ProDfFreePercent, &ProDfUsedPercent,
                            &ProInodesFree, &ProInodesUsed, &ProInodesFreePercent,
                            &ProInodesUsedPercent}) {
    for (int i = 0; i < 8; ++i) {
      // The device runs from /dev/sda1 to /dev/sdh1, and the mount point is "/" for the first and
      // /data1 to /data7 for the rest; the value is 1234567 times i, so the first is 0.
      v->WithLabelValues({"/dev/sd" + std::string(1, static_cast<char>('a' + i)) + "1",
                          i == 0 ? "/" : "/data" + std::to_string(i)})
          .Set(1234567.0 * i);
    }
  }
  for (prom::GaugeVec* v : {&ProNetInBytes, &ProNetOutBytes, &ProNetInPercent, &ProNetOutPercent}) {
    for (const char* i : {"eth0", "eth1", "eth2", "eth3", "bond0", "docker0"}) {
      v->WithLabelValues({i}).Set(987654321);
    }
  }
  ProLoadAvg1Min.Set(1.25);
  ProLoadAvg5Min.Set(0.75);
  ProLoadAvg15Min.Set(0.5);
  for (prom::GaugeVec* v : {&ProPluginCurrentLatency, &ProPluginMaxLatency, &ProPluginFailNum}) {
    for (int i = 0; i < 20; ++i) v->WithLabelValues({"60_plugin" + std::to_string(i) + ".sh"}).Set(i);
  }
  for (int i = 0; i < 20; ++i) {
    ProProcessAlive.WithLabelValues({"proc" + std::to_string(i), std::to_string(1000 + i)}).Set(1);
  }
  TransferConnCreateNums().WithLabelValues({"TransferCreate"}).Set(3);
  HbsConnCreateNums().WithLabelValues({"HbsCreate"}).Set(1);
  // RegisterMemGauges is called on the default registry before the memory gauges below are set.
  RegisterMemGauges(prom::DefaultRegistry());
  ProMemUsed.Set(8e9);
  ProMemFree.Set(2e9);
  ProMemUsedPercent.Set(80);
  ProMemFreePercent.Set(20);
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // The index is q*(n-1) rounded to the nearest whole number: with 200 scrapes, p50 gives 99.5+0.5
  // = 100 and p99 gives 197.01+0.5 = 197, truncated to 197; the vector is a copy, so sorting
  // leaves the caller's order alone.
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int scrapes = argc > 1 ? std::atoi(argv[1]) : 200;
  // A zero, negative or non-numeric count falls back to 200, so Percentile never sees an empty
  // vector, where v.size()-1 would wrap.
  if (scrapes < 1) scrapes = 200;
  if (auto st = RegisterMetrics(); !st) {
    std::fprintf(stderr, "register: %s\n", st.error().text.c_str());
    return 1;
  }
  Populate();
  // This render, with no Accept and no encoding, is used only to count series: each line not
  // starting with '#' is one sample.
  std::string text = RenderMetrics("", "").body;
  size_t series = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (text[pos] != '#') ++series;
    pos = nl + 1;
  }
  struct Format {
    const char* name;
    const char* accept;
    const char* encoding;
  } formats[] = {
      {"text", "text/plain;version=0.0.4", ""},
      {"text+gzip", "text/plain;version=0.0.4", "gzip"},
      {"protobuf",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       ""},
  };
  std::printf("exposition: %zu series, %zu bytes of text\n", series, text.size());
  for (const auto& f : formats) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < scrapes; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Only the render is timed; building the format list and recording the request stay outside
      // the span.
      Exposition e = RenderMetrics(f.accept, f.encoding);
      double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ms.push_back(d);
      // Only the size of the last scrape in each format is kept for the report.
      bytes = e.body.size();
      // Each scrape is also recorded as a GET answered with 200, with its duration in seconds
      // (d/1000) and its body size, so later scrapes also render the request statistics.
      ObserveMetricsRequest(200, "GET", d / 1000, 120, static_cast<double>(bytes));
    }
    std::printf("%-10s p50 %.3f ms  p99 %.3f ms  (%d scrapes, %zu bytes; target p50 <= 1 ms)\n",
                f.name, Percentile(ms, 0.5), Percentile(ms, 0.99), scrapes, bytes);
  }
  return 0;
}

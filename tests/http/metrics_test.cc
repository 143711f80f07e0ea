// The agent's exposition: names and order, promtool, the three encodings, and a real
// Prometheus server scraping it over loopback in the text and the protocol-buffer format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "funcs/gauges.h"
#include "grpc/stats.h"
#include "http/metrics.h"
#include "prom/exposition.h"
#include "support/child_process.h"
#include "support/json_view.h"
#include "support/prom_decode.h"
#include "support/temp_dir.h"

namespace {

// Exposed names of the registered families, in registration order.
const char* const kGaugeNames[] = {
    "sys_host_cpu_usage", "sys_host_cpu_iowait", "sys_host_cpu_irq", "sys_host_cpu_softirq",
    "sys_host_cpu_idle", "sys_host_cpu_user", "sys_host_cpu_nice", "sys_host_cpu_system",
    "sys_host_cpu_steal", "sys_host_cpu_guest", "sys_host_disk_io_read_requests",
    "sys_host_disk_io_write_requests", "sys_host_disk_io_util", "sys_host_disk_df_free",
    "sys_host_disk_df_used", "sys_host_disk_df_free_percent", "sys_host_disk_df_used_percent",
    "sys_host_disk_inodes_free", "sys_host_disk_inodes_used", "sys_host_disk_inodes_free_percent",
    "sys_host_disk_inodes_used_percent", "sys_host_disk_io_read_bytes",
    "sys_host_disk_io_Write_bytes", "sys_host_net_in_bytes", "sys_host_net_out_bytes",
    "sys_host_net_in_percent", "sys_host_net_out_percent", "sys_host_loadavg1min",
    "sys_host_loadavg5min", "sys_host_loadavg15min", "sys_host_plugin_current_latency",
    "sys_host_plugin_max_latency", "sys_host_plugin_fail_num", "sys_host_process_alive",
    "transfer_connections_create", "heartbeat_connections_create",
};
// BeforeAnyCollectorRan expects a sample line for each of these on a host whose process files can
// be read, and none of them where they cannot; FullExpositionInAllFormats expects them among the
// sorted families.
const char* const kProcessNames[] = {
    "process_cpu_seconds_total",     "process_open_fds",
    "process_max_fds",               "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
    "process_start_time_seconds",
};
// The data pipeline's counters and the spool's size.
const char* const kPipelineNames[] = {"agent_spool_dropped_samples_total",
                                      "agent_spool_lost_samples_total",
                                      "agent_spool_expired_samples_total", "agent_spool_bytes",
                                      "agent_send_retries_total",
                                      "agent_kernel_log_capped_hits_total"};
// The metrics handler's own request families; ScrapeServer feeds them through
// ObserveMetricsRequest, so each scrape by Prometheus changes them.
const char* const kHttpNames[] = {"http_requests_total", "http_request_duration_seconds",
                                  "http_request_size_bytes", "http_response_size_bytes"};

// Every exported gauge family gets a series, as after every collector, a plugin and a
// process watch ran.
void PopulateAllGauges() {
  // Each CPU family gets four per-core series, cpu0 to cpu3 with values 0, 1.5, 3 and 4.5, plus
  // the aggregate "cpu" series set to 3. That makes 5 series for each of the 10 families.
  for (prom::GaugeVec* v : {&ProCpuUsage, &ProCpuIowait, &ProCpuIrq, &ProCpuSoftIrq, &ProcCpuIdle,
                            &ProcCpuUser, &ProcCpuNice, &ProcCpuSystem, &ProcCpuSteal,
                            &ProcCpuGuest}) {
    for (int i = 0; i < 4; ++i) v->WithLabelValues({"cpu" + std::to_string(i)}).Set(1.5 * i);
    v->WithLabelValues({"cpu"}).Set(3);
  }
  // Three devices for each of the five disk I/O families, all set to 42;
  // FullExpositionInAllFormats looks for the sda line of sys_host_disk_io_Write_bytes.
  for (prom::GaugeVec* v : {&ProIoReadRequests, &ProIoWriteRequests, &ProIoUtil, &ProIoReadBytes,
                            &ProIoWriteBytes}) {
    for (const char* d : {"sda", "sdb", "nvme0n1"}) v->WithLabelValues({d}).Set(42);
  }
  // Two label values per series, named device and mount in the rendered text. The second mount
  // holds a space and double quotes, so the text writer's escaping and promtool's parser are both
  // exercised.
  for (prom::GaugeVec* v : {&ProDfFree, &ProDfUsed, &ProDfFreePercent, &ProDfUsedPercent,
                            &ProInodesFree, &ProInodesUsed, &ProInodesFreePercent,
                            &ProInodesUsedPercent}) {
    v->WithLabelValues({"/dev/sda1", "/"}).Set(55.5);
    v->WithLabelValues({"/dev/sdb1", "/data \"x\""}).Set(44.5);
  }
  for (prom::GaugeVec* v : {&ProNetInBytes, &ProNetOutBytes, &ProNetInPercent, &ProNetOutPercent}) {
    for (const char* i : {"eth0", "eth1"}) v->WithLabelValues({i}).Set(1e9);
  }
  // A plain gauge: only the 1-minute average is set, and the 5- and 15-minute families still
  // render as their initial 0.
  ProLoadAvg1Min.Set(0.5);
  for (prom::GaugeVec* v : {&ProPluginCurrentLatency, &ProPluginMaxLatency, &ProPluginFailNum}) {
    v->WithLabelValues({"60_disk.sh"}).Set(12);
  }
  ProProcessAlive.WithLabelValues({"nginx", "123"}).Set(1);
  // These two vectors are reached through accessor calls rather than the globals used above. Their
  // series label is "connections", as the expected transfer_connections_create line shows.
  TransferConnCreateNums().WithLabelValues({"TransferCreate"}).Set(2);
  HbsConnCreateNums().WithLabelValues({"HbsCreate"}).Set(1);
  // ProMemUsed belongs to the families that only RegisterMemGauges adds. Each test that populates
  // the gauges calls RegisterMemGauges first, and BeforeAnyCollectorRan expects no
  // sys_host_memory_used.
  ProMemUsed.Set(1000);
}

// Writes the exposition to a temporary file and feeds it to promtool on stdin, collecting stdout
// and stderr into output. It returns promtool's exit status, or -1 if popen fails or the child did
// not exit normally.
int PromtoolCheck(const std::string& text, std::string* output) {
  TempDir dir;
  std::string in = dir / "metrics.prom";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before promtool reads it.
  std::ofstream(in) << text;
  std::string cmd = "promtool check metrics < " + in + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Asks the shell whether the tool is on PATH; a zero status from command -v means it was found.
// The tests use this to skip rather than fail.
bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The families of a text exposition in order.
std::vector<std::string> TypeLines(const std::string& text) {
  // Walks "# TYPE " lines and keeps the word after the marker, up to the next space. For example,
  // "# TYPE process_open_fds gauge" yields "process_open_fds", so the result is the family order
  // of the text.
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = text.find("# TYPE ", pos)) != std::string::npos) {
    // Skips the seven characters of "# TYPE ".
    pos += 7;
    names.push_back(text.substr(pos, text.find(' ', pos) - pos));
  }
  return names;
}

// Uses a fresh registry in which no collector has run and nothing has been set.
TEST(Metrics, BeforeAnyCollectorRan) {
  prom::Registry reg;
  ASSERT_TRUE(RegisterMetrics(reg, HostPaths::FromRoot("")).ok());
  // A second registration of the same names is the start-up fault.
  EXPECT_FALSE(RegisterMetrics(reg, HostPaths::FromRoot("")).ok());
  // With no Accept and no Accept-Encoding the body is the uncompressed text format;
  // FullExpositionInAllFormats shows the gzip rendering keeps this same content type.
  std::string text = RenderMetrics(reg, "", "").body;
  EXPECT_NE(text.find("sys_host_loadavg5min 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_loadavg15min 0\n"), std::string::npos);
  for (const char* name : kProcessNames) {
    // The leading newline and trailing space match only a sample line, not the HELP or TYPE line
    // of the family.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  // The pipeline's counters are there from the start, with their help texts.
  for (const char* name : kPipelineNames) {
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
  }
  // Summaries are there from the start; counters and vector gauges appear once set.
  EXPECT_NE(text.find("http_request_duration_seconds_count{handler=\"prometheus\"}"),
            std::string::npos);
  // The vector gauge has no series yet, so its name is absent from every line, including HELP and
  // TYPE.
  EXPECT_EQ(text.find("sys_host_disk_io_util"), std::string::npos);
  EXPECT_EQ(text.find("sys_host_memory_used"), std::string::npos);

  // A host whose process files cannot be read: no process families, the rest unchanged.
  prom::Registry bare;
  // This test-data root has no readable process files. RegisterMetrics still succeeds; the process
  // families are simply left out.
  ASSERT_TRUE(RegisterMetrics(bare, HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/nowhere")).ok());
  std::string bare_text = RenderMetrics(bare, "", "").body;
  EXPECT_EQ(bare_text.find("process_"), std::string::npos);
  EXPECT_NE(bare_text.find("sys_host_loadavg1min 0\n"), std::string::npos);

  // The fixture process figures.
  prom::Registry fix;
  // This root's process files are fixtures, so the figures are fixed. Large values are written in
  // exponent form, as in 2.5165824e+07.
  ASSERT_TRUE(RegisterMetrics(fix, HostPaths::FromRoot(AGENT_TESTDATA_DIR "/host/self_process")).ok());
  std::string fix_text = RenderMetrics(fix, "", "").body;
  for (const char* line : {"process_cpu_seconds_total 4\n", "process_open_fds 3\n",
                           "process_max_fds 1024\n", "process_virtual_memory_bytes 2.5165824e+07\n",
                           "process_virtual_memory_max_bytes 1.8446744073709552e+19\n",
                           "process_start_time_seconds 1.7000036e+09\n"}) {
    EXPECT_NE(fix_text.find(line), std::string::npos) << line << fix_text;
  }
}

// Renders one fully populated registry three ways: text, gzip-compressed text and delimited
// protocol buffers. Every format must list the same families and series.
TEST(Metrics, FullExpositionInAllFormats) {
  prom::Registry reg;
  ASSERT_TRUE(RegisterMetrics(reg, HostPaths::FromRoot("")).ok());
  RegisterMemGauges(reg);
  PopulateAllGauges();
  // Two GET requests whose method differs only in case are folded into one method="get" series,
  // which the check below expects with a count of 2. The POST with code 500 gets a series of its
  // own.
  ObserveMetricsRequest(200, "GET", 0.0004, 120, 9000);
  ObserveMetricsRequest(200, "get", 0.0006, 130, 9100);
  ObserveMetricsRequest(500, "POST", 0.001, 10, 0);

  // The Accept value names version 0.0.4; the reply's content type spells it with spaces and adds
  // charset=utf-8.
  Exposition text = RenderMetrics(reg, "text/plain;version=0.0.4", "");
  EXPECT_EQ(text.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(text.content_encoding, "");
  std::vector<std::string> families = TypeLines(text.body);
  std::vector<std::string> want;
  for (const char* n : kGaugeNames) want.emplace_back(n);
  for (const char* n : kProcessNames) want.emplace_back(n);
  for (const char* n : kHttpNames) want.emplace_back(n);
  for (const char* n : kPipelineNames) want.emplace_back(n);
  for (const char* n : {"sys_host_memory_used", "sys_host_memory_free",
                        "sys_host_memory_used_percent", "sys_host_memory_free_percent"}) {
    want.emplace_back(n);
  }
  // Rendering orders families by name, not by registration, so the expected list is all five
  // groups joined and then sorted.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(families, want);  // every family, sorted by name
  EXPECT_NE(text.body.find("sys_host_disk_io_Write_bytes{device=\"sda\"} 42\n"), std::string::npos);
  EXPECT_NE(text.body.find("http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.body.find("# HELP http_request_duration_seconds "), std::string::npos);
  EXPECT_NE(text.body.find("transfer_connections_create{connections=\"TransferCreate\"} 2\n"),
            std::string::npos);

  // Of "gzip, deflate" the renderer picks gzip; compression changes only the encoding, not the
  // content type.
  Exposition gz = RenderMetrics(reg, "", "gzip, deflate");
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_EQ(gz.content_type, text.content_type);
  std::string plain = Gunzip(gz.body);
  // Only the process figures may move between two renderings.
  auto strip = [](const std::string& s) {
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl - pos);
      if (line.rfind("process_", 0) != 0) out += line + "\n";
      pos = nl + 1;
    }
    return out;
  };
  EXPECT_EQ(strip(plain), strip(text.body));

  Exposition bin = RenderMetrics(
      reg, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
      "");
  // The reply's content type is the library's delimited constant whatever spelling of the
  // request's Accept value is used.
  EXPECT_EQ(bin.content_type, prom::kProtoDelimitedContentType);
  std::vector<io::prometheus::client::MetricFamily> decoded;
  ASSERT_TRUE(DecodeDelimited(bin.body, &decoded));
  std::vector<std::string> names;
  size_t series = 0;
  for (const auto& f : decoded) {
    names.push_back(f.name());
    series += f.metric_size();
  }
  // The protocol-buffer families come in the same sorted order as the text ones.
  EXPECT_EQ(names, want);
  // The populated gauges alone give more than 100 series: 50 CPU, 15 disk I/O, 16 filesystem and 8
  // network, before plugins, process, HTTP and pipeline series.
  EXPECT_GT(series, 100u);

  // promtool runs last, so every earlier check has run even when the tool is missing and the test
  // is skipped.
  if (!Have("promtool")) GTEST_SKIP() << "promtool is not installed";
  std::string out;
  EXPECT_EQ(PromtoolCheck(text.body, &out), 0) << out << "\n" << text.body;
}

// A test-only HTTP server on loopback answering every request with RenderMetrics of the agent's
// registry, recording the Accept headers and content types it saw.
class ScrapeServer {
 public:
  // Binds port 0 on loopback so the kernel chooses the port, then reads it back. The serving
  // thread starts only after every member, including port_, is set. The registry is held by
  // reference and must outlive the server.
  explicit ScrapeServer(const prom::Registry& reg) : reg_(reg) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the blocked accept in Serve fail, so Serve returns
  // and the join can finish.
  ~ScrapeServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because the serving thread keeps appending.
  std::vector<std::string> ContentTypes() {
    std::lock_guard l(mu_);
    return types_;
  }

 private:
  // Matches the header name case-insensitively by searching a lowercased copy for CRLF, name and
  // colon, then reads the value from the original request so its case is kept. The name must be
  // passed in lowercase. For example, "\r\nAccept: text/plain" with "accept" gives "text/plain".
  static std::string Header(const std::string& req, const std::string& name) {
    std::string lower = req;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return "";
    // Steps past the CRLF, the name and the colon; any spaces before the value are trimmed below.
    p += name.size() + 3;
    size_t e = req.find("\r\n", p);
    std::string v = req.substr(p, e - p);
    return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
  }
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads only up to the blank line after the headers; a scrape is a GET, and any body is
      // ignored.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The timed span covers rendering and writing the reply, not reading the request.
      auto start = std::chrono::steady_clock::now();
      // The Accept and Accept-Encoding headers that Prometheus sent decide the format, as they do
      // for the agent's real handler.
      Exposition e = RenderMetrics(reg_, Header(req, "accept"), Header(req, "accept-encoding"));
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + e.content_type + "\r\n";
      if (!e.content_encoding.empty()) head += "Content-Encoding: " + e.content_encoding + "\r\n";
      // One request per connection: the length is given and the connection is closed after the
      // reply.
      head += "Content-Length: " + std::to_string(e.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = head + e.body;
      size_t off = 0;
      while (off < all.size()) {
        ssize_t n = write(c, all.data() + off, all.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
      // Records each scrape in the HTTP families, so later scrapes see counts and sizes that
      // change.
      ObserveMetricsRequest(200, "GET",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                            static_cast<double>(req.size()), static_cast<double>(all.size()));
      std::lock_guard l(mu_);
      // Uses the same "type +encoding" form as want_type in RealPrometheusScrapesTextAndProtobuf.
      types_.push_back(e.content_type + (e.content_encoding.empty() ? "" : " +" + e.content_encoding));
    }
  }

  const prom::Registry& reg_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> types_;  // guarded by mu_
};

// Binds port 0, reads the chosen port and closes the socket, so the port is only likely to be free
// when Prometheus binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// GET over loopback; the body, or "" on failure.
std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return "";
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// The value of up{job="agent"} as Prometheus reports it, or "".
std::string QueryUp(int web_port) {
  // The query string is up{job="agent"} percent-encoded.
  std::string body = HttpGet(web_port, "/api/v1/query?query=up%7Bjob%3D%22agent%22%7D");
  JsonDoc p;
  // An instant-query result value is a pair of timestamp and value, and index 1 is the value as a
  // string. Any missing step in the path leaves the optional empty, and the function returns "".
  auto v = p.Parse(body)["data"]["result"].at(0)["value"].at(1).str();
  return v ? std::string(*v) : "";
}

TEST(Metrics, RealPrometheusScrapesTextAndProtobuf) {
  if (!Have("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  prom::Registry reg;
  ASSERT_TRUE(RegisterMetrics(reg, HostPaths::FromRoot("")).ok());
  RegisterMemGauges(reg);
  PopulateAllGauges();
  // Falls back to the second location when the first is not executable.
  std::string path = "/usr/bin/prometheus";
  if (access(path.c_str(), X_OK) != 0) path = "/usr/local/bin/prometheus";

  struct Case {
    const char* name;
    std::vector<std::string> extra_flags;
    std::string want_type;
  } cases[] = {
      {"text", {}, "text/plain; version=0.0.4; charset=utf-8 +gzip"},
      // Prometheus asks for protocol buffers first when native histograms are on.
      {"protobuf", {"--enable-feature=native-histograms"},
       std::string(prom::kProtoDelimitedContentType) + " +gzip"},
  };
  // Each case gets its own scrape server, temporary directory and Prometheus process, so the
  // recorded content types belong to that case only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrapeServer server(reg);
    TempDir dir;
    // Prometheus scrapes /api/metrics every second; ScrapeServer answers any path, so the path
    // only has to be well-formed.
    std::ofstream(dir / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: agent\n    metrics_path: /api/metrics\n"
        << "    static_configs:\n      - targets: ['127.0.0.1:" << server.port() << "']\n";
    int web = FreePort();
    std::vector<std::string> argv = {path, "--config.file=" + (dir / "prometheus.yml"),
                                     "--storage.tsdb.path=" + (dir / "data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(web)};
    for (const auto& f : c.extra_flags) argv.push_back(f);
    ChildProcess prometheus(argv, dir / "out.log", dir / "err.log");
    std::string up;
    // Polls every 300 ms for up to 60 seconds until Prometheus reports the target up.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && up != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      up = QueryUp(web);
    }
    std::ifstream err(dir / "err.log");
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // On failure, shows at most the last 4000 bytes of Prometheus's stderr.
    EXPECT_EQ(up, "1") << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    auto types = server.ContentTypes();
    ASSERT_FALSE(types.empty());
    // Every scrape must have negotiated the same type and gzip, so in the protobuf case no scrape
    // fell back to text.
    for (const auto& t : types) EXPECT_EQ(t, c.want_type);
  }
}

// Names from the host need not be UTF-8 (a mount point, a device, a process): their invalid
// bytes are replaced in both encodings, so one odd name never fails the whole scrape.
TEST(Metrics, LabelValuesThatAreNotUtf8StillScrape) {
  prom::Registry reg;
  ASSERT_TRUE(RegisterMetrics(reg, HostPaths::FromRoot("")).ok());
  // Invalid bytes in both the device and the mount label values.
  ProDfFree.WithLabelValues({"/dev/sd\xff", "/mnt/caf\xe9"}).Set(1);
  // An invalid byte sequence followed by a newline and double quotes, so replacement and text
  // escaping apply to the same value.
  ProProcessAlive.WithLabelValues({"java\xed\xb3\xbe\n\"x\"", "42"}).Set(1);
  ProDfUsed.WithLabelValues({"/dev/sda1", "/mnt/\xe6\x95\xb0\xe6\x8d\xae"}).Set(2);  // valid: kept

  auto text = RenderMetrics(reg, "", "");
  // The whole text body must already be valid UTF-8, since making it valid changes nothing.
  EXPECT_EQ(ToValidUtf8(text.body), text.body);
  EXPECT_NE(text.body.find("sys_host_disk_df_free{device=\"/dev/sd\xef\xbf\xbd\",mount=\"/mnt/caf\xef\xbf\xbd\"} 1\n"),
            std::string::npos);
  // The invalid bytes are replaced one by one, and the newline and quotes come out escaped as the
  // text format requires.
  EXPECT_NE(text.body.find("process=\"java\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\n\\\"x\\\"\""), std::string::npos);
  EXPECT_NE(text.body.find("mount=\"/mnt/\xe6\x95\xb0\xe6\x8d\xae\""), std::string::npos);

  auto bin = RenderMetrics(
      reg, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", "");
  std::vector<io::prometheus::client::MetricFamily> fams;
  ASSERT_TRUE(DecodeDelimited(bin.body, &fams));
  size_t labels = 0;
  for (const auto& f : fams) {
    for (const auto& m : f.metric()) {
      for (const auto& l : m.label()) {
        EXPECT_EQ(ToValidUtf8(l.value()), l.value()) << f.name();
        ++labels;
      }
    }
  }
  // Ensures the loop above checked at least one label value.
  EXPECT_GT(labels, 0u);

  if (!Have("promtool")) GTEST_SKIP() << "promtool is not installed";
  std::string out;
  EXPECT_EQ(PromtoolCheck(text.body, &out), 0) << out;
}

}  // namespace

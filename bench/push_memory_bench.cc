// Peak resident memory of the push routes for bodies shaped to cost the most: records of {},
// deep arrays, many tiny samples (refused and valid), huge strings, on /api/upload, the
// bare-metal /upload and /api/update; then eight 32 MiB uploads at once, refused and sent. Each case runs in a
// fresh server process (VmHWM only grows), which this program feeds over loopback; the figure
// is the rise of the server's VmHWM over its warmed-up value, and the rise beyond the body
// itself. Without a transfer service valid batches are answered after decoding and checking
// (110105), so those figures are of reading and decoding; the rows marked "sent" relay the batch
// to the upstream simulator (another process) and show what the send adds. The server process sets
// up malloc as the agent's main does. Printed, never asserted.
//
// Usage: push_memory_bench [body MiB, default 32]
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/upstream-sim/upstream_sim.h"
#include "common/format.h"
#include "config/config.h"
#include "http/http.h"
#include "http/http_test_util.h"
#include "support/temp_dir.h"

namespace {

long VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Server {
  pid_t pid = -1;
  int api_port = 0;
  int bare_port = 0;
};

// A child process serving the local API and the bare-metal routes on loopback until killed.
Server StartServer(const TempDir& tmp, const std::string& transfer) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    close(fds[0]);
    mallopt(M_ARENA_MAX, 1);  // as the agent's main does
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::ofstream(tmp / "cfg.json") << Sprintf(
        R"({"ip":"127.0.0.1","zk":"127.0.0.1:1","transfer":{"addr":"%s","ns":"/t/transfer","gray":"",)"
        R"("timeout":1,"token":"tok"},"log":{"logdir":"%s","logprefix":"agent","loglevel":"ERROR"},)"
        R"("http":{"enabled":true,"listen_port":0},"package":{"size":100,"frequency":10,"queuelen":100}})",
        transfer, tmp / "log");
    if (!TryLoadConfig(tmp / "cfg.json", false)) _exit(2);
    auto api = http::OpenLocalApi(*Config());
    if (!api) _exit(3);
    static http::RouteTable bare_routes;
    http::router4BareMetal(bare_routes);
    http::ListenerOptions opts;
    opts.addresses = {"127.0.0.1:0"};
    opts.routes = &bare_routes;
    auto bare = http::HttpServer::Start(opts);
    if (!bare) _exit(4);
    int ports[2] = {(*api)->server->Ports().at(0), (*bare)->Ports().at(0)};
    if (write(fds[1], ports, sizeof ports) != sizeof ports) _exit(5);
    for (;;) pause();
  }
  close(fds[1]);
  int ports[2];
  if (read(fds[0], ports, sizeof ports) != sizeof ports) {
    int status = 0;
    waitpid(s.pid, &status, 0);
    std::fprintf(stderr, "the server process did not start (status %d)\n", WEXITSTATUS(status));
    std::exit(1);
  }
  close(fds[0]);
  s.api_port = ports[0];
  s.bare_port = ports[1];
  return s;
}

// The upstream simulator in a child process until killed; its address into *address.
pid_t StartSimulator(std::string* address) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    UpstreamSimOptions so;
    so.keep_records = false;
    so.max_message_bytes = 64 << 20;
    UpstreamSim sim(so);
    if (!sim.Start()) _exit(2);
    std::string a = sim.Address() + "\n";
    if (write(fds[1], a.data(), a.size()) != static_cast<ssize_t>(a.size())) _exit(3);
    for (;;) pause();
  }
  close(fds[1]);
  char buf[128];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  if (n <= 1) {
    std::fprintf(stderr, "the upstream simulator did not start\n");
    std::exit(1);
  }
  address->assign(buf, static_cast<size_t>(n - 1));
  return pid;
}

void StopServer(Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

std::string Post(int port, const std::string& path, const std::string& body) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "no connection";
  SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string raw = ReadUntilClose(fd, std::chrono::seconds(120));
  close(fd);
  if (raw.size() < 12) return "no answer";
  std::string status = raw.substr(9, 3);
  std::string answer = Body(raw).substr(0, 70);
  return status + " " + answer;
}

// A list of copies of item between head and tail, up to size bytes.
std::string Repeat(const std::string& head, const std::string& item, const std::string& tail, size_t size) {
  std::string out = head;
  out.reserve(size);
  while (out.size() + item.size() + 1 + tail.size() <= size) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  return out + tail;
}

struct Shape {
  const char* route;  // "upload", "bare", "update"
  const char* name;
  std::string body;
  bool sent = false;  // with the upstream simulator as the transfer service
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const size_t size = mib << 20;
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string up_head = R"({"Token":"t","SessionId":"s","MetricValues":[)";
  const std::string up_tail = "]}";
  auto huge = [&](bool valid) {
    std::string head = up_head + R"({"Metric":"a.b.c",)" + (valid ? R"("Endpoint":"e",)" : "") +
                       R"("Timestamp":1,"Tags":"a=)";
    std::string tail = R"("})" + up_tail;
    return head + std::string(size - head.size() - tail.size(), 'b') + tail;
  };
  const std::string typical =
      R"({"Metric":"app.orders.latency_ms","Endpoint":"10.12.7.31","Tags":"service=orders,instance=3",)"
      R"("Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  // The simulator runs in a process of its own: a server process forked from one that holds
  // gRPC's threads would inherit its state without them.
  std::string sim_address;
  pid_t sim_pid = StartSimulator(&sim_address);
  auto huge_update = [&]() {
    std::string head = R"([{"Metric":"a","Endpoint":"e","Tags":")";
    std::string tail = R"("}])";
    return head + std::string(size - head.size() - tail.size(), 'b') + tail;
  };
  std::vector<Shape> shapes = {
      {"upload", "records of {}", Repeat(up_head, "{}", up_tail, size)},
      {"upload", "deep arrays (1000 levels each)", Repeat(up_head, deep, up_tail, size)},
      {"upload", "tiny samples, the first refused", Repeat(up_head, R"({"Metric":"a"})", up_tail, size)},
      {"upload", "tiny valid samples", Repeat(up_head, R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1})", up_tail, size)},
      {"upload", "tiny valid samples, 8 MiB", Repeat(up_head, R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1})", up_tail, size / 4)},
      {"upload", "one huge string, valid", huge(true)},
      {"upload", "one huge string, refused", huge(false)},
      {"bare", "records of {}", Repeat(up_head, "{}", up_tail, size)},
      {"bare", "deep arrays (1000 levels each)", Repeat(up_head, deep, up_tail, size)},
      {"bare", "tiny valid samples", Repeat(up_head, R"({"Metric":"a","Endpoint":"e","Timestamp":1})", up_tail, size)},
      {"bare", "one huge string, valid", huge(true)},
      {"update", "records of {}", Repeat("[", "{}", "]", size)},
      {"update", "deep arrays (1000 levels each)", Repeat("[", deep, "]", size)},
      {"update", "tiny valid samples", Repeat("[", R"({"Metric":"a","Endpoint":"e"})", "]", size)},
      {"update", "tiny valid samples, 8 MiB", Repeat("[", R"({"Metric":"a","Endpoint":"e"})", "]", size / 4)},
      {"update", "one huge string", huge_update()},
      {"upload", "tiny valid samples, 8 MiB, sent", Repeat(up_head, R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1})", up_tail, size / 4), true},
      {"upload", "typical samples, 16 MiB, sent", Repeat(up_head, typical, up_tail, size / 2), true},
      {"upload", "tiny valid samples, sent", Repeat(up_head, R"({"Metric":"a.b.c","Endpoint":"e","Timestamp":1})", up_tail, size), true},
      {"upload", "typical samples, sent", Repeat(up_head, typical, up_tail, size), true},
      {"upload", "one huge string, valid, sent", huge(true), true},
      {"bare", "one huge string, valid, sent", huge(true), true},
      {"update", "typical samples, 16 MiB, sent", Repeat("[", typical, "]", size / 2), true},
  };
  std::printf("%-7s %-34s %8s %11s %13s  %s\n", "route", "body", "MiB", "VmHWM +MiB", "beyond body", "answer");
  TempDir tmp;
  for (const Shape& sh : shapes) {
    Server s = StartServer(tmp, sh.sent ? sim_address : "");
    int port = std::string(sh.route) == "bare" ? s.bare_port : s.api_port;
    std::string path = std::string(sh.route) == "bare" ? "/upload" : "/api/" + std::string(sh.route);
    Post(port, path, "{}");  // warms the worker up
    long before = VmHwmKb(s.pid);
    std::string answer = Post(port, path, sh.body);
    long after = VmHwmKb(s.pid);
    StopServer(s);
    double rise = (after - before) / 1024.0;
    double body = sh.body.size() / 1048576.0;
    std::printf("%-7s %-34s %8.1f %11.1f %13.1f  %s\n", sh.route, sh.name, body, rise, rise - body,
                answer.c_str());
  }

  // Eight uploads at once.
  for (const char* which : {"records of {}", "tiny samples, the first refused",
                            "one huge string, valid, sent", "typical samples, sent"}) {
    const Shape* sh = nullptr;
    for (const Shape& x : shapes) {
      if (std::string(x.route) == "upload" && x.name == std::string(which)) sh = &x;
    }
    Server s = StartServer(tmp, sh->sent ? sim_address : "");
    Post(s.api_port, "/api/upload", "{}");
    long before = VmHwmKb(s.pid);
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { answers[i] = Post(s.api_port, "/api/upload", sh->body); });
    }
    for (auto& t : threads) t.join();
    long after = VmHwmKb(s.pid);
    StopServer(s);
    std::printf("8 x /api/upload %s of %.1f MiB at once: VmHWM +%.1f MiB; answers:\n", which,
                sh->body.size() / 1048576.0, (after - before) / 1024.0);
    for (const auto& a : answers) std::printf("    %s\n", a.c_str());
  }
  kill(sim_pid, SIGKILL);
  waitpid(sim_pid, nullptr, 0);
  return 0;
}

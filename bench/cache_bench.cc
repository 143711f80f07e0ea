// Figures of the data pipeline (printed, never asserted):
//   1. queue -> batch -> Update to the upstream simulator over loopback (package.size 1000),
//      next to a bare gRPC client sending the same 1000-sample requests in the same run;
//   2. spool write next to dd on the same directory;
//   3. spool replay decode (read and decode lines, no sending) on one core.
// Usage: cache_bench [work-dir] [samples]
//   work-dir: the disk to measure; the spool and dd files go to a new directory under it,
//   removed at the end (default: the current directory); samples: per pipeline run
//   (default 400000).
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/receive_data.h"
#include "cache/spool.h"
#include "config/config.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "proto/talvex.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums user and system CPU over every thread of this process, adding the microsecond fields before
// scaling. The simulator runs as a child process, so its CPU is not included, but the pipeline's
// own worker threads are.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts CPU of the calling thread only, so the spool write and replay figures leave out work done
// on any other thread.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Tags cycle over 64 cores, the value steps by 0.1 over 1000 values, and the timestamp advances
// one second per 1000 samples. For example, i=2500 gives core=cpu4, value 50.0 and timestamp
// 1700000002.
MetricValue Sample(int i) {
  MetricValue m = NewMetricValue("sys.host.cpu.usage", "gauge", "core=cpu" + std::to_string(i % 64), (i % 1000) * 0.1);
  m.Endpoint = "10.1.2.3";
  m.Timestamp = 1700000000 + i / 1000;
  m.Frequency = 60;
  return m;
}

// The upstream simulator as a child process (its CPU is not ours).
struct SimProcess {
  pid_t pid = -1;
  std::string addr;
  // The child sends its stdout into the pipe and runs the simulator with port 0. The parent reads
  // the first line up to the newline and keeps whatever follows the marker as the address. It
  // returns false if pipe() fails or that line lacks the marker, for example when execl fails and
  // the child exits with 127.
  bool Start(const std::string& bin) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the bench
      // The pipe's write end becomes the child's stdout, so the simulator's first printed line
      // reaches the parent.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(bin.c_str(), bin.c_str(), "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes its write end so that the read loop gets end-of-file if the child exits
    // without printing, instead of blocking.
    close(fds[1]);
    std::string out;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') out.push_back(c);
    close(fds[0]);
    auto p = out.find("listening on ");
    if (p == std::string::npos) return false;
    addr = out.substr(p + 13);
    return true;
  }
  // Acts only when fork returned a child pid; it then terminates the child and reaps it so that no
  // zombie is left.
  ~SimProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// %q quotes the strings. The package size of 1000 sets the batch size, and the queue length
// matches the ReceiveData capacity used in RunPipeline. The resend directories are spool_dir and
// spool_dir with "_gray" appended, both under the work directory that main removes.
void Install(const std::string& addr, const std::string& spool_dir) {
  std::string json = Sprintf(
      R"({"ip":"10.1.2.3","transfer":{"addr":%q,"enabled":true,"timeout":10,"token":"t"},)"
      R"("package":{"size":1000,"frequency":3600,"queuelen":100000},)"
      R"("resend":{"enabled":true,"splittime":300,"retentiontime":86400,"datadir":%q,"datadirgray":%q}})",
      addr, spool_dir, spool_dir + "_gray");
  SetConfig(*ParseConfig(json));
}

// Throughput in samples per wall-clock second, and process CPU in microseconds per sample.
struct Rate {
  double per_sec = 0;
  double cpu_us_per_sample = 0;
};

// Waits until the transfer client counted `want` samples as sent; false after a minute.
bool WaitSent(int64_t want) {
  // Polls the global counter every 200 µs. want is an absolute count, so callers pass their base
  // plus the number they expect.
  auto end = Clock::now() + std::chrono::seconds(60);
  while (TransferSuccessNum.load() < want) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// queue -> consumer -> batch of 1000 -> Update. The producer keeps the queue below its
// capacity: a sample taken from a queue that is full again at that moment is dropped.
Rate RunPipeline(const std::string& addr, const std::string& spool_dir, int n) {
  // Installing the config first points the transfer client at this simulator.
  Install(addr, spool_dir);
  PipelineOptions o;
  o.pause_unit = std::chrono::milliseconds(0);
  ReceiveData rd(100000, o);
  rd.StoreMetricValue(100000);
  std::vector<MetricValue> samples;
  samples.reserve(n);
  // All samples are built before timing starts, so their construction is in neither the wall time
  // nor the CPU figure.
  for (int i = 0; i < n; ++i) samples.push_back(Sample(i));
  // A warm-up batch opens the connection.
  int64_t base = TransferSuccessNum.load();
  // 1000 samples fill exactly one package of size 1000.
  for (int i = 0; i < 1000; ++i) rd.Enqueue(Sample(i));
  if (!WaitSent(base + 1000)) std::printf("  warm-up batch not sent\n");
  // Reading the counter again drops the warm-up batch from the count.
  base = TransferSuccessNum.load();
  // The producer sleeps 100 µs and checks again while 99998 or more samples are queued, leaving
  // headroom under the 100000 capacity.
  const size_t high = 100000 - 2;
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  for (auto& m : samples) {
    while (rd.QueueLen() >= high) std::this_thread::sleep_for(std::chrono::microseconds(100));
    rd.Enqueue(std::move(m));
  }
  // If the wait times out, the rate is still computed over n, with the elapsed time including up
  // to the minute spent waiting.
  if (!WaitSent(base + n)) std::printf("  only %lld of %d samples sent\n", static_cast<long long>(TransferSuccessNum.load() - base), n);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  // For example, 400000 samples in 2 s with 1.5 CPU seconds gives 200000/s and 3.75 µs/sample.
  return Rate{n / secs, cpu * 1e6 / n};
}

// The same requests from a bare client: one channel, serial unary calls.
Rate RunBare(const std::string& addr, int n) {
  grpc::ChannelArguments args;
  // Turns off proxy use from the environment so the loopback address is dialled directly.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto ch = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  auto stub = talvex::Transfer::NewStub(ch);
  // Copies each field into the request. Each call gets a fresh context with a 10-second deadline,
  // matching the pipeline's transfer timeout, and returns whether the status was OK.
  auto call = [&](const std::vector<MetricValue>& batch) {
    talvex::TransferRequest req;
    req.set_sessionid("bench");
    req.set_ip("10.1.2.3");
    req.set_token("t");
    for (const auto& m : batch) {
      auto* v = req.add_metricvalues();
      v->set_metric(m.Metric);
      v->set_endpoint(m.Endpoint);
      v->set_tags(m.Tags);
      v->set_value(m.Value);
      v->set_timestamp(m.Timestamp);
      v->set_metrictype(m.MetricType);
      v->set_frequency(m.Frequency);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    talvex::TransferResponse resp;
    return stub->Update(&ctx, req, &resp).ok();
  };
  std::vector<MetricValue> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(Sample(i));
  call(batch);  // warm-up
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  // main rounds n to a multiple of 1000, so this sends exactly n/1000 batches. The samples match
  // the pipeline's run index for index.
  for (int sent = 0; sent < n; sent += 1000) {
    batch.clear();
    for (int i = sent; i < sent + 1000; ++i) batch.push_back(Sample(i));
    if (!call(batch)) std::fprintf(stderr, "bare call failed\n");
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  return Rate{n / secs, cpu * 1e6 / n};
}

// dd's sequential write rate on dir (bytes/s), data synced to the disk.
double DdRate(const std::string& dir, int mb) {
  // conv=fdatasync makes dd flush the data before it exits, and tail -1 keeps only its summary
  // line. The returned rate comes from this program's own clock, so it includes starting dd. For
  // example, 512 MiB in 2 s gives 268435456 bytes/s, which prints as 268.4 MB/s.
  std::string out = dir + "/dd.out";
  std::string cmd = "dd if=/dev/zero of='" + out + "' bs=1M count=" + std::to_string(mb) +
                    " conv=fdatasync 2>&1 | tail -1";
  auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) pclose(p);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove(out);
  std::printf("  dd: %s", text.c_str());
  return mb * 1048576.0 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each progress line appear at once even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  // Everything goes to a fresh directory under the base, removed at the end.
  std::string base = argc > 1 && argv[1][0] ? argv[1] : fs::current_path().string();
  // n is rounded down to a multiple of 1000 with a minimum of 1000: 2500 becomes 2000, and 999 or
  // an unparsable argument (atoi gives 0) becomes 1000.
  int n = argc > 2 ? std::atoi(argv[2]) : 400000;
  n = std::max(1000, n / 1000 * 1000);
  // The pid in the name keeps concurrent runs apart.
  std::string work = base + "/cache-bench-" + std::to_string(getpid());
  fs::create_directories(work);
  (void)TryInitLogger(work + "/log", "agent", ".log", 50, "ERROR");

  // The simulator binary is looked for next to this executable; canonical resolves the
  // /proc/self/exe link.
  std::string exe = fs::canonical("/proc/self/exe").parent_path().string();
  std::printf("== pipeline: queue -> batch(1000) -> Update to upstream-sim over loopback, %d samples per run\n", n);
  {
    Rate best_pipe, best_bare;
    // Each run gets a fresh simulator, and the run with the highest throughput is kept for each
    // side.
    for (int round = 0; round < 2; ++round) {
      SimProcess sim_b;
      if (!sim_b.Start(exe + "/upstream-sim")) {
        std::printf("  cannot start %s/upstream-sim\n", exe.c_str());
        return 1;
      }
      Rate b = RunBare(sim_b.addr, n);
      SimProcess sim_p;
      sim_p.Start(exe + "/upstream-sim");
      Rate p = RunPipeline(sim_p.addr, work + "/spool-unused", n);
      std::printf("  round %d: pipeline %.0f samples/s (%.3f us CPU/sample), bare client %.0f samples/s (%.3f us CPU/sample)\n",
                  round + 1, p.per_sec, p.cpu_us_per_sample, b.per_sec, b.cpu_us_per_sample);
      // Rate starts at zero, so the first round always sets both bests.
      if (p.per_sec > best_pipe.per_sec) best_pipe = p;
      if (b.per_sec > best_bare.per_sec) best_bare = b;
    }
    std::printf("  best: pipeline %.0f samples/s, bare %.0f samples/s, ratio %.2f (targets: >= 500000/s and >= 0.75)\n",
                best_pipe.per_sec, best_bare.per_sec, best_pipe.per_sec / best_bare.per_sec);
  }

  std::printf("== spool write vs dd on %s\n", work.c_str());
  const std::string spool_dir = work + "/spool";
  const int spool_n = 1000000;
  {
    // The config is installed again with the resend directories at spool_dir. Emptying the
    // directory means the byte count below covers only this run.
    Install("127.0.0.1:1", spool_dir);
    fs::remove_all(spool_dir);
    Spool spool(PipelineOptions{});
    std::vector<std::vector<MetricValue>> batches;
    // 1000 batches of 1000 samples are built before timing, so the loop measures Store alone.
    for (int b = 0; b < spool_n / 1000; ++b) {
      std::vector<MetricValue> v;
      v.reserve(1000);
      for (int i = 0; i < 1000; ++i) v.push_back(Sample(b * 1000 + i));
      batches.push_back(std::move(v));
    }
    // dd runs first, on the same work directory, to give the reference rate.
    double dd = DdRate(work, 512);
    double cpu0 = ThreadCpuSeconds();
    auto t0 = Clock::now();
    for (const auto& b : batches) spool.Store(spool_dir, b);
    double write_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ThreadCpuSeconds() - cpu0;
    // sync -f flushes the filesystem that holds spool_dir. Because secs is measured from t0, it
    // covers both the write and the flush, whereas write_secs covers the page cache only.
    std::string cmd = "sync -f '" + spool_dir + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("  sync failed\n");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    uintmax_t bytes = 0;
    // The spool size is the sum of every file in the directory after the sync.
    for (const auto& e : fs::directory_iterator(spool_dir)) bytes += fs::file_size(e.path());
    std::printf("  dd (fdatasync): %.1f MB/s\n", dd / 1e6);
    std::printf("  spool to page cache: %.1f MB/s, %.0f samples/s, %.3f us CPU/sample\n",
                bytes / write_secs / 1e6, spool_n / write_secs, cpu * 1e6 / spool_n);
    // For example, spool at 300 MB/s against dd at 600 MB/s prints 50%.
    std::printf("  spool synced to disk: %.1f MB/s (%.0f%% of dd), %.0f samples/s (targets: >= 50%% of dd, >= 1000000/s)\n",
                bytes / secs / 1e6, 100.0 * bytes / secs / dd, spool_n / secs);
  }

  std::printf("== spool replay decode (read + decode, no send), one core\n");
  {
    // Only the first file in the directory is decoded, three times, because of the break at the
    // end of the loop body; the best round is kept.
    for (const auto& e : fs::directory_iterator(spool_dir)) {
      double best = 0;
      for (int round = 0; round < 3; ++round) {
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        SpoolReader reader(fd);
        std::vector<MetricValue> chunk;
        chunk.reserve(1000);
        size_t lines = 0;
        double cpu0 = ThreadCpuSeconds();
        for (;;) {
          chunk.clear();
          // Fill adds up to 1000 decoded samples per call, and the loop stops on any state other
          // than kMore.
          auto st = reader.Fill(chunk, 1000);
          lines += chunk.size();
          if (st != SpoolReader::State::kMore) break;
        }
        double cpu = ThreadCpuSeconds() - cpu0;
        // For example, 1,000,000 lines in 0.5 CPU seconds gives 2,000,000.
        best = std::max(best, lines / cpu);
        if (round == 2) std::printf("  %zu lines, %zu undecodable\n", lines, reader.stats().failed);
      }
      std::printf("  %.0f lines/s per CPU second (target: >= 1500000)\n", best);
      break;
    }
  }
  // Removes everything under the work directory, including the log and the spool files.
  fs::remove_all(work);
  return 0;
}

/*
 * Serves the /debug/pprof/ pages, each registered with Access::kControl. Profile loads the CPU
 * profiler library on first use and allows one profile at a time through a try-lock on a
 * process-wide mutex. It creates the profile file inside a fresh private temp directory, sleeps
 * for the requested time, then reads the data back through a descriptor it opened before profiling
 * began. The threads and threadcreate pages read /proc/self/task; the heap page joins mallinfo2
 * figures with lines of /proc/self/status. The symbol page resolves hex addresses with dladdr, and
 * the block, mutex and trace pages answer fixed text.
 */
#include "http/pprof_routes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/file/file.h"
#include "common/format.h"
#include "log/log.h"

namespace http {
namespace {

// The links are relative, so they resolve under /debug/pprof/ because the page is served at the
// path with the trailing slash.
const char* const kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br><br>\n"
    "Profiles of the running agent:<br>\n<table>\n"
    "<tr><td><a href=\"threads\">threads</a></td><td>every thread: name, state, CPU time</td></tr>\n"
    "<tr><td><a href=\"heap\">heap</a></td><td>allocator and resident-memory figures</td></tr>\n"
    "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>CPU profile (gperftools format, "
    "for google-pprof); ?seconds=N, at most 60</td></tr>\n"
    "<tr><td><a href=\"cmdline\">cmdline</a></td><td>the command line</td></tr>\n"
    "<tr><td><a href=\"symbol\">symbol</a></td><td>address to symbol lookup (GET, POST)</td></tr>\n"
    "<tr><td><a href=\"threadcreate\">threadcreate</a></td><td>thread count</td></tr>\n"
    "<tr><td><a href=\"block\">block</a></td><td>not recorded by this agent</td></tr>\n"
    "<tr><td><a href=\"mutex\">mutex</a></td><td>not recorded by this agent</td></tr>\n"
    "<tr><td><a href=\"trace\">trace</a></td><td>not recorded by this agent</td></tr>\n"
    "</table></body></html>\n";

// gperftools' CPU profiler, loaded on the first profile request only: the agent carries none
// of its pages until then.
struct Profiler {
  // Resolved from the loaded library; error holds the reason text when loading or either lookup
  // fails.
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

const Profiler& LoadProfiler() {
  // The static initializer runs once even with concurrent callers. A failure is cached too, so
  // later requests get the same error without calling dlopen again, and the handle is never
  // closed.
  static Profiler p = [] {
    Profiler r;
    // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps the library's symbols out of
    // global lookup.
    void* h = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      r.error = e ? e : "libprofiler.so.0 cannot be loaded";
      return r;
    }
    r.start = reinterpret_cast<int (*)(const char*)>(dlsym(h, "ProfilerStart"));
    r.stop = reinterpret_cast<void (*)()>(dlsym(h, "ProfilerStop"));
    if (!r.start || !r.stop) r.error = "libprofiler.so.0 lacks ProfilerStart/ProfilerStop";
    return r;
  }();
  return p;
}

// A single mutex for the process, because the profiler itself covers the whole process.
std::mutex& ProfileMu() {
  static std::mutex mu;
  return mu;
}

// A new directory "<tmp>/<prefix>XXXXXX" of mode 0700 (mkdtemp: never an existing one).
Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  std::error_code ec;
  // mkdtemp replaces the XXXXXX in place, which is why the template is passed through data(). If
  // the temp directory cannot be found, /tmp is used instead.
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / (prefix + "XXXXXX")).string();
  if (ec) tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    return Error(Errc::kIo, Sprintf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
  }
  return tmpl;
}

// Everything in fd from its start.
Result<std::string> ReadAllFrom(int fd) {
  std::string out;
  char buf[16384];
  for (off_t off = 0;;) {
    // pread at explicit offsets reads from the start whatever the descriptor's position is. EINTR
    // retries the same offset, and a zero-byte read marks the end.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errc::kIo, Sprintf("read: %s", std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

void Profile(const Request& req, Response& resp) {
  // Examples: seconds=10 gives 10 and seconds=90 is capped to 60. Values such as 0, -5, 10s or an
  // empty suffix after digits answer 400.
  int seconds = kDefaultProfileSeconds;
  if (std::string s = req.Query("seconds"); !s.empty()) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
      resp.Text(400, "bad seconds: " + s);
      return;
    }
    seconds = std::min(v, kMaxProfileSeconds);
  }
  // try_to_lock makes a second concurrent request answer 500 at once instead of waiting out a
  // profile of up to 60 s.
  std::unique_lock lock(ProfileMu(), std::try_to_lock);
  if (!lock) {
    resp.Text(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  const Profiler& prof = LoadProfiler();
  if (!prof.start) {
    resp.Text(500, "Could not enable CPU profiling: " + prof.error);
    return;
  }
  // The profiler opens its file by name (O_CREAT|O_TRUNC, following links): the name lives in
  // a fresh directory that only the agent's user can enter, and the profile is read back
  // through the descriptor made there before the profiler started, never by name again.
  auto dir = MakePrivateTempDir("agent-cpu-");
  if (!dir) {
    resp.Text(500, "Could not enable CPU profiling: " + dir.error().text);
    return;
  }
  const std::string path = *dir + "/cpu.prof";
  // O_EXCL together with O_NOFOLLOW creates only a new file and never follows a link. This
  // descriptor is what the profile is later read through.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    ::rmdir(dir->c_str());
    resp.Text(500, "Could not enable CPU profiling: create " + path + ": " + err);
    return;
  }
  // A zero return counts as failure; cleanup undoes the steps in reverse order of creation.
  if (!prof.start(path.c_str())) {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir->c_str());
    resp.Text(500, "Could not enable CPU profiling: ProfilerStart failed");
    return;
  }
  WARNF("[http][pprof] CPU profile for %d s requested by %s", seconds, req.remote_addr);
  // The handler thread blocks for the whole duration while holding ProfileMu.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  prof.stop();
  ::unlink(path.c_str());
  ::rmdir(dir->c_str());
  auto data = ReadAllFrom(fd);
  ::close(fd);
  if (!data) {
    resp.Text(500, "Could not read CPU profile: " + data.error().text);
    return;
  }
  resp.status = 200;
  resp.content_type = "application/octet-stream";
  resp.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  resp.body = std::move(*data);
}

void Cmdline(const Request&, Response& resp) {
  // Arguments in /proc/self/cmdline are separated by NUL bytes. Only the trailing one is dropped,
  // so the inner ones stay in the text. A failed read answers 200 with an empty body.
  auto data = ToString("/proc/self/cmdline");
  std::string s = data ? *data : std::string();
  if (!s.empty() && s.back() == '\0') s.pop_back();
  resp.Text(200, s);
}

// Addresses in the body (or the query) joined by '+'; one "0x<addr> <name>" line for each
// address that resolves to a symbol.
void Symbol(const Request& req, Response& resp) {
  // Every answer starts with this line, even when no address resolves.
  std::string text = "num_symbols: 1\n";
  std::string input;
  if (req.method == "POST") {
    auto b = req.ReadBody();
    if (!b) {
      // A body that is too large answers 413; any other read error answers 400.
      resp.Text(b.error().text == kBodyTooLarge ? 413 : 400, b.error().text);
      return;
    }
    input = std::move(*b);
  } else {
    // GET takes the raw query string, so /debug/pprof/symbol?0x4005d0+0x4005e0 looks up two
    // addresses.
    input = req.query;
  }
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('+', pos);
    if (end == std::string::npos) end = input.size();
    std::string_view word(input.data() + pos, end - pos);
    pos = end + 1;
    // Words that are empty (as from "++") or are not wholly hexadecimal after an optional 0x
    // prefix are skipped.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (ec != std::errc() || p != word.data() + word.size()) continue;
    Dl_info info{};
    // Only addresses that dladdr maps to a named symbol produce a line.
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
      text += Sprintf("%#x %s\n", addr, info.dli_sname);
    }
  }
  resp.Text(200, text);
}

void NotRecorded(const char* what, const char* instead, Response& resp) {
  // For example, what "block" gives "block: this agent does not record block profiles. " followed
  // by the hint.
  resp.Text(200, Sprintf("%s: this agent does not record %s profiles. %s\n", what, what, instead));
}

}  // namespace

std::string ThreadsPage(const std::string& proc_self_task) {
  std::vector<std::pair<long, std::string>> lines;
  std::error_code ec;
  long ticks = sysconf(_SC_CLK_TCK);
  // Falls back to 100 ticks per second when sysconf reports no value.
  if (ticks <= 0) ticks = 100;
  // With ec, an unreadable task directory yields no lines, and the page shows "threads: 0" with
  // the header.
  for (const auto& entry : std::filesystem::directory_iterator(proc_self_task, ec)) {
    std::string tid = entry.path().filename().string();
    auto stat = ToString(entry.path().string() + "/stat");
    if (!stat) continue;  // the thread ended meanwhile
    // pid (comm) state ... utime(14) stime(15): comm may hold blanks and parentheses.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = stat->substr(open + 1, close - open - 1);
    std::vector<std::string> f;
    // Skipping ") " makes f[0] the state, stat field 3. So utime, field 14, is f[11] and stime,
    // field 15, is f[12], which is why at least 13 fields are needed.
    size_t i = close + 2;
    while (i < stat->size()) {
      size_t j = stat->find(' ', i);
      if (j == std::string::npos) j = stat->size();
      f.push_back(stat->substr(i, j - i));
      i = j + 1;
    }
    if (f.size() < 13) continue;
    double utime = std::strtod(f[11].c_str(), nullptr) / static_cast<double>(ticks);
    double stime = std::strtod(f[12].c_str(), nullptr) / static_cast<double>(ticks);
    // Sorting the pairs by numeric tid orders 9 before 10, unlike string order. A tid that is not
    // numeric sorts as 0.
    lines.emplace_back(std::strtol(tid.c_str(), nullptr, 10),
                       Sprintf("%-8s %-16s %-5s %9.2f %9.2f\n", tid, name, f[0], utime, stime));
  }
  std::sort(lines.begin(), lines.end());
  std::string out = Sprintf("threads: %d\n%-8s %-16s %-5s %9s %9s\n", lines.size(), "tid",
                            "name", "state", "user_s", "system_s");
  for (const auto& l : lines) out += l.second;
  return out;
}

std::string HeapPage() {
  struct mallinfo2 mi = mallinfo2();
  std::string out = "heap profile: the agent uses glibc malloc; figures in bytes\n";
  out += Sprintf("arena (main heap from the kernel): %d\n", mi.arena);
  out += Sprintf("hblkhd (mmapped blocks): %d\n", mi.hblkhd);
  out += Sprintf("uordblks (in use): %d\n", mi.uordblks);
  out += Sprintf("fordblks (free in the heap): %d\n", mi.fordblks);
  out += Sprintf("keepcost (releasable at the top): %d\n", mi.keepcost);
  out += "\n# /proc/self/status\n";
  if (auto st = ToString("/proc/self/status")) {
    size_t pos = 0;
    while (pos < st->size()) {
      size_t end = st->find('\n', pos);
      if (end == std::string::npos) end = st->size();
      std::string_view line(st->data() + pos, end - pos);
      // Keeps only the lines starting with Vm, Rss or Threads, in the file's own order.
      if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
        out.append(line);
        out += '\n';
      }
      pos = end + 1;
    }
  }
  return out;
}

void AddPprofRoutes(RouteTable& t) {
  auto add = [&](const char* method, const char* path, Handler h) {
    // Every pprof route gets Access::kControl.
    t.Add(method, path, Access::kControl, std::move(h));
  };
  add("GET", "/debug/pprof/", [](const Request&, Response& r) {
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = kIndex;
  });
  add("GET", "/debug/pprof/threads",
      [](const Request&, Response& r) { r.Text(200, ThreadsPage()); });
  add("GET", "/debug/pprof/heap", [](const Request&, Response& r) { r.Text(200, HeapPage()); });
  add("GET", "/debug/pprof/profile", Profile);
  add("GET", "/debug/pprof/cmdline", Cmdline);
  add("GET", "/debug/pprof/symbol", Symbol);
  // GET and POST share the handler, which reads the body only for POST.
  add("POST", "/debug/pprof/symbol", Symbol);
  add("GET", "/debug/pprof/threadcreate", [](const Request&, Response& r) {
    std::error_code ec;
    size_t n = 0;
    // Counts the threads that exist now, not how many were ever created. An unreadable directory
    // gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    r.Text(200, Sprintf("threadcreate profile: total %d\nThe agent starts its threads at start-up "
                        "and does not record where; /debug/pprof/threads lists them.\n",
                        n));
  });
  add("GET", "/debug/pprof/block", [](const Request&, Response& r) {
    NotRecorded("block", "Blocked threads show state S or D on /debug/pprof/threads.", r);
  });
  add("GET", "/debug/pprof/mutex", [](const Request&, Response& r) {
    NotRecorded("mutex", "Lock waits show as CPU or sleeping time on /debug/pprof/threads.", r);
  });
  add("GET", "/debug/pprof/trace", [](const Request&, Response& r) {
    NotRecorded("execution trace", "Use /debug/pprof/profile for a CPU profile.", r);
  });
}

}  // namespace http

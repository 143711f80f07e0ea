/*
 * Performs an HTTP or HTTPS GET in a separate process started from the agent's own program, so
 * libcurl is loaded and run outside the agent. HttpFetch checks the URL, writes it into a pipe
 * that becomes the child's standard input, spawns the program with the fetch mode and limits on
 * its command line, and waits under a deadline for one report line on a second pipe. The child
 * side, entered through IsFetchChild and RunFetchChild, sets up libcurl, streams the body to
 * descriptor 3 through OnBody under a byte cap, and prints "OK" or "ERR", which ParseReport turns
 * back into a Result. The program path is the only shared state and is guarded by program_mu.
 */
#include "common/http_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/curl_lib.h"
#include "common/format.h"

extern char** environ;

namespace {

constexpr const char* kFetchMode = "--fetch-child";
constexpr const char* kCaFileFlag = "--cafile=";
// Longest URL a fetch takes (it travels through a pipe written before the child starts).
constexpr size_t kMaxUrlBytes = 16384;
// Time the child gets beyond the request's own limit to start, load libcurl and report.
constexpr std::chrono::milliseconds kStartGrace{5000};
// Bytes of child output kept for the report; later output is dropped, and only the text up to the
// first line feed is parsed.
constexpr size_t kMaxReportLine = 4096;

std::mutex program_mu;
// /proc/self/exe re-runs the agent's own binary; SetFetchProgram replaces it, and each fetch
// copies it under the lock.
std::string program = "/proc/self/exe";  // guarded by program_mu

bool HasHttpScheme(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

template <class T>
bool ParseNum(const char* s, T& out) {
  std::string_view v(s);
  // An empty argument, or one that does not start with a number, is refused.
  return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc{} && !v.empty();
}

// ---- child side ----

struct ChildState {
  // -1 means no body descriptor; bytes are then only counted against the cap and discarded.
  int out_fd = -1;
  int64_t max_bytes = 0;
  int64_t bytes = 0;
  bool over_cap = false;
  bool write_failed = false;
  bool headers_only = false;
  bool headers_done = false;
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
};

size_t OnBody(char* p, size_t size, size_t n, void* arg) {
  auto* st = static_cast<ChildState*>(arg);
  size_t len = size * n;
  // The cap counts bytes as they arrive: with max_bytes 1000, chunks of 600 and 500 pass the first
  // and stop at the second, whose bytes are not counted.
  if (st->bytes + static_cast<int64_t>(len) > st->max_bytes) {
    st->over_cap = true;
    return 0;  // aborts the transfer
  }
  st->bytes += static_cast<int64_t>(len);
  if (st->out_fd < 0) return len;
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(st->out_fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      st->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* arg) {
  auto* st = static_cast<ChildState*>(arg);
  size_t len = size * n;
  if (!st->headers_only) return len;
  std::string_view line(p, len);
  // A blank line ends one header block; the status read there belongs to that answer.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    st->api->easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 0) {  // a final answer (1xx ones are followed by another)
      st->headers_done = true;
      return 0;  // stop here: the answer is all that is wanted
    }
  }
  return len;
}

Errc CodeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Errc::kTimeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Errc::kInvalid;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Errc::kUnavailable;
    default:
      return Errc::kOther;
  }
}

// Writes the one report line to standard output (the parent's pipe).
int Report(const std::string& line) {
  // Line breaks in the text are flattened to blanks, so the parent, which keeps only up to the
  // first line feed, sees the whole message.
  std::string out = line;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(1, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int ReportError(Errc code, const std::string& text) {
  // The code travels as the Errc's number; ParseReport takes it back only within
  // kOther..kUnavailable.
  Report(Sprintf("ERR %d %s", static_cast<int>(code), text));
  return 1;
}

// ---- parent side ----

void Reap(pid_t pid) {
  int ws = 0;
  // Waits until the child is collected, retrying when a signal interrupts, so no zombie is left.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

Result<FetchResult> ParseReport(const std::string& line) {
  std::string_view v(line);
  if (v.rfind("OK ", 0) == 0) {
    v.remove_prefix(3);
    FetchResult r;
    auto sp = v.find(' ');
    if (sp != std::string_view::npos &&
        std::from_chars(v.data(), v.data() + sp, r.status).ec == std::errc{} &&
        std::from_chars(v.data() + sp + 1, v.data() + v.size(), r.bytes).ec == std::errc{}) {
      return r;
    }
  } else if (v.rfind("ERR ", 0) == 0) {
    v.remove_prefix(4);
    int code = 0;
    auto sp = v.find(' ');
    if (sp != std::string_view::npos &&
        std::from_chars(v.data(), v.data() + sp, code).ec == std::errc{} &&
        code >= static_cast<int>(Errc::kOther) && code <= static_cast<int>(Errc::kUnavailable)) {
      return Error(static_cast<Errc>(code), std::string(v.substr(sp + 1)));
    }
  }
  // Anything else, including an empty report from a child that died or was killed, becomes this
  // generic error.
  return Error(Errc::kOther, "fetch: the helper process gave no result");
}

}  // namespace

void SetFetchProgram(std::string path) {
  std::lock_guard lock(program_mu);
  program = std::move(path);
}

bool IsFetchChild(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]) == kFetchMode;
}

// argv: program --fetch-child - TIMEOUT_MS MAX_REDIRECTS MAX_BYTES HEADERS_ONLY HAS_OUT
// [--cafile=PATH]. The URL comes on standard input (a command line is visible to every user in
// ps, and a URL may carry a login). The body goes to descriptor 3 when HAS_OUT is 1. One line on
// standard output tells the result: "OK <status> <bytes>" or "ERR <code> <text>".
int RunFetchChild(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string ca_file;
  // The CA file flag is optional and, when given, must be the ninth argument; taking it out of the
  // count lets the same 8-argument check cover both forms.
  if (argc == 9 && std::string_view(argv[8]).starts_with(kCaFileFlag)) {
    ca_file = argv[8] + std::strlen(kCaFileFlag);
    --argc;
  }
  if (argc != 8 || std::string_view(argv[2]) != "-") {
    return ReportError(Errc::kInvalid, "fetch: bad arguments");
  }
  std::string url;
  char in[4096];
  for (;;) {
    ssize_t n = ::read(0, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    url.append(in, static_cast<size_t>(n));
    // One byte over the limit is allowed for the line feed HttpFetch appends.
    if (url.size() > kMaxUrlBytes + 1) return ReportError(Errc::kInvalid, "fetch: URL too long");
  }
  if (!url.empty() && url.back() == '\n') url.pop_back();
  long timeout_ms = 0, redirects = 0;
  int64_t max_bytes = 0;
  if (!ParseNum(argv[3], timeout_ms) || !ParseNum(argv[4], redirects) ||
      !ParseNum(argv[5], max_bytes)) {
    return ReportError(Errc::kInvalid, "fetch: bad arguments");
  }
  ChildState st;
  st.max_bytes = max_bytes;
  st.headers_only = std::string_view(argv[6]) == "1";
  if (std::string_view(argv[7]) == "1") st.out_fd = 3;

  auto lib = LoadCurl();
  if (!lib) return ReportError(lib.error().code, lib.error().text);
  const CurlApi& c = **lib;
  CURL* curl = c.easy_init();
  if (!curl) return ReportError(Errc::kOther, "fetch: curl init failed");
  st.api = &c;
  st.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are off in headers-only mode, where OnHeader stops at the first final answer, so the
  // status reported is that of the URL itself.
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, (redirects > 0 && !st.headers_only) ? 1L : 0L);
  c.easy_setopt(curl, CURLOPT_MAXREDIRS, redirects);
  if (!st.headers_only) {
    // MAXFILESIZE lets libcurl refuse a body whose announced length is already too large; OnBody's
    // count covers bodies of unannounced length.
    c.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  }
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (!ca_file.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = c.easy_perform(curl);
  long status = 0;
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(curl);

  // OnHeader's early stop makes easy_perform fail, so this check must come before the error
  // checks; it reports zero body bytes.
  if (st.headers_done) return Report(Sprintf("OK %d %d", status, int64_t{0}));
  // A cap hit shows either as OnBody's flag or as libcurl's own file-size refusal; both give the
  // same error.
  if (st.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return ReportError(Errc::kInvalid, Sprintf("Get \"%s\": body exceeds %d bytes", url, max_bytes));
  }
  if (st.write_failed) {
    return ReportError(Errc::kIo, Sprintf("Get \"%s\": write body: %s", url, std::strerror(errno)));
  }
  if (rc != CURLE_OK) {
    return ReportError(CodeFor(rc),
                       Sprintf("Get \"%s\": %s", url, errbuf[0] ? errbuf : c.easy_strerror(rc)));
  }
  return Report(Sprintf("OK %d %d", status, st.bytes));
}

Result<FetchResult> HttpFetch(const std::string& url, const FetchOptions& opts) {
  if (!HasHttpScheme(url)) {
    return Error(Errc::kInvalid, Sprintf("Get \"%s\": only http and https are allowed", url));
  }
  std::string exe;
  {
    std::lock_guard lock(program_mu);
    exe = program;
  }
  int body_fd = -1;
  if (!opts.out_path.empty()) {
    // Without O_CREAT the output file must already exist; O_NOFOLLOW refuses it when its last
    // component is a symbolic link, and O_TRUNC drops the old content.
    body_fd = ::open(opts.out_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (body_fd < 0) {
      return Error(Errc::kIo, Sprintf("open %s: %s", opts.out_path, std::strerror(errno)));
    }
  }
  // The limit matches the child's own read limit, so an over-long URL fails here before anything
  // is spawned.
  if (url.size() > kMaxUrlBytes) {
    if (body_fd >= 0) ::close(body_fd);
    return Error(Errc::kInvalid, Sprintf("fetch: URL longer than %d bytes", kMaxUrlBytes));
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    int e = errno;
    if (body_fd >= 0) ::close(body_fd);
    return Error(Errc::kIo, Sprintf("pipe: %s", std::strerror(e)));
  }
  // The URL goes to the child's standard input, written whole before it starts: it fits in the
  // pipe's buffer (at least 64 KiB on Linux).
  int url_pipe[2];
  if (::pipe2(url_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (body_fd >= 0) ::close(body_fd);
    return Error(Errc::kIo, Sprintf("pipe: %s", std::strerror(e)));
  }
  std::string url_line = url + "\n";
  // A single write is expected to take it all: the pipe is empty and the URL plus its line feed is
  // at most 16385 bytes.
  bool url_written =
      ::write(url_pipe[1], url_line.data(), url_line.size()) == static_cast<ssize_t>(url_line.size());
  ::close(url_pipe[1]);
  if (!url_written) {
    int e = errno;
    ::close(url_pipe[0]);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (body_fd >= 0) ::close(body_fd);
    return Error(Errc::kIo, Sprintf("fetch: write URL: %s", std::strerror(e)));
  }

  std::vector<std::string> args = {exe,
                                   kFetchMode,
                                   "-",
                                   std::to_string(opts.timeout.count()),
                                   std::to_string(opts.max_redirects),
                                   std::to_string(opts.max_bytes),
                                   opts.headers_only ? "1" : "0",
                                   body_fd >= 0 ? "1" : "0"};
  // Only the CA file path, never the URL, goes on the command line.
  if (!opts.ca_file.empty()) args.push_back(kCaFileFlag + opts.ca_file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The child starts with no blocked signals and default handling for these, whatever the agent
  // installed; it then ignores SIGPIPE itself.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Descriptors made by dup2 onto 0, 1 and 3 lack close-on-exec, so they survive the exec while
  // the O_CLOEXEC originals close.
  posix_spawn_file_actions_adddup2(&fa, url_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (body_fd >= 0) posix_spawn_file_actions_adddup2(&fa, body_fd, 3);
  // Nothing else of the agent reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, body_fd >= 0 ? 4 : 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  ::close(url_pipe[0]);
  // With the parent's copies of the child's ends and the body file closed, the report pipe reaches
  // end of file as soon as the child exits or is killed.
  if (body_fd >= 0) ::close(body_fd);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error(Errc::kOther, Sprintf("fetch: start %s: %s", exe, std::strerror(rc)));
  }

  // Read the report until the child closes its end; kill it when it overruns.
  auto deadline = std::chrono::steady_clock::now() + opts.timeout + kStartGrace;
  std::string report;
  bool overran = false;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline check above ends the loop
    // A poll error ends the wait; the empty or partial report then fails in ParseReport.
    if (n < 0) break;
    ssize_t r = ::read(pipefd[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // The pipe is drained until the child closes it; chunks arriving once 4096 bytes are held are
    // discarded.
    if (report.size() < kMaxReportLine) report.append(buf, static_cast<size_t>(r));
  }
  ::close(pipefd[0]);
  // The kill comes first so that Reap's blocking wait cannot hang on a child still working past
  // its deadline.
  if (overran) ::kill(pid, SIGKILL);
  // The child exits right after its report (or has just been killed): reap it now.
  Reap(pid);
  if (overran) {
    return Error(Errc::kTimeout, Sprintf("Get \"%s\": no answer within %dms, fetch killed", url,
                                         (opts.timeout + kStartGrace).count()));
  }
  // Only the first line counts: "OK 200 512\n" parses as status 200 and 512 bytes.
  auto nl = report.find('\n');
  if (nl != std::string::npos) report.resize(nl);
  return ParseReport(report);
}

/*
 * Runs a standalone ZooKeeper server for tests as a forked Java child process, with its own
 * temporary directory and a free loopback port, and gives tests one client connection to write
 * nodes through. Start writes zoo.cfg and calls Launch, which execs the JVM and polls the srvr
 * command until the server reports a mode. Stop kills and reaps the process, then waits until the
 * port stops answering. Restart is Stop followed by Launch with the same port and data directory,
 * so stored nodes remain. Create, Set, Delete and Children all go through Handle, a single cached
 * client guarded by mu_ that is reopened when it is not connected.
 */
#include "tests/support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proto/name_node.pb.h"

namespace {

constexpr const char* kJava = "/usr/bin/java";
constexpr const char* kClassPath = "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar";

// Sends a four-letter command and returns the answer ("" when nothing answers).
std::string FourLetter(int port, const char* cmd) {
  // The 5-second receive timeout bounds each read. The server closes the connection after
  // answering, so the loop reads until end of stream. A refused connection gives "".
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, cmd, std::strlen(cmd)) == static_cast<ssize_t>(std::strlen(cmd))) {
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// "/a/b" gives "/a", while "/a", "/" and a path without a slash give "/".
std::string Parent(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == 0 || pos == std::string::npos ? "/" : path.substr(0, pos);
}

}  // namespace

// Binding port 0 makes the kernel choose the port. The socket is closed before returning, so the
// port is not held for the server; 0 means failure.
int ZkTestServer::FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

Result<std::unique_ptr<ZkTestServer>> ZkTestServer::Start() {
  std::unique_ptr<ZkTestServer> s(new ZkTestServer());
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk-test.XXXXXX";
  if (!mkdtemp(tmpl.data())) return Error(Errc::kIo, std::string("mkdtemp: ") + strerror(errno));
  s->dir_ = tmpl;
  std::filesystem::create_directories(s->dir_ + "/data");
  s->port_ = FreePort();
  if (s->port_ == 0) return Error(Errc::kIo, "no free port");
  std::ofstream cfg(s->dir_ + "/zoo.cfg");
  // The whitelist enables only srvr and ruok, the commands used by Launch and Stop.
  // maxClientCnxns=0 removes the per-address connection limit.
  cfg << "tickTime=2000\ninitLimit=5\nsyncLimit=2\n"
      << "dataDir=" << s->dir_ << "/data\n"
      << "clientPort=" << s->port_ << "\n"
      << "clientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
      << "4lw.commands.whitelist=srvr,ruok\nmaxClientCnxns=0\n";
  cfg.close();
  // The stream state is checked after close so that a failed write or flush is reported.
  if (!cfg) return Error(Errc::kIo, "cannot write zoo.cfg");
  auto st = s->Launch();
  if (!st) return st.error();
  return s;
}

// Function-local statics give one server per test process, living until static destruction. An
// empty failed.text means no failure is recorded yet. Once Start has failed, later calls return
// that same error without retrying.
Result<ZkTestServer*> ZkTestServer::Shared() {
  static std::mutex mu;
  static std::unique_ptr<ZkTestServer> shared;
  static Error failed;
  std::lock_guard lk(mu);
  if (!shared && failed.text.empty()) {
    auto s = Start();
    if (s) {
      shared = std::move(*s);
    } else {
      failed = s.error();
    }
  }
  if (!shared) return failed;
  return shared.get();
}

Status ZkTestServer::Launch() {
  std::string cfg = dir_ + "/zoo.cfg";
  std::string log = dir_ + "/zk.log";
  std::string logdir = "-Dzookeeper.log.dir=" + dir_;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Error(Errc::kIo, std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // The server dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent already died before prctl ran, no death signal will come, so the child exits
    // instead of outliving it.
    if (getppid() != parent) _exit(1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // Standard input reads from /dev/null. execl returns only on failure, and the child then exits
    // with 127.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execl(kJava, kJava, "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
          logdir.c_str(), "-cp", kClassPath,
          "org.apache.zookeeper.server.quorum.QuorumPeerMain", cfg.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  // For up to 60 s, each round first checks whether the child has exited, then asks srvr. The
  // answer contains "Mode:" once the server serves clients. Rounds are 50 ms apart.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error(Errc::kUnavailable, "zookeeper exited during start-up, see " + log);
    }
    if (FourLetter(port_, "srvr").find("Mode:") != std::string::npos) return OkStatus();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return Error(Errc::kTimeout, "zookeeper did not answer within 60 s, see " + log);
}

void ZkTestServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // waitpid is retried when a signal interrupts it, so the killed child is always reaped before
  // pid_ is cleared.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Nothing listens any more once the process is gone; wait until the port refuses.
  for (int i = 0; i < 100 && !FourLetter(port_, "ruok").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Status ZkTestServer::Restart() {
  Stop();
  return Launch();
}

// The client handle is closed before the server it talks to is killed.
ZkTestServer::~ZkTestServer() {
  CloseHandle();
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ZkTestServer::ConnectString() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void ZkTestServer::CloseHandle() {
  std::lock_guard lk(mu_);
  if (zh_) zookeeper_close(zh_);
  zh_ = nullptr;
}

Result<zhandle_t*> ZkTestServer::Handle() {
  std::lock_guard lk(mu_);
  // A handle in any state other than connected is closed and replaced. The new one has a 10000 ms
  // session timeout.
  if (zh_ && zoo_state(zh_) != ZOO_CONNECTED_STATE) {
    zookeeper_close(zh_);
    zh_ = nullptr;
  }
  if (!zh_) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    zh_ = zookeeper_init(ConnectString().c_str(), nullptr, 10000, nullptr, nullptr, 0);
    if (!zh_) return Error(Errc::kIo, std::string("zookeeper_init: ") + strerror(errno));
  }
  // Waits up to 1500 × 20 ms, which is 30 s, for the connection.
  for (int i = 0; i < 1500 && zoo_state(zh_) != ZOO_CONNECTED_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (zoo_state(zh_) != ZOO_CONNECTED_STATE)
    return Error(Errc::kUnavailable, "test client cannot connect to " + ConnectString());
  return zh_;
}

Status ZkTestServer::Create(const std::string& path, const std::string& data) {
  auto zh = Handle();
  if (!zh) return zh.error();
  // Missing ancestors are created first, with empty data. For "/a/b/c" when "/a" is missing, the
  // recursion creates "/a", then "/a/b", then "/a/b/c".
  if (path != "/" && Parent(path) != "/") {
    int rc = zoo_exists(*zh, Parent(path).c_str(), 0, nullptr);
    if (rc == ZNONODE) {
      auto st = Create(Parent(path), "");
      if (!st) return st;
    }
  }
  int rc = zoo_create(*zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  if (rc != ZOK && rc != ZNODEEXISTS) return Error(Errc::kIo, path + ": " + zerror(rc));
  // An existing node keeps its data unless new data is given. Create and Set call each other, so
  // either one ends with the node present.
  if (rc == ZNODEEXISTS && !data.empty()) return Set(path, data);
  return OkStatus();
}

Status ZkTestServer::Set(const std::string& path, const std::string& data) {
  auto zh = Handle();
  if (!zh) return zh.error();
  // Version -1 matches any version. A missing node is made through Create, parents included.
  int rc = zoo_set(*zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc == ZNONODE) return Create(path, data);
  if (rc != ZOK) return Error(Errc::kIo, path + ": " + zerror(rc));
  return OkStatus();
}

Status ZkTestServer::Delete(const std::string& path) {
  auto zh = Handle();
  if (!zh) return zh.error();
  int rc = zoo_delete(*zh, path.c_str(), -1);
  // Only ZNONODE maps to kNotFound. Any other failure, such as a node that still has children,
  // maps to kIo.
  if (rc != ZOK) return Error(rc == ZNONODE ? Errc::kNotFound : Errc::kIo, path + ": " + zerror(rc));
  return OkStatus();
}

Result<std::vector<std::string>> ZkTestServer::Children(const std::string& path) {
  auto zh = Handle();
  if (!zh) return zh.error();
  String_vector sv{};
  int rc = zoo_get_children(*zh, path.c_str(), 0, &sv);
  if (rc != ZOK) return Error(rc == ZNONODE ? Errc::kNotFound : Errc::kIo, path + ": " + zerror(rc));
  std::vector<std::string> out;
  // These are child names, not full paths.
  for (int32_t i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  return out;
}

// Deletes depth-first: children first, then the node. A node already gone counts as success. For
// "/", everything except /zookeeper is removed and the root itself stays.
Status ZkTestServer::DeleteRecursive(const std::string& path) {
  auto kids = Children(path);
  if (!kids) return kids.error().code == Errc::kNotFound ? OkStatus() : Status(kids.error());
  for (const auto& k : *kids) {
    if (path == "/" && k == "zookeeper") continue;  // the server's own node
    auto st = DeleteRecursive(path == "/" ? "/" + k : path + "/" + k);
    if (!st) return st;
  }
  if (path == "/") return OkStatus();
  auto st = Delete(path);
  if (!st && st.error().code != Errc::kNotFound) return st;
  return OkStatus();
}

// Returns the serialized NameNodeContent bytes, to be stored as node data through Create or Set.
std::string ZkTestServer::EncodeNameNode(const std::string& ip, uint32_t port) {
  talvex::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n.SerializeAsString();
}

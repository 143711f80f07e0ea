/*
 * Checks an agent configuration file for what start-up would refuse, touching nothing on disk.
 * CheckConfigFile reads and parses the file; a read or parse failure is returned as the only
 * problem, since every later check needs the parsed values. Otherwise it starts from the unknown
 * keys, then appends one message per failed field rule, directory check or TLS load, in a fixed
 * order. CheckWritableDir walks up from a missing directory to its nearest existing ancestor and
 * judges that one. RunConfigCheck turns the list into output and an exit status.
 */
#include "main/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "common/file/file.h"
#include "config/config.h"
#include "config/auth_token.h"
#include "config/tls_files.h"

namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are dropped first, so "a/b/" gives "a", "/x" gives "/", and "x" (no slash)
// gives "."; the size > 1 guard keeps "/" itself intact.
std::string ParentOf(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

// A directory the agent writes into: it exists and is writable, or its nearest existing
// ancestor is a writable directory (start-up creates the rest).
void CheckWritableDir(const std::string& key, const std::string& dir,
                      std::vector<std::string>& problems) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      problems.push_back(key + ": " + dir + " is not a directory");
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      problems.push_back(key + ": " + dir + " is not writable");
    }
    return;
  }
  std::string ancestor = ParentOf(dir);
  // The walk stops at "/" or "." even if stat fails there; e.g. for "/var/log/agent" with only
  // "/var" present, it tries "/var/log", then stops at "/var", and "/var" is judged.
  while (::stat(ancestor.c_str(), &st) != 0 && ancestor != "/" && ancestor != ".") {
    ancestor = ParentOf(ancestor);
  }
  if (!IsDir(ancestor)) {
    problems.push_back(key + ": " + dir + " cannot be created: " + ancestor + " is not a directory");
  } else if (::access(ancestor.c_str(), W_OK | X_OK) != 0) {
    problems.push_back(key + ": " + dir + " cannot be created: " + ancestor + " is not writable");
  }
}

}  // namespace

std::vector<std::string> CheckConfigFile(const std::string& path) {
  std::vector<std::string> problems;
  // An empty path is reported alone; nothing else can be checked.
  if (path.empty()) return {"-c: no configuration file given"};
  auto text = ToString(path);
  if (!text) return {"-c: cannot read " + path + ": " + text.error().text};
  auto parsed = ParseConfig(*text);
  if (!parsed) return {parsed.error().text};
  const GlobalConfig& c = **parsed;
  // Start-up ignores unknown keys; here they are typos to fix.
  problems = c.unknown_keys;

  if (c.log.logprefix != "agent") {
    problems.push_back("log.logprefix: must be \"agent\", got \"" + c.log.logprefix + "\"");
  }
  if (c.zk.Get().empty() && c.transfer.addr.empty()) {
    problems.push_back("zk: empty, and transfer.addr is empty too: no transfer service can be found");
  }
  // The transfer service refuses every batch without the token it shares with the agents.
  if (c.transfer.enabled && c.transfer.token.empty()) {
    problems.push_back("transfer.token: empty: set it to the token the transfer service expects");
  }
  if (c.http.enabled && (c.http.listen_port < 1 || c.http.listen_port > 65535)) {
    problems.push_back("http.listen_port: must be 1-65535 when http.enabled, got " +
                       std::to_string(c.http.listen_port));
  }
  // An empty logdir is checked as "log", relative to the current directory.
  CheckWritableDir("log.logdir", c.log.logdir.empty() ? "log" : c.log.logdir, problems);
  // With resend disabled, an empty datadir is not a problem; a set one is still checked.
  if (c.resend.datadir.empty()) {
    if (c.resend.enabled) problems.push_back("resend.datadir: empty while resend.enabled is true");
  } else {
    CheckWritableDir("resend.datadir", c.resend.datadir, problems);
  }
  if (!c.transfer.gray.empty()) {
    if (c.resend.datadirgray.empty()) {
      if (c.resend.enabled) {
        problems.push_back("resend.datadirgray: empty while transfer.gray is set and resend.enabled is true");
      }
    } else {
      CheckWritableDir("resend.datadirgray", c.resend.datadirgray, problems);
    }
  }
  if (!c.plugin.dir.empty()) CheckWritableDir("plugin.dir", c.plugin.dir, problems);
  if (c.http.enabled) {
    const std::string token = AuthTokenPath(c, path);
    if (auto st = CheckAuthTokenFile(token); !st) {
      problems.push_back("http.auth_token_file: " + st.error().text);
    } else if (!IsExist(token)) {
      CheckWritableDir("http.auth_token_file", ParentOf(token), problems);
    }
  }
  // The tls files as the load checks them.
  TlsConfig tls;
  tls.cert_file = c.tls.cert_file;
  tls.key_file = c.tls.key_file;
  tls.ca_file = c.tls.ca_file;
  // Only the three file paths are copied, so the TLS check sees the same files the load would.
  if (auto s = LoadTlsFiles(tls); !s) problems.push_back(s.error().text);
  return problems;
}

int RunConfigCheck(const std::string& path) {
  auto problems = CheckConfigFile(path);
  if (problems.empty()) {
    std::cout << "configuration ok" << std::endl;
    return 0;
  }
  // One problem per line; standard error is flushed before the status is returned.
  for (const auto& p : problems) std::cerr << p << "\n";
  std::cerr.flush();
  return 1;
}

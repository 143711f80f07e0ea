/*
 * Reads the host's process table into pid/command-line pairs and matches them against watched
 * names, or finds one pid by a substring. getInfoByProcName works on a list that
 * ListProcessCmdlines built, so one read of the table can serve every watched name in a pass.
 * getPid reads the table itself, one command line at a time, and succeeds only when exactly one
 * process matches.
 */
#include "funcs/process_match.h"

#include "log/log.h"
#include "toolkits/sys/proc_pid.h"

namespace {

// "[a b c]", a list as the log lines show it.
std::string ListText(const std::vector<std::string>& v, size_t from = 0) {
  // Example: for {"a","b","c"} with from 1 the result is "[b c]"; an empty range gives "[]".
  std::string out = "[";
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += ' ';
    out += v[i];
  }
  out += ']';
  return out;
}

}  // namespace

const std::map<int, std::string>& ProcessType() {
  // Never freed, so the returned reference stays usable for the life of the process.
  static const auto* m = new std::map<int, std::string>{{1, "cmd"}, {2, "arg"}};
  return *m;
}

Result<std::vector<ProcessCmdline>> ListProcessCmdlines(const HostPaths& host) {
  auto pids = ListPids(host);
  if (!pids) return pids.error();
  std::vector<ProcessCmdline> out;
  out.reserve(pids->size());
  // A pid whose command line could not be read still gets an entry carrying the error, so the
  // matcher decides how to treat it.
  for (int32_t pid : *pids) out.push_back(ProcessCmdline{pid, ReadCmdline(host, pid)});
  return out;
}

Result<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& m,
                                               const std::vector<ProcessCmdline>& all) {
  std::vector<int32_t> out;
  std::vector<std::string> split;
  for (const ProcessCmdline& p : all) {
    if (!p.Cmdline) {
      // Only a vanished process is skipped; any other read error returns at once and discards the
      // pids matched so far.
      if (p.Cmdline.error().code == Errc::kNotFound) {
        // Gone since the listing.
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", p.Cmdline.error().text);
        continue;
      }
      return p.Cmdline.error();
    }
    const std::vector<std::string>* args = &*p.Cmdline;
    if (args->empty()) continue;  // kernel threads
    // Example: the single element "nginx: master process" becomes {"nginx:", "master", "process"}.
    // Two blanks in a row give an empty element.
    if (args->size() == 1 && args->front().find(' ') != std::string::npos) {
      // A command line rewritten into one blank-separated text.
      split.clear();
      std::string_view s = args->front();
      size_t pos = 0;
      for (;;) {
        size_t sp = s.find(' ', pos);
        // For the last piece sp is npos, and substr(pos, npos) takes the rest of the text.
        split.emplace_back(s.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
      }
      // args now points into split, which is reused, so it is only valid until the next process
      // clears it.
      args = &split;
    }
    if (AgentLogEnabled(kLevelDebug)) {
      DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", p.Pid, ListText(*args),
             args->front(), ListText(*args, 1));
    }
    bool match = false;
    if (m.ProcessType == 1) {
      const std::string& first = args->front();
      // Type 1 compares only the last path element for equality: "/usr/sbin/nginx" gives "nginx".
      size_t slash = first.rfind('/');
      std::string_view cmd =
          slash == std::string::npos ? std::string_view(first) : std::string_view(first).substr(slash + 1);
      DEBUG("getInfoByProcName cmd target", cmd);
      match = cmd == m.ProcessName;
    } else if (m.ProcessType == 2) {
      if (args->size() > 1) {
        std::string joined;
        for (size_t i = 1; i < args->size(); ++i) {
          if (i > 1) joined += ' ';
          joined += (*args)[i];
        }
        DEBUG("getInfoByProcName arg target", joined);
        // Type 2 is a substring test, so the name "conf" matches the arguments "-c /etc/app.conf".
        match = joined.find(m.ProcessName) != std::string::npos;
      }
    }
    if (match) out.push_back(p.Pid);
  }
  return out;
}

Result<std::string> getPid(const HostPaths& host, const std::string& pattern) {
  auto pids = ListPids(host);
  if (!pids) return pids.error();
  // One command line at a time: any local user sets the size of theirs.
  std::vector<int32_t> found;
  std::string line;
  for (int32_t pid : *pids) {
    auto cmdline = ReadCmdline(host, pid);
    // Unreadable or gone since the listing: not a candidate, as for pgrep.
    if (!cmdline || cmdline->empty()) continue;
    line.clear();
    for (const std::string& arg : *cmdline) {
      if (!line.empty()) line += ' ';
      line += arg;
    }
    // The arguments are joined before the search, so a pattern may span an argument boundary.
    if (line.find(pattern) != std::string::npos) found.push_back(pid);
  }
  if (found.empty()) return Error(Errc::kNotFound, "process not exist");
  // Several matches are an error; the first is not returned.
  if (found.size() > 1) return Error(Errc::kInvalid, "multiple process");
  return std::to_string(found.front());
}

Result<std::string> getPid(const std::string& pattern) { return getPid(AgentHost(), pattern); }

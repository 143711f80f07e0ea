/*
 * Runs an ss pipeline through the shell under a time limit and reduces its output to counts for
 * three TCP states. The parser is separate, so text can be parsed without running anything.
 */
#include "toolkits/sys/socket_stat.h"


#include "common/random.h"
#include "log/log.h"
#include "plugins/cmd_run.h"
#include "toolkits/sys/fields.h"

std::map<std::string, double> ParseSocketStatSummary(std::string_view text) {
  std::map<std::string, double> m{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) {
    // Each line sets at most one key, matched by prefix: "ESTAB 12" sets ESTAB to 12. A later line
    // for the same state overwrites an earlier one.
    for (auto& [state, count] : m) {
      if (line.substr(0, state.size()) != state) continue;
      SplitFields(line, fields);
      double v = 0;
      if (fields.size() < 2 || !ParseFloat64(fields[1], v)) v = 0;
      count = v;
      break;
    }
  });
  return m;
}

Result<std::map<std::string, double>> SocketStatSummary(const std::string& command,
                                                        std::chrono::milliseconds limit) {
  // A random number below 1000, passed to CmdRunWithTimeout as its third argument.
  int jobid = static_cast<int>(RandomBelow(1000));
  auto child = ChildProcess::Start({"sh", "-c", command});
  if (!child) {
    ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", command, child.error().text);
    return child.error();
  }
  auto outcome = CmdRunWithTimeout(*child, limit, jobid);
  // A time-out alone does not fail the call; only the error check below decides.
  if (outcome.timed_out) {
    ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", command);
  }
  if (!outcome.error) {
    ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", command,
           outcome.error.error().text);
    return outcome.error.error();
  }
  return ParseSocketStatSummary((*child)->Stdout());
}

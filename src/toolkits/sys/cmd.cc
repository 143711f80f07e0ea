/*
 * Runs a command through sh -c as a child process, lets CmdRunWithTimeout watch it for at most
 * limit under a random job number below 1000, and returns the child's standard output. A failed
 * start and a timeout are each logged and returned as errors.
 */
#include "toolkits/sys/cmd.h"


#include "common/random.h"
#include "log/log.h"
#include "plugins/cmd_run.h"

Result<std::string> getCmdOutBytes(const std::string& command, std::chrono::milliseconds limit) {
  int jobid = static_cast<int>(RandomBelow(1000));
  auto child = ChildProcess::Start({"sh", "-c", command});
  if (!child) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command, child.error().text);
    return Error(Errc::kOther, "[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  auto outcome = CmdRunWithTimeout(*child, limit, jobid);
  if (outcome.timed_out) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", command);
    return Error(Errc::kTimeout, "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!outcome.error) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", command, outcome.error.error().text);
    return Error(Errc::kOther, "[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return (*child)->Stdout();
}

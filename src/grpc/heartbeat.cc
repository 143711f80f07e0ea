#include "grpc/heartbeat.h"

#include <grpcpp/grpcpp.h>

#include <ctime>

#include "config/config.h"
#include "grpc/pool.h"
#include "grpc/rpc_util.h"
#include "grpc/session_id.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "proto/talvex.grpc.pb.h"

namespace {

// A heartbeat connection for one call: taken from the pool, counted when new, given back
// when the call is over (a failed heartbeat call does not purge the pool).
class HbsCall {
 public:
  static Result<HbsCall> Prepare(const char* op) {
    auto taken = HbsGrpcCache().GetOneHbsConn();
    if (!taken) {
      // While no heartbeat service is known every call fails here: first line, then a count.
      static LogLimiter limiter;
      if (auto held = limiter.Allow(op)) {
        ERRORF(std::string("[grpc][") + op + "] connect to hbs failed, add:%s, error:%s%s\n", "",
               taken.error().text, RepeatNote(*held));
      }
      return taken.error();
    }
    if (taken->created) {
      int64_t n = ++HbsCreateGrpcConnections;
      HbsConnCreateNums().WithLabelValues({"HbsCreate"}).Set(static_cast<double>(n));
    }
    return HbsCall(std::move(taken->conn));
  }
  HbsCall(HbsCall&& o) noexcept : conn_(std::move(o.conn_)) { o.conn_.C.reset(); }
  HbsCall& operator=(HbsCall&&) = delete;
  ~HbsCall() { conn_.Close(); }

  const std::string& addr() const { return conn_.addr; }
  std::unique_ptr<talvex::HeartBeater::Stub> Stub() const {
    return talvex::HeartBeater::NewStub(conn_.C);
  }

 private:
  explicit HbsCall(GrpcConn c) : conn_(std::move(c)) {}
  GrpcConn conn_;
};

// One object as JSON text in a form; `members` writes its members.
template <class Members>
std::string JsonObject(JsonForm form, Members members) {
  std::string out;
  JsonWriter w(out);
  JsonFields f(w, form);
  w.BeginObject();
  members(f);
  w.EndObject();
  return out;
}

// The requests in the log lines: the items and version requests with every field, the alive
// and kernel-log requests in the message form.
std::string RequestJson(const talvex::MonitorItemsRequest& r) {
  return JsonObject(JsonForm::kLogLine, [&r](JsonFields& f) {
    f.String("Ip", r.ip());
    f.String("SessionId", r.sessionid());
  });
}

std::string RequestJson(const talvex::ReportVersionRequest& r) {
  return JsonObject(JsonForm::kLogLine, [&r](JsonFields& f) {
    f.String("Ip", r.ip());
    f.String("Version", r.version());
    f.String("SessionId", r.sessionid());
  });
}

std::string RequestJson(const talvex::HeartbeatAliveRequest& r) {
  return JsonObject(JsonForm::kMessage, [&r](JsonFields& f) {
    f.String("Ip", r.ip());
    f.String("SessionId", r.sessionid());
    f.Int("TimeStamp", r.timestamp());
    f.Int("Count", r.count());
  });
}

std::string RequestJson(const talvex::KernelLogConfRequest& r) {
  return JsonObject(JsonForm::kMessage, [&r](JsonFields& f) {
    f.String("Ip", r.ip());
    f.String("SessionId", r.sessionid());
    f.Int("TimeStamp", r.timestamp());
  });
}

// The answers, converted once from the protocol messages.
MonitorItemsAnswer FromMessage(const talvex::MonitorItemsResponse& r) {
  MonitorItemsAnswer a;
  a.MonitorItems.reserve(static_cast<size_t>(r.monitoritems_size()));
  for (const auto& m : r.monitoritems()) {
    a.MonitorItems.push_back(MonitorItem{
        .Id = m.id(), .Frequency = m.frequency(), .ScriptName = m.scriptname(),
        .ScriptMD5 = m.scriptmd5(), .MetricName = m.metricname(), .ReportType = m.reporttype(),
        .ModifyTime = m.modifytime(), .ScriptTimeout = m.scripttimeout(),
        .DownloadDomainName = m.downloaddomainname()});
  }
  for (const auto& p : r.monitorprocesses()) {
    a.MonitorProcesses.push_back({p.processname(), p.processtype()});
  }
  a.MonitorPorts.assign(r.monitorports().begin(), r.monitorports().end());
  a.SessionId = r.sessionid();
  return a;
}

HeartbeatAliveAnswer FromMessage(const talvex::HeartbeatAliveResponse& r) {
  return {r.ip(), r.count(), r.timestamp()};
}

KernelLogConfAnswer FromMessage(const talvex::KernelLogConfResponse& r) {
  KernelLogConfAnswer a;
  a.KlogConfs.reserve(static_cast<size_t>(r.klogconfs_size()));
  for (const auto& k : r.klogconfs()) {
    a.KlogConfs.push_back({k.id(), k.name(), k.content(), k.modifytime(), k.shortname()});
  }
  a.SessionId = r.sessionid();
  return a;
}

ReportVersionAnswer FromMessage(const talvex::ReportVersionResponse& r) {
  return {r.sessionid()};
}

// What tells the four calls apart in their log lines.
struct HbsRpc {
  const char* op;         // "[grpc][<op>]"
  const char* failed;     // the failure line after the prefix: the address and the error text
  bool failed_with_addr;  // false: `failed` takes the error text alone
  int answer_level;       // level of the answer's line
};

template <class Req, class Resp>
using HbsMethod = grpc::Status (talvex::HeartBeater::Stub::*)(grpc::ClientContext*, const Req&,
                                                              Resp*);

// One call to the heartbeat service: a pooled connection, a new session id in the request, the
// configured deadline; the request, the answer and a failure logged under rpc.op.
template <class Req, class Resp>
auto HbsUnary(const HbsRpc& rpc, HbsMethod<Req, Resp> method, Req req)
    -> Result<decltype(FromMessage(std::declval<const Resp&>()))> {
  int64_t timeout = Config()->heartbeat.timeout;
  auto call = HbsCall::Prepare(rpc.op);
  if (!call) return call.error();
  req.set_sessionid(NewSessionId());
  const std::string prefix = std::string("[grpc][") + rpc.op + "]";
  if (AgentLogEnabled(kLevelDebug)) {
    DEBUGF(prefix + " request to hbs %s,body: %s", call->addr(), RequestJson(req));
  }
  Resp resp;
  auto stub = call->Stub();
  auto st = CallWithDeadline(
      timeout, [&](grpc::ClientContext* ctx) { return ((*stub).*method)(ctx, req, &resp); });
  if (!st.ok()) {
    LogTlsFailure(call->addr(), st);
    Error err(RpcErrc(st), RpcErrorText(st));
    if (rpc.failed_with_addr) {
      ERRORF(prefix + rpc.failed, call->addr(), err.text);
    } else {
      ERRORF(prefix + rpc.failed, err.text);
    }
    return err;
  }
  auto answer = FromMessage(resp);
  if (AgentLogEnabled(rpc.answer_level)) {
    AgentLogWrite(rpc.answer_level,
                  Sprintf(prefix + " response from hbs %s,body: %s", call->addr(),
                          ToJson(answer, JsonForm::kLogLine)));
  }
  return answer;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Result<MonitorItemsAnswer> MinePlugins(const std::string& ip) {
  static constexpr HbsRpc kRpc{"MinePlugins", " sync my plugins from hbs %s failed: %s", true,
                               kLevelInfo};
  talvex::MonitorItemsRequest req;
  req.set_ip(ip);
  return HbsUnary(kRpc, &talvex::HeartBeater::Stub::MonitorItems, std::move(req));
}

Result<HeartbeatAliveAnswer> MineHeartbeatAlive(int64_t count, const std::string& ip) {
  static constexpr HbsRpc kRpc{"MineHeartbeatAlive", "get response from hbs %s failed: %s", true,
                               kLevelInfo};
  talvex::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_timestamp(NowUnix());
  req.set_count(count);
  return HbsUnary(kRpc, &talvex::HeartBeater::Stub::HeartbeatAlive, std::move(req));
}

Result<KernelLogConfAnswer> MineKernelLogKeywords(const std::string& ip) {
  static constexpr HbsRpc kRpc{"MineKernelLogKeywords", " get response from hbs %s failed: %s",
                               true, kLevelInfo};
  talvex::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(NowUnix());
  return HbsUnary(kRpc, &talvex::HeartBeater::Stub::KernelLogConf, std::move(req));
}

Status ReportVersion(const std::string& ip, const std::string& version) {
  static constexpr HbsRpc kRpc{"ReportVersion", " failed: %s", false, kLevelDebug};
  talvex::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  auto answer = HbsUnary(kRpc, &talvex::HeartBeater::Stub::ReportVersion, std::move(req));
  if (!answer) return answer.error();
  return OkStatus();
}

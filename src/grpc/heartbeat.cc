#include "grpc/heartbeat.h"

#include <grpcpp/grpcpp.h>

#include <ctime>

#include "common/json.h"
#include "common/task.h"
#include "config/config.h"
#include "grpc/pool.h"
#include "grpc/rpc_util.h"
#include "log/rate_limit.h"
#include "grpc/session_id.h"
#include "grpc/stats.h"
#include "log/log.h"
#include "proto/talvex.grpc.pb.h"

namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// A heartbeat connection for one call: taken from the pool, counted when new, given back
// when the call is over (a failed heartbeat call does not purge the pool).
class HbsCall {
 public:
  static Result<HbsCall> Open(const char* op) {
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

std::string ItemsRequestJson(const talvex::MonitorItemsRequest& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

std::string ItemsResponseJson(const talvex::MonitorItemsResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("MonitorItems");
  w.BeginArray();
  for (const auto& i : r.monitoritems()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(i.id());
    w.Key("Frequency");
    w.Int(i.frequency());
    w.Key("ScriptName");
    w.String(i.scriptname());
    w.Key("ScriptMD5");
    w.String(i.scriptmd5());
    w.Key("MetricName");
    w.String(i.metricname());
    w.Key("ReportType");
    w.Int(i.reporttype());
    w.Key("ModifyTime");
    w.Int(i.modifytime());
    w.Key("ScriptTimeout");
    w.Int(i.scripttimeout());
    w.Key("DownloadDomainName");
    w.String(i.downloaddomainname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("MonitorProcesses");
  w.BeginArray();
  for (const auto& p : r.monitorprocesses()) {
    w.BeginObject();
    w.Key("ProcessName");
    w.String(p.processname());
    w.Key("ProcessType");
    w.Int(p.processtype());
    w.EndObject();
  }
  w.EndArray();
  w.Key("MonitorPorts");
  w.BeginArray();
  for (uint32_t port : r.monitorports()) w.Uint(port);
  w.EndArray();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

std::string VersionRequestJson(const talvex::ReportVersionRequest& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("Version");
  w.String(r.version());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

std::string VersionResponseJson(const talvex::ReportVersionResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

std::string AliveRequestJson(const talvex::HeartbeatAliveRequest& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!r.ip().empty()) { w.Key("Ip"); w.String(r.ip()); }
  if (!r.sessionid().empty()) { w.Key("SessionId"); w.String(r.sessionid()); }
  if (r.timestamp() != 0) { w.Key("TimeStamp"); w.Int(r.timestamp()); }
  if (r.count() != 0) { w.Key("Count"); w.Int(r.count()); }
  w.EndObject();
  return out;
}

std::string KlogRequestJson(const talvex::KernelLogConfRequest& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!r.ip().empty()) { w.Key("Ip"); w.String(r.ip()); }
  if (!r.sessionid().empty()) { w.Key("SessionId"); w.String(r.sessionid()); }
  if (r.timestamp() != 0) { w.Key("TimeStamp"); w.Int(r.timestamp()); }
  w.EndObject();
  return out;
}

std::string AliveResponseJson(const talvex::HeartbeatAliveResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("Count");
  w.Int(r.count());
  w.Key("TimeStamp");
  w.Int(r.timestamp());
  w.EndObject();
  return out;
}

std::string KlogResponseJson(const talvex::KernelLogConfResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  for (const auto& k : r.klogconfs()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(k.id());
    w.Key("Name");
    w.String(k.name());
    w.Key("Content");
    w.String(k.content());
    w.Key("ShortName");
    w.String(k.shortname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

int64_t HbsTimeout() { return Config()->heartbeat.timeout; }

}  // namespace

Result<talvex::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  int64_t timeout = HbsTimeout();
  auto call = HbsCall::Open("MinePlugins");
  if (!call) return call.error();
  talvex::MonitorItemsRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  DEBUGF("[grpc][MinePlugins] request to hbs %s,body: %s", call->addr(), ItemsRequestJson(req));
  talvex::MonitorItemsResponse resp;
  auto stub = call->Stub();
  auto st = CallWithDeadline(
      timeout, [&](grpc::ClientContext* ctx) { return stub->MonitorItems(ctx, req, &resp); });
  if (!st.ok()) {
    LogTlsFailure(call->addr(), st);
    Error err(RpcErrc(st), RpcErrorText(st));
    ERRORF("[grpc][MinePlugins] sync my plugins from hbs %s failed: %s", call->addr(), err.text);
    return err;
  }
  if (AgentLogEnabled(kLevelInfo)) {
    INFOF("[grpc][MinePlugins] response from hbs %s,body: %s", call->addr(),
          ItemsResponseJson(resp));
  }
  return resp;
}

Result<talvex::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip) {
  int64_t timeout = HbsTimeout();
  auto call = HbsCall::Open("MineHeartbeatAlive");
  if (!call) return call.error();
  talvex::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(NowUnix());
  req.set_count(count);
  DEBUGF("[grpc][MineHeartbeatAlive] request to hbs %s,body: %s", call->addr(),
         AliveRequestJson(req));
  talvex::HeartbeatAliveResponse resp;
  auto stub = call->Stub();
  auto st = CallWithDeadline(
      timeout, [&](grpc::ClientContext* ctx) { return stub->HeartbeatAlive(ctx, req, &resp); });
  if (!st.ok()) {
    LogTlsFailure(call->addr(), st);
    Error err(RpcErrc(st), RpcErrorText(st));
    ERRORF("[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s", call->addr(),
           err.text);
    return err;
  }
  INFOF("[grpc][MineHeartbeatAlive] response from hbs %s,body: %s", call->addr(),
        AliveResponseJson(resp));
  return resp;
}

Result<talvex::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  int64_t timeout = HbsTimeout();
  auto call = HbsCall::Open("MineKernelLogKeywords");
  if (!call) return call.error();
  talvex::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(NowUnix());
  DEBUGF("[grpc][MineKernelLogKeywords] request to hbs %s,body: %s", call->addr(),
         KlogRequestJson(req));
  talvex::KernelLogConfResponse resp;
  auto stub = call->Stub();
  auto st = CallWithDeadline(
      timeout, [&](grpc::ClientContext* ctx) { return stub->KernelLogConf(ctx, req, &resp); });
  if (!st.ok()) {
    LogTlsFailure(call->addr(), st);
    Error err(RpcErrc(st), RpcErrorText(st));
    ERRORF("[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s", call->addr(),
           err.text);
    return err;
  }
  if (AgentLogEnabled(kLevelInfo)) {
    INFOF("[grpc][MineKernelLogKeywords] response from hbs %s,body: %s", call->addr(),
          KlogResponseJson(resp));
  }
  return resp;
}

Status ReportVersion(const std::string& ip, const std::string& version) {
  int64_t timeout = HbsTimeout();
  auto call = HbsCall::Open("ReportVersion");
  if (!call) return call.error();
  talvex::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  req.set_sessionid(NewSessionId());
  DEBUGF("[grpc][ReportVersion] request to hbs %s,body: %s", call->addr(),
         VersionRequestJson(req));
  talvex::ReportVersionResponse resp;
  auto stub = call->Stub();
  auto st = CallWithDeadline(
      timeout, [&](grpc::ClientContext* ctx) { return stub->ReportVersion(ctx, req, &resp); });
  if (!st.ok()) {
    LogTlsFailure(call->addr(), st);
    Error err(RpcErrc(st), RpcErrorText(st));
    ERRORF("[grpc][ReportVersion] failed: %s", err.text);
    return err;
  }
  DEBUGF("[grpc][ReportVersion] response from hbs %s,body: %s", call->addr(),
         VersionResponseJson(resp));
  return OkStatus();
}

/*
 * Serves the bare-metal listener's routes as request -> answer functions and decodes their JSON
 * bodies. Each POST handler first checks that the body could be read, then decodes it. It then
 * calls the upstream under a name built from the configured ip and maps each failure to a 400 with
 * its own result code. Success gives 200 with a JSON body built by ProcessAnswerJson or
 * KLogAnswerJson. DecodeObject is the shared decoder: it parses once, accepts null as an empty
 * object, rejects any other non-object, and hands the root to a per-request reader.
 */
#include "http/baremetal.h"

#include "common/json.h"
#include "common/json_read.h"
#include "grpc/heartbeat.h"
#include "http/upload.h"
#include "http/upload_result.h"
#include "log/log.h"

namespace {

using http::kRetErrorData;
using http::kRetInvalidFormat;
using http::kRetOk;
using http::kRetUpstreamFailed;

HttpAnswer Json(int status, std::string body) { return http::JsonAnswer(status, std::move(body)); }

// Read from the configuration on every call rather than kept here.
std::string AgentIp() { return Config()->ip.Get(); }

// Reads a JSON object body (null reads as an empty object) and hands each member it knows to
// read; anything else is the decoding error.
template <class Fn>
Status DecodeObject(std::string_view body, std::string_view type, Fn&& read) {
  jsonr::Parser parser;
  if (auto s = parser.Parse(body); !s) return s;
  const jsonr::Value& root = parser.root();
  if (root.IsNull()) return OkStatus();
  if (!root.IsObject()) {
    // An array, string or number body is rejected here; type only shapes the message.
    return Error(Errc::kInvalid,
                 "json: cannot unmarshal non-object into Go value of type " + std::string(type));
  }
  return read(root);
}

}  // namespace

const std::vector<BareMetalRoute>& BareMetalRoutes() {
  // Built once, on the first call, as a function-local static and returned by reference.
  // router4BareMetal registers the routes in this order.
  static const std::vector<BareMetalRoute> routes = {
      {"GET", "/host", BareMetalHost},
      {"POST", "/upload", Upload4MiniHost},
      {"POST", "/heartbeat", Heartbeat4MiniHost},
      {"POST", "/process", ProcessCollectTask4MiniHost},
      {"POST", "/klog", KLogConfMiniHost},
  };
  return routes;
}

std::string BareMetalListenAddress(const GlobalConfig& cfg) {
  const std::string& ip = cfg.http.baremetal_ip;
  if (!cfg.http.enabled || ip.empty()) return "";
  std::string port = std::to_string(cfg.http.listen_port);
  // An IPv6 address contains ':' and must be bracketed so that the port separator is unambiguous.
  // Example: ip fe80::1 with port 8080 gives [fe80::1]:8080.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

Result<int64_t> DecodeMiniHeartbeat(std::string_view body) {
  std::string ip, session;
  int64_t ts = 0, count = 0;
  // Each ReadMember call can fail the decode, so Ip, SessionId and TimeStamp are read only to
  // check them; only count is returned.
  Status st = DecodeObject(body, "HeartbeatAliveRequest", [&](const jsonr::Value& obj) {
    if (auto s = jsonr::ReadMember(obj, "Ip", "HeartbeatAliveRequest.Ip", ip); !s) return s;
    if (auto s = jsonr::ReadMember(obj, "SessionId", "HeartbeatAliveRequest.SessionId", session);
        !s) {
      return s;
    }
    if (auto s = jsonr::ReadMember(obj, "TimeStamp", "HeartbeatAliveRequest.TimeStamp", ts); !s) {
      return s;
    }
    return jsonr::ReadMember(obj, "Count", "HeartbeatAliveRequest.Count", count);
  });
  if (!st) return st.error();
  return count;
}

Status DecodeMiniAgentHeartbeat(std::string_view body) {
  return DecodeObject(body, "AgentHeartbeatRequest", [](const jsonr::Value& obj) -> Status {
    // The three members are checked for form only; their values are discarded with v.
    for (const char* key : {"Ip", "SessionId", "AgentVersion"}) {
      std::string v;
      if (auto s = jsonr::ReadMember(obj, key, std::string("AgentHeartbeatRequest.") + key, v);
          !s) {
        return s;
      }
    }
    return OkStatus();
  });
}

std::string ProcessAnswerJson(const MonitorItemsAnswer& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  w.Key("Port");
  // An empty list is written as null rather than [], so the answer carries "Port":null when no
  // port is watched; Process below follows the same rule.
  if (r.MonitorPorts.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : r.MonitorPorts) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (r.MonitorProcesses.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.MonitorProcesses) WriteJson(w, p, JsonForm::kMessage);
    w.EndArray();
  }
  w.Key("RetCode");
  // This builder is reached only on success, so RetCode is kRetOk here; failures are answered by
  // CodeAnswer instead.
  w.Int(kRetOk);
  w.EndObject();
  return out;
}

std::string KLogAnswerJson(const KernelLogConfAnswer& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("DataSet");
  // The server's answer is nested whole under DataSet, in message form.
  WriteJson(w, r, JsonForm::kMessage);
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(kRetOk);
  w.EndObject();
  return out;
}

HttpAnswer BareMetalHost(const BareMetalRequest&) {
  std::string out;
  // The body is the ip as a bare JSON string, quotes included, not an object.
  JsonWriter(out).String(AgentIp());
  return Json(200, std::move(out));
}

HttpAnswer Upload4MiniHost(const BareMetalRequest& req) {
  return http::UploadBatch(http::kMiniHostUpload, req);
}

HttpAnswer Heartbeat4MiniHost(const BareMetalRequest& req) {
  // nullopt means the server could not read the body; BodyError gives the reason for the log line.
  if (!req.body) {
    ERRORF("[http][Heartbeat4MiniHost] get raw data error: %v", BodyError(req));
    return http::CodeAnswer(400, "Error data", kRetErrorData);
  }
  auto count = DecodeMiniHeartbeat(*req.body);
  if (!count) {
    ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", count.error().text);
    return http::CodeAnswer(400, "Invalid data Format", kRetInvalidFormat);
  }
  auto alive = MineHeartbeatAlive(*count, AgentIp() + "-mini");
  if (!alive) {
    ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", alive.error().text);
    // An upstream failure is also answered with 400; only the result code tells it apart from a
    // malformed body.
    return http::CodeAnswer(400, "Invalid data Format", kRetUpstreamFailed);
  }
  return http::CodeAnswer(200, "ok", kRetOk);
}

HttpAnswer ProcessCollectTask4MiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][ProcessCollectTask4MiniHost] get raw data error: %v", BodyError(req));
    return http::CodeAnswer(400, "Error data", kRetErrorData);
  }
  if (auto st = DecodeMiniAgentHeartbeat(*req.body); !st) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", st.error().text);
    return http::CodeAnswer(400, "Invalid data Format", kRetInvalidFormat);
  }
  // The body is only validated; the upstream call depends on the gateway's name alone.
  auto items = MinePlugins(AgentIp() + "-mini");
  if (!items) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
           items.error().text);
    return http::CodeAnswer(400, "Invalid data Format", kRetUpstreamFailed);
  }
  return Json(200, ProcessAnswerJson(*items));
}

HttpAnswer KLogConfMiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", BodyError(req));
    return http::CodeAnswer(400, "Error data", kRetErrorData);
  }
  // The body must be readable but is not decoded; the rules are fetched under the fixed name
  // minihost.
  auto conf = MineKernelLogKeywords("minihost");
  if (!conf) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", conf.error().text);
    return http::CodeAnswer(400, "Error data", kRetErrorData);
  }
  return Json(200, KLogAnswerJson(*conf));
}

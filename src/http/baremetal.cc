#include "http/baremetal.h"

#include "common/json.h"
#include "common/json_read.h"
#include "grpc/heartbeat.h"
#include "grpc/stats.h"
#include "grpc/transfer.h"
#include "http/upload.h"
#include "http/upload_decode.h"
#include "http/upload_result.h"
#include "log/log.h"
#include "proto/talvex.pb.h"

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

using http::kRetErrorData;
using http::kRetInvalidFormat;
using http::kRetOk;
using http::kRetUpstreamFailed;

HttpAnswer Json(int status, std::string body) { return {status, kJsonType, std::move(body)}; }

HttpAnswer Answer(int status, const http::UploadResult& r) {
  return Json(status, http::UploadResultToJson(r));
}

HttpAnswer Code(int status, const char* message, int64_t code) {
  return Answer(status, http::UploadResult{{"Message", std::string(message)}, {"RetCode", code}});
}

std::string AgentIp() { return Config()->ip.Get(); }

std::string_view BodyError(const BareMetalRequest& req) {
  return req.body_error.empty() ? std::string_view("request body could not be read")
                                : req.body_error;
}

// Reads a JSON object body (null reads as an empty object) and hands each member it knows to
// read; anything else is the decoding error.
template <class Fn>
Status DecodeObject(std::string_view body, std::string_view type, Fn&& read) {
  jsonr::Parser parser;
  if (auto s = parser.Parse(body); !s) return s;
  const jsonr::Value& root = parser.root();
  if (root.IsNull()) return OkStatus();
  if (!root.IsObject()) {
    return Error(Errc::kInvalid,
                 "json: cannot unmarshal non-object into Go value of type " + std::string(type));
  }
  return read(root);
}

}  // namespace

const std::vector<BareMetalRoute>& BareMetalRoutes() {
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
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

Result<int64_t> DecodeMiniHeartbeat(std::string_view body) {
  std::string ip, session;
  int64_t ts = 0, count = 0;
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

std::string ProcessAnswerJson(const talvex::MonitorItemsResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  w.Key("Port");
  if (r.monitorports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : r.monitorports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (r.monitorprocesses_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.monitorprocesses()) {
      w.BeginObject();
      if (!p.processname().empty()) {
        w.Key("ProcessName");
        w.String(p.processname());
      }
      if (p.processtype() != 0) {
        w.Key("ProcessType");
        w.Int(p.processtype());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("RetCode");
  w.Int(kRetOk);
  w.EndObject();
  return out;
}

std::string KLogAnswerJson(const talvex::KernelLogConfResponse& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("DataSet");
  w.BeginObject();
  if (r.klogconfs_size() > 0) {
    w.Key("KlogConfs");
    w.BeginArray();
    for (const auto& c : r.klogconfs()) {
      w.BeginObject();
      if (c.id() != 0) {
        w.Key("Id");
        w.Int(c.id());
      }
      if (!c.name().empty()) {
        w.Key("Name");
        w.String(c.name());
      }
      if (!c.content().empty()) {
        w.Key("Content");
        w.String(c.content());
      }
      if (c.modifytime() != 0) {
        w.Key("ModifyTime");
        w.Int(c.modifytime());
      }
      if (!c.shortname().empty()) {
        w.Key("ShortName");
        w.String(c.shortname());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.sessionid().empty()) {
    w.Key("SessionId");
    w.String(r.sessionid());
  }
  w.EndObject();
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(kRetOk);
  w.EndObject();
  return out;
}

HttpAnswer BareMetalHost(const BareMetalRequest&) {
  std::string out;
  JsonWriter(out).String(AgentIp());
  return Json(200, std::move(out));
}

HttpAnswer Upload4MiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][Upload4MiniHost] get raw data error: %v", BodyError(req));
    return Code(400, "Error data", kRetErrorData);
  }
  // Decoded in place (the body's own bytes when the server lends them); samples after the first
  // refused one are read for form only.
  std::string copy;
  std::string* text = req.writable_body;
  if (!text) text = &copy.assign(*req.body);
  std::optional<http::SampleRefusal> bad;
  BatchDecodeOptions opts;
  opts.accept = [&bad](const MetricValue& m) {
    bad = http::CheckSample(m, http::kMiniHostRules);
    return !bad;
  };
  if (req.memory) opts.charge = req.memory->DecodedCharge();
  BatchDecode decoded = DecodeTransferRequestInPlace(*text, opts);
  if (decoded.over_budget) {
    bool busy = req.memory && req.memory->refusal() == http::RequestMemory::Refusal::kBusy;
    ERRORF("[http][Upload4MiniHost] get raw data error: %v",
           busy ? "the request memory budget is spent" : "request body too large once decoded");
    return Code(busy ? 503 : 400, "Error data", kRetErrorData);
  }
  if (!decoded.status) {
    ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", decoded.status.error().text);
    return Code(400, "Invalid data Format", kRetInvalidFormat);
  }
  TransferRequest* batch = &decoded.req;
  http::UploadResult answer;
  answer["Total"] = decoded.total;
  answer["SessionId"] = batch->SessionId;
  batch->Ip = AgentIp() + "-minihost";

  if (decoded.refused) {
    answer["Message"] = std::string(bad->message);
    answer["RetCode"] = bad->code;
    ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v", batch->SessionId, "<nil>",
           MetricValueToJson(batch->MetricValues[0]));
    return Answer(400, answer);
  }

  http::UploadReply reply = http::RelayUpload(*batch, http::UploadService::kMain);
  if (!reply.status) {
    ThirdPartFailedNum.fetch_add(1);
    ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", batch->SessionId,
           batch->Ip, reply.status.error().text);
    return Answer(400, reply.result);
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = kRetOk;
  return Answer(200, answer);
}

HttpAnswer Heartbeat4MiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][Heartbeat4MiniHost] get raw data error: %v", BodyError(req));
    return Code(400, "Error data", kRetErrorData);
  }
  auto count = DecodeMiniHeartbeat(*req.body);
  if (!count) {
    ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", count.error().text);
    return Code(400, "Invalid data Format", kRetInvalidFormat);
  }
  auto alive = MineHeartbeatAlive(*count, AgentIp() + "-mini");
  if (!alive) {
    ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", alive.error().text);
    return Code(400, "Invalid data Format", kRetUpstreamFailed);
  }
  return Code(200, "ok", kRetOk);
}

HttpAnswer ProcessCollectTask4MiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][ProcessCollectTask4MiniHost] get raw data error: %v", BodyError(req));
    return Code(400, "Error data", kRetErrorData);
  }
  if (auto st = DecodeMiniAgentHeartbeat(*req.body); !st) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", st.error().text);
    return Code(400, "Invalid data Format", kRetInvalidFormat);
  }
  auto items = MinePlugins(AgentIp() + "-mini");
  if (!items) {
    ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
           items.error().text);
    return Code(400, "Invalid data Format", kRetUpstreamFailed);
  }
  return Json(200, ProcessAnswerJson(*items));
}

HttpAnswer KLogConfMiniHost(const BareMetalRequest& req) {
  if (!req.body) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", BodyError(req));
    return Code(400, "Error data", kRetErrorData);
  }
  auto conf = MineKernelLogKeywords("minihost");
  if (!conf) {
    ERRORF("[http][KLogConfMiniHost] get raw data error: %v", conf.error().text);
    return Code(400, "Error data", kRetErrorData);
  }
  return Json(200, KLogAnswerJson(*conf));
}

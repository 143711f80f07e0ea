/*
 * Sends metric batches to the transfer service over gRPC along three paths. Update takes a pooled
 * connection to the main service, builds a protobuf request and counts successes and latency.
 * UpdateGary and StringUpdate dial a channel per call to the gray or main service. ThirdPartUpload
 * and ThirdPartGaryUpload share Upload, which relays a batch still in its wire form through the
 * generic stub and reports the first failing step as a RelayOutcome. No logged body carries the
 * token: the protobuf paths set it after logging, and the wire path logs with a null token.
 */
#include "grpc/transfer.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <optional>
#include <utility>

#include "common/json.h"
#include "config/config.h"
#include "grpc/pool.h"
#include "grpc/rpc_util.h"
#include "grpc/session_id.h"
#include "grpc/stats.h"
#include "grpc/transfer_wire.h"
#include "log/log.h"
#include "proto/talvex.grpc.pb.h"
#include "utils/nameservice/name_container.h"

namespace {

const char kNoAddr[] = "get transfer addr from zk failed";
const char kNoGrayAddr[] = "get UpdateGary addr from zk failed";
const char kTokenEmpty[] = "Third part request token is empty";

// transfer.addr when set, else a random "transferns" instance.
std::optional<std::string> TransferAddr(const GlobalConfig& cfg) {
  // A configured transfer.addr skips the name-service lookup; when GetInstance finds nothing the
  // result is nullopt, which callers report as a failed address lookup.
  if (!cfg.transfer.addr.empty()) return cfg.transfer.addr;
  auto inst = GetInstance("transferns");
  if (!inst) return std::nullopt;
  return JoinHostPort(inst->first, inst->second);
}

// The gray service has no configured override: its address comes only from a "transfergray"
// instance.
std::optional<std::string> GrayAddr() {
  auto inst = GetInstance("transfergray");
  if (!inst) return std::nullopt;
  return JoinHostPort(inst->first, inst->second);
}

void FillValues(const std::vector<MetricValue>& batch, talvex::TransferRequest& req) {
  auto* out = req.mutable_metricvalues();
  // Reserving the batch size up front lets the repeated field allocate once instead of growing as
  // samples are added.
  out->Reserve(static_cast<int>(batch.size()));
  for (const auto& m : batch) {
    auto* v = out->Add();
    v->set_metric(m.Metric);
    v->set_endpoint(m.Endpoint);
    v->set_tags(m.Tags);
    v->set_value(m.Value);
    v->set_timestamp(m.Timestamp);
    v->set_metrictype(m.MetricType);
    v->set_frequency(m.Frequency);
  }
}

// The request of an agent-originated batch; the caller sets the token.
talvex::TransferRequest BuildRequest(const GlobalConfig& cfg,
                                     const std::vector<MetricValue>& batch) {
  talvex::TransferRequest req;
  // Every call draws a new session id, so each attempt of Update or UpdateGary goes out under a
  // different one.
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg.ip.Get());
  FillValues(batch, req);
  return req;
}

// The JSON form of a request (empty parts left out); the token only when given.
std::string RequestJson(const std::string& session, const std::string& ip,
                        const std::vector<MetricValue>& values, const std::string* token) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!session.empty()) {
    w.Key("SessionId");
    w.String(session);
  }
  if (!ip.empty()) {
    w.Key("Ip");
    w.String(ip);
  }
  if (!values.empty()) {
    w.Key("MetricValues");
    w.BeginArray();
    for (const auto& m : values) {
      std::string one;
      // A sample that AppendMetricValueJson cannot write becomes a JSON null, so the array still
      // holds one entry per sample.
      if (!AppendMetricValueJson(one, m)) one = "null";
      w.Raw(one);
    }
    w.EndArray();
  }
  // A null pointer and an empty token both leave the Token key out.
  if (token != nullptr && !token->empty()) {
    w.Key("Token");
    w.String(*token);
  }
  w.EndObject();
  return out;
}

// Used for both TransferResponse and TransferStringResponse. Unlike RequestJson, it writes all
// five fields even when they are zero or empty.
template <class Resp>
std::string ResponseJson(const Resp& r) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("Total");
  w.Int(r.total());
  w.Key("Invalid");
  w.Int(r.invalid());
  w.Key("Latency");
  w.Int(r.latency());
  w.Key("Message");
  w.String(r.message());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

// Keys here are lower case and every field is written, even when empty. Callers set the token on
// req only after this runs, so it shows the token field unset.
std::string StringRequestJson(const talvex::TransferStringRequest& req) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("sessionid");
  w.String(req.sessionid());
  w.Key("ip");
  w.String(req.ip());
  w.Key("metricvalues");
  w.BeginArray();
  for (const auto& m : req.metricvalues()) {
    w.BeginObject();
    w.Key("metric");
    w.String(m.metric());
    w.Key("endpoint");
    w.String(m.endpoint());
    w.Key("tags");
    w.String(m.tags());
    w.Key("value");
    w.String(m.value());
    w.Key("timestamp");
    w.Int(m.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// RpcErrc picks the Errc, and the text keeps the full "rpc error: code = ... desc = ..." form.
Error CallError(const grpc::Status& s) { return Error(RpcErrc(s), RpcErrorText(s)); }

// One Update call over a channel with the configured deadline.
grpc::Status CallUpdate(const std::shared_ptr<grpc::Channel>& ch, int64_t timeout,
                        const talvex::TransferRequest& req, talvex::TransferResponse& resp) {
  // The stub only wraps ch; the connection itself belongs to the caller's channel.
  auto stub = talvex::Transfer::NewStub(ch);
  return CallWithDeadline(timeout,
                          [&](grpc::ClientContext* ctx) { return stub->Update(ctx, req, &resp); });
}

// The JSON form of a batch held in its wire form, as RequestJson writes it, for a log line: each
// text cut to kLoggedTextBytes, and samples up to about kLoggedBatchBytes, the rest told by
// their count ("...(N samples)").
constexpr size_t kLoggedTextBytes = 1024;
constexpr size_t kLoggedBatchBytes = 64 << 10;
// With 10,000 samples of 100-byte JSON, each adds 101 to bytes. After the 649th, bytes is 65,549,
// no longer below 65,536, so the callback returns false with 649 samples shown. "...(10000
// samples)" is then appended.
std::string WireBatchJson(const WireBatch& b) {
  std::vector<MetricValue> shown;
  size_t bytes = 0;
  ReadSampleWire(*b.values, [&](const MetricValueView& v) {
    // Each text field is cut to 1024 bytes before it is counted, so one huge tag cannot use up the
    // whole log budget alone.
    auto cut = [](std::string_view t) { return std::string(t.substr(0, kLoggedTextBytes)); };
    MetricValue m{cut(v.Metric), cut(v.Endpoint), cut(v.Tags),     v.Value,
                  v.Timestamp,   cut(v.MetricType), v.Frequency};
    bytes += MetricValueToJson(m).size() + 1;
    shown.push_back(std::move(m));
    return bytes < kLoggedBatchBytes;
  });
  std::string out = RequestJson(b.SessionId, b.Ip, shown, nullptr);
  // The number printed is the batch's total count, not the number of samples left out.
  if (static_cast<int64_t>(shown.size()) < b.count) out += Sprintf("...(%d samples)", b.count);
  return out;
}

// The request of a batch held in its wire form: its own fields around the samples, which are
// sent from where they are held, never copied.
grpc::ByteBuffer WireRequest(const WireBatch& b) {
  // Three slices whose bytes, joined, form one serialized request. Head and tail hold SessionId,
  // Ip and Token as written by AppendWireString, and the middle is b.values as already encoded.
  std::string head, tail;
  AppendWireString(head, kWireSessionId, b.SessionId);
  AppendWireString(head, kWireIp, b.Ip);
  AppendWireString(tail, kWireToken, b.Token);
  // A heap copy of the shared_ptr keeps the sample string alive for as long as the transport holds
  // the slice, which may be after the call returns. The slice's destroy callback deletes that
  // copy, dropping the reference.
  auto* held = new std::shared_ptr<std::string>(b.values);  // given back by the transport
  grpc::Slice slices[] = {
      grpc::Slice(head),
      grpc::Slice(
          (*held)->data(), (*held)->size(),
          [](void* p) { delete static_cast<std::shared_ptr<std::string>*>(p); }, held),
      grpc::Slice(tail)};
  return grpc::ByteBuffer(slices, 3);
}

// One Update call with a request in its wire form: the generic stub on a completion queue of
// its own, waited for here.
grpc::Status CallUpdateWire(const std::shared_ptr<grpc::Channel>& ch, int64_t timeout,
                            const grpc::ByteBuffer& req, talvex::TransferResponse& resp) {
  // The whole exchange runs inside the lambda so the generic call uses the context, with its
  // deadline, that CallWithDeadline prepared.
  return CallWithDeadline(timeout, [&](grpc::ClientContext* ctx) {
    grpc::GenericStub stub(ch);
    grpc::CompletionQueue cq;
    grpc::ByteBuffer answer;
    grpc::Status st;
    auto call = stub.PrepareUnaryCall(ctx, "/talvex.Transfer/Update", req, &cq);
    call->StartCall();
    // The address of answer serves only as the tag of this call's completion on cq; its value is
    // never compared.
    call->Finish(&answer, &st, &answer);
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);  // the call's one event: its end
    // A completion queue must be shut down and drained before it is destroyed at the end of the
    // lambda. The loop runs until Next reports it empty and shut down.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    // A reply that does not parse as TransferResponse turns a successful call into INTERNAL, so
    // callers never act on a half-filled resp.
    if (st.ok() && !grpc::SerializationTraits<talvex::TransferResponse>::Deserialize(&answer, &resp).ok()) {
      st = grpc::Status(grpc::StatusCode::INTERNAL, "failed to parse the response");
    }
    return st;
  });
}

// Selects between the main and gray relay: prefix starts each log line, and gray picks the gray
// address and the gray counters.
struct UploadNames {
  const char* prefix;  // log prefix
  bool gray;
};

// invalid stays 0 here; the kAllInvalid path sets it afterwards.
RelayOutcome Failed(RelayStep step, Error err, std::string message) {
  RelayOutcome out;
  out.step = step;
  out.status = std::move(err);
  out.message = std::move(message);
  return out;
}

// Steps run in a fixed order and stop at the first failure: empty batch, token, address, channel,
// call, then the service's invalid count. Ip and SessionId are filled in place, so a caller that
// resends the same WireBatch sends the same session id and Ip.
RelayOutcome Upload(WireBatch& in, int retry, const UploadNames& n) {
  auto cfg = Config();
  const int64_t count = in.count;
  // An empty batch returns before any lookup, with an ok status and an empty message.
  if (count == 0) return RelayOutcome{RelayStep::kEmpty, OkStatus(), 0, ""};

  if (in.Ip.empty()) in.Ip = cfg->ip.Get();
  if (in.SessionId.empty()) in.SessionId = NewSessionId();
  // A tokenless request is refused before any address lookup or connection: the transfer
  // service would refuse it anyway.
  if (in.Token.empty()) {
    ERRORF(std::string(n.prefix) + " Third part request token is empty");
    return Failed(RelayStep::kNoToken, Error(Errc::kInvalid, kTokenEmpty), kTokenEmpty);
  }

  auto addr = n.gray ? GrayAddr() : TransferAddr(*cfg);
  if (!addr) {
    if (n.gray) {
      ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    } else {
      ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    }
    return Failed(RelayStep::kNoAddress, Error(Errc::kNotFound, n.gray ? kNoGrayAddr : kNoAddr),
                  kNoAddr);
  }

  // Relays dial a channel for each call rather than using the pool that Update draws from.
  auto ch = DialPerCall(*addr);
  if (!ch) {
    Error err(Errc::kUnavailable, "cannot create channel to " + *addr);
    ERRORF(std::string(n.prefix) + " connection to transfer %s failed: %s", *addr, err.text);
    std::string text = err.text;
    return Failed(RelayStep::kNoChannel, std::move(err), std::move(text));
  }

  // Only the first attempt logs the body. WireBatchJson is built only when info logging is on,
  // since it may walk up to 64 KiB of samples.
  if (retry == 0 && AgentLogEnabled(kLevelInfo)) {
    INFOF(std::string(n.prefix) + " request to transfer: %s,body: %s", *addr, WireBatchJson(in));
  }

  talvex::TransferResponse resp;
  // WireRequest reads in after the fills above, so the sent request carries the filled Ip and
  // SessionId.
  auto st = CallUpdateWire(ch, cfg->transfer.timeout, WireRequest(in), resp);
  if (!st.ok()) {
    LogTlsFailure(*addr, st);
    Error err = CallError(st);
    ERRORF(std::string(n.prefix) + " sender to transfer: %s failed: %s", *addr, err.text);
    std::string text = err.text;
    return Failed(RelayStep::kCallFailed, std::move(err), std::move(text));
  }

  // References to the main or gray counters, chosen once so the updates below serve both relays.
  auto& success = n.gray ? ThirdPartGraySuccessNum : ThirdPartSuccessNum;
  auto& current = n.gray ? ThirdPartGrayCurrentLatency : ThirdPartCurrentLatency;
  auto& maxlat = n.gray ? ThirdPartGrayMaxLatency : ThirdPartMaxLatency;
  auto& invalid_points = n.gray ? ThirdPartGrayInvalidPoints : ThirdPartInvalidPoints;
  // Success adds the number of samples, not calls. The current latency is overwritten on each
  // call, while the maximum only rises.
  success += count;
  current = resp.latency();
  RaiseMax(maxlat, resp.latency());
  INFOF(std::string(n.prefix) + " response from transfer: %s,body: %s", *addr, ResponseJson(resp));

  const int64_t invalid = resp.invalid();
  // Zero or a negative invalid count returns the default outcome: kSent, ok status, invalid 0 and
  // an empty message.
  if (invalid < 1) return RelayOutcome{};
  // Set to the latest call's figure, not added to.
  invalid_points = invalid;
  // A service that reports more rejects than samples sent rejected them all.
  if (invalid >= count) {
    // With count 50, an invalid count of 50 or more lands here as kAllInvalid, while 3 falls
    // through to kSent. The gray message reports the service's total and the main one the number
    // of samples sent.
    std::string msg = n.gray ? Sprintf("points total:%d,invalid num:%d", resp.total(), invalid)
                             : Sprintf("points total:%d,invalid num:%d", count, invalid);
    RelayOutcome out = Failed(RelayStep::kAllInvalid, Error(Errc::kInvalid, msg), msg);
    out.invalid = invalid;
    return out;
  }
  return RelayOutcome{RelayStep::kSent, OkStatus(), invalid,
                      Sprintf("points total:%d,invalid num:%d", resp.total(), invalid)};
}

}  // namespace

Status Update(const std::vector<MetricValue>& batch, int retry) {
  // An empty batch succeeds before any address lookup or connection.
  if (batch.empty()) return OkStatus();
  auto cfg = Config();
  auto requested = TransferAddr(*cfg);
  if (!requested) {
    ERRORF("[grpc][Update] get transfer addr from zk failed:");
    return Error(Errc::kNotFound, kNoAddr);
  }
  // The address logged and cleared below is the one GetOneConn reports back, taken->addr, not
  // requested.
  auto taken = GGrpcCache().GetOneConn(*requested);
  if (!taken) {
    ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", *requested,
           taken.error().text);
    return taken.error();
  }
  GrpcConn conn = std::move(taken->conn);
  const std::string addr = taken->addr;
  // GiveBack closes conn on every return from here on, including the failed call. It is declared
  // after conn, so it runs before conn is destroyed.
  struct GiveBack {
    GrpcConn& c;
    ~GiveBack() { c.Close(); }
  } give_back{conn};
  // Only a newly created connection bumps the counter, and the gauge is set to the new total, e.g.
  // 3 after the third creation.
  if (taken->created) {
    int64_t n = ++TransferCreateGrpcConnections;
    TransferConnCreateNums().WithLabelValues({"TransferCreate"}).Set(static_cast<double>(n));
  }

  talvex::TransferRequest req = BuildRequest(*cfg, batch);
  if (retry == 0 && AgentLogEnabled(kLevelDebug)) {
    DEBUGF("[grpc][Update] request to transfer: %s,body: %s", addr,
           RequestJson(req.sessionid(), req.ip(), batch, nullptr));
  }
  // The token goes in after the debug log, so the logged body never holds it.
  req.set_token(cfg->transfer.token);

  talvex::TransferResponse resp;
  auto st = CallUpdate(conn.C, cfg->transfer.timeout, req, resp);
  if (!st.ok()) {
    LogTlsFailure(addr, st);
    Error err = CallError(st);
    ERRORF("[grpc][Update] sender to transfer: %s failed: %s", addr, err.text);
    // A failed call clears the pool's entry for addr; this runs before GiveBack closes conn.
    GGrpcCache().ClearConn({addr});
    return err;
  }
  TransferSuccessNum += static_cast<int64_t>(batch.size());
  TransferCurrentLatency = resp.latency();
  RaiseMax(TransferMaxLatency, resp.latency());
  if (AgentLogEnabled(kLevelDebug)) {
    DEBUGF("[grpc][Update] response from transfer: %s,body: %s", addr, ResponseJson(resp));
  }
  return OkStatus();
}

// Unlike Update, an empty batch is still sent, and a fresh channel is dialed for every call.
Status UpdateGary(const std::vector<MetricValue>& batch) {
  auto cfg = Config();
  auto addr = GrayAddr();
  if (!addr) {
    ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    return Error(Errc::kNotFound, kNoGrayAddr);
  }
  auto ch = DialPerCall(*addr);
  if (!ch) {
    Error err(Errc::kUnavailable, "cannot create channel to " + *addr);
    ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", *addr, err.text);
    return err;
  }
  talvex::TransferRequest req = BuildRequest(*cfg, batch);
  // The body is logged at info level on every call, before the token is set.
  if (AgentLogEnabled(kLevelInfo)) {
    INFOF("[grpc][UpdateGary] request to transfer: %s,body: %s", *addr,
          RequestJson(req.sessionid(), req.ip(), batch, nullptr));
  }
  req.set_token(cfg->transfer.token);
  talvex::TransferResponse resp;
  auto st = CallUpdate(ch, cfg->transfer.timeout, req, resp);
  if (!st.ok()) {
    LogTlsFailure(*addr, st);
    Error err = CallError(st);
    ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", *addr, err.text);
    return err;
  }
  INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", *addr, ResponseJson(resp));
  return OkStatus();
}

Status StringUpdate(const std::vector<StringMetricValue>& batch) {
  auto cfg = Config();
  auto addr = TransferAddr(*cfg);
  if (!addr) {
    ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    return Error(Errc::kNotFound, kNoAddr);
  }
  auto ch = DialPerCall(*addr);
  if (!ch) {
    Error err(Errc::kUnavailable, "cannot create channel to " + *addr);
    ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", *addr, err.text);
    return err;
  }
  talvex::TransferStringRequest req;
  // A new session id per call, as for the protobuf batches; only the five text-record fields are
  // copied per sample.
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg->ip.Get());
  for (const auto& m : batch) {
    auto* v = req.add_metricvalues();
    v->set_metric(m.Metric);
    v->set_endpoint(m.Endpoint);
    v->set_tags(m.Tags);
    v->set_value(m.Value);
    v->set_timestamp(m.Timestamp);
  }
  if (AgentLogEnabled(kLevelInfo)) {
    INFOF("[grpc][StringUpdate] request to transfer: %s,body: %s", *addr, StringRequestJson(req));
  }
  req.set_token(cfg->transfer.token);

  auto stub = talvex::Transfer::NewStub(ch);
  talvex::TransferStringResponse resp;
  // The deadline wrapper is used directly here, with its own stub, since CallUpdate covers only
  // Update.
  auto st = CallWithDeadline(cfg->transfer.timeout, [&](grpc::ClientContext* ctx) {
    return stub->StringUpdate(ctx, req, &resp);
  });
  if (!st.ok()) {
    LogTlsFailure(*addr, st);
    Error err = CallError(st);
    ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", *addr, err.text);
    return err;
  }
  INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", *addr, ResponseJson(resp));
  return OkStatus();
}

RelayOutcome ThirdPartUpload(WireBatch& req, int retry) {
  // The prefix starts every log line Upload writes for this relay.
  return Upload(req, retry, {"[grpc][ThirdPartUpdate]", false});
}

RelayOutcome ThirdPartGaryUpload(WireBatch& req, int retry) {
  return Upload(req, retry, {"[grpc][ThirdPartGaryUpload]", true});
}

std::string TransferRequestToJson(const TransferRequest& req, bool with_token) {
  // with_token false passes a null pointer, which RequestJson treats like an empty token and
  // leaves out.
  return RequestJson(req.SessionId, req.Ip, req.MetricValues, with_token ? &req.Token : nullptr);
}

/*
 * Runs a gRPC server that stands in for the upstream transfer and heartbeat services. Each handler
 * builds a JSON line describing the call and passes it to Impl::Enter, which picks a simulated
 * failure, appends the line to an in-memory list and an optional record file, and sleeps the
 * configured latency. Only then does the handler fill the response; MonitorItems and KernelLogConf
 * reread JSON files on every call. UpstreamSim owns an Impl: Start opens the record file, builds
 * credentials and binds the port; Stop shuts the server down; the accessors read records and the
 * last token under Impl::mu; the setters change failure, invalid count and latency while calls are
 * served. ZkRegistration publishes host:port as ephemeral ZooKeeper nodes that vanish when its
 * handle closes.
 */
#include "upstream_sim.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/file/file.h"
#include "common/json.h"
#include "common/json_read.h"
#include "proto/name_node.pb.h"
#include "proto/talvex.grpc.pb.h"

namespace {

// Wall-clock milliseconds since the epoch, used for RecvTimeMs and, as a difference of two
// readings, for the reported latency.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty string is left out, matching the proto3 default, so recorded lines show only the fields
// that were set.
void StrField(JsonWriter& w, const char* k, const std::string& v) {
  if (v.empty()) return;
  w.Key(k);
  w.String(v);
}

// Zero is left out for the same reason as an empty string in StrField.
void IntField(JsonWriter& w, const char* k, int64_t v) {
  if (v == 0) return;
  w.Key(k);
  w.Int(v);
}

// Item and rule files: field names as in the schema (any letter case), unknown keys ignored.
using object = jsonr::Value;

// Calls fill for each object of the array under key (absent or null: none).
template <class Fill>
Status EachObject(const object& o, std::string_view key, Fill fill) {
  // Stops at the first element whose fill fails; elements added before that stay in the message
  // until LoadJson clears it.
  const jsonr::Value* e = jsonr::Find(o, key);
  if (!e || e->IsNull()) return OkStatus();
  if (!e->IsArray()) return Error(Errc::kInvalid, std::string(key) + " is not an array");
  for (const jsonr::Value& item : e->GetArray()) {
    if (!item.IsObject()) {
      return Error(Errc::kInvalid, std::string(key) + " holds a non-object");
    }
    if (auto st = fill(item); !st.ok()) return st;
  }
  return OkStatus();
}

// Reads the member key as a T and hands it to set (an absent member as T's zero value, which is
// the unset value of a proto3 field).
template <class T, class Set>
Status Field(const object& o, std::string_view key, Set set) {
  // set runs only when ReadMember succeeds; a member of the wrong type returns its error and
  // leaves the field untouched.
  T v{};
  auto st = jsonr::ReadMember(o, key, key, v);
  if (st.ok()) set(std::move(v));
  return st;
}
template <class Set>
Status Str(const object& o, std::string_view key, Set set) { return Field<std::string>(o, key, set); }
template <class Set>
Status Int(const object& o, std::string_view key, Set set) { return Field<int64_t>(o, key, set); }

// The first failed status of a list, else OK.
Status First(std::initializer_list<Status> all) {
  // All statuses are computed as arguments before First runs, so every field of an entry is still
  // read after an earlier one fails; only the first failure in list order is returned.
  for (const auto& st : all) {
    if (!st.ok()) return st;
  }
  return OkStatus();
}

Status ReadItems(const object& o, talvex::MonitorItemsResponse& r) {
  auto items = EachObject(o, "MonitorItems", [&](const object& i) {
    // The entry is added before its fields are read, so a failed read leaves a partial entry
    // behind, which LoadJson then clears.
    auto* m = r.add_monitoritems();
    return First({Int(i, "Id", [&](int64_t v) { m->set_id(v); }),
                  Int(i, "Frequency", [&](int64_t v) { m->set_frequency(v); }),
                  Str(i, "ScriptName", [&](std::string v) { m->set_scriptname(std::move(v)); }),
                  Str(i, "ScriptMD5", [&](std::string v) { m->set_scriptmd5(std::move(v)); }),
                  Str(i, "MetricName", [&](std::string v) { m->set_metricname(std::move(v)); }),
                  Int(i, "ReportType", [&](int64_t v) { m->set_reporttype(v); }),
                  Int(i, "ModifyTime", [&](int64_t v) { m->set_modifytime(v); }),
                  Int(i, "ScriptTimeout", [&](int64_t v) { m->set_scripttimeout(v); }),
                  Str(i, "DownloadDomainName",
                      [&](std::string v) { m->set_downloaddomainname(std::move(v)); })});
  });
  if (!items.ok()) return items;
  auto procs = EachObject(o, "MonitorProcesses", [&](const object& p) {
    auto* m = r.add_monitorprocesses();
    return First({Str(p, "ProcessName", [&](std::string v) { m->set_processname(std::move(v)); }),
                  Int(p, "ProcessType", [&](int64_t v) { m->set_processtype(static_cast<int32_t>(v)); })});
  });
  if (!procs.ok()) return procs;
  if (const jsonr::Value* e = jsonr::Find(o, "MonitorPorts"); e && !e->IsNull()) {
    if (!e->IsArray()) return Error(Errc::kInvalid, "MonitorPorts is not an array");
    for (const jsonr::Value& v : e->GetArray()) {
      // IsUint64 rejects negative, fractional and non-numeric entries.
      if (!v.IsUint64()) return Error(Errc::kInvalid, "MonitorPorts holds a non-port");
      r.add_monitorports(static_cast<uint32_t>(v.GetUint64()));
    }
  }
  // The file's SessionId is read here, but MonitorItems then overwrites it with the request's
  // session id.
  return Str(o, "SessionId", [&](std::string v) { r.set_sessionid(std::move(v)); });
}

Status ReadKlog(const object& o, talvex::KernelLogConfResponse& r) {
  auto confs = EachObject(o, "KlogConfs", [&](const object& k) {
    auto* m = r.add_klogconfs();
    return First({Int(k, "Id", [&](int64_t v) { m->set_id(v); }),
                  Str(k, "Name", [&](std::string v) { m->set_name(std::move(v)); }),
                  Str(k, "Content", [&](std::string v) { m->set_content(std::move(v)); }),
                  Int(k, "ModifyTime", [&](int64_t v) { m->set_modifytime(v); }),
                  Str(k, "ShortName", [&](std::string v) { m->set_shortname(std::move(v)); })});
  });
  if (!confs.ok()) return confs;
  return Str(o, "SessionId", [&](std::string v) { r.set_sessionid(std::move(v)); });
}

// Reads a JSON file into a message with read (no file configured: the empty message).
template <class M>
grpc::Status LoadJson(const std::string& path, M& msg, Status (*read)(const object&, M&)) {
  // With no file configured the message stays empty and the call succeeds.
  if (path.empty()) return grpc::Status::OK;
  // The file is read on each call, so editing it changes the next answer without a restart.
  auto text = ToString(path);
  if (!text) return grpc::Status(grpc::StatusCode::INTERNAL, "cannot read " + path);
  jsonr::Parser parser;
  Status st = OkStatus();
  if (!parser.Parse(*text).ok() || !parser.root().IsObject()) {
    st = Error(Errc::kInvalid, "not a JSON object");
  } else {
    st = read(parser.root(), msg);
  }
  if (!st.ok()) {
    // Clearing keeps a half-filled message from going out; the caller returns this INTERNAL status
    // instead.
    msg.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, "bad JSON in " + path + ": " + st.error().text);
  }
  return grpc::Status::OK;
}

}  // namespace

// The transfer calls are served on gRPC's callback API: the answer leaves from the thread that
// read the call, with no hand-over to a worker thread. Under a load run the simulator shares the
// machine with the agent, and every thread switch it saves goes to the agent.
struct UpstreamSim::Impl final : public talvex::Transfer::CallbackService,
                                 public talvex::HeartBeater::Service {
  // invalid and latency_ms are copied into atomics so the setters can change them while handlers
  // run; opts keeps the values given at start.
  explicit Impl(UpstreamSimOptions o)
      : opts(std::move(o)), invalid(opts.invalid), latency_ms(opts.latency_ms) {}

  UpstreamSimOptions opts;
  // Set by SetFailing; while true every call fails with UNAVAILABLE.
  std::atomic<bool> failing{false};
  // kInvalidAll means each sample of a call is reported invalid; any other value is reported as
  // given.
  std::atomic<int64_t> invalid;
  std::atomic<int> latency_ms;
  // Counts only Update and StringUpdate calls that reach the fail-every check, which happens only
  // when not in an outage.
  std::atomic<int64_t> transfer_calls{0};
  std::unique_ptr<grpc::Server> server;

  // Guards records, record_fp and last_token.
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> records;  // guarded by mu: (method, line)
  FILE* record_fp = nullptr;                                  // guarded by mu
  std::string last_token;                                     // guarded by mu

  // Called for every transfer call, even one that then fails, and an empty token replaces a
  // previous one.
  void KeepToken(const std::string& t) {
    std::lock_guard lock(mu);
    last_token = t;
  }

  // Common prologue of every call: record, delay, fail when told to.
  bool Recording() const { return record_fp != nullptr || opts.keep_records; }

  // An outage (the failing flag, or the fail file existing, checked on every call) wins over
  // fail_every. With fail_every 3 the 3rd, 6th, 9th transfer call fail. A failed call's line gains
  // "Failed":true before its last brace, and the latency sleep also applies to failed calls.
  grpc::Status Enter(const std::string& method, std::string line) {
    grpc::Status answer = grpc::Status::OK;
    if (failing.load() || (!opts.fail_file.empty() && IsExist(opts.fail_file))) {
      answer = grpc::Status(grpc::StatusCode::UNAVAILABLE, "upstream-sim: simulated outage");
    } else if (opts.fail_every > 0 && (method == "Update" || method == "StringUpdate") &&
               ++transfer_calls % opts.fail_every == 0) {
      answer = grpc::Status(grpc::StatusCode::UNAVAILABLE, "upstream-sim: simulated failure");
    }
    if (Recording()) {
      // A call answered with a failure says so in its line.
      if (!answer.ok() && !line.empty() && line.back() == '}') {
        line.insert(line.size() - 1, ",\"Failed\":true");
      }
      std::lock_guard lock(mu);
      // With only keep_records set there is no file; otherwise each line is written with a newline
      // and flushed so a reader sees it at once.
      if (record_fp) {
        std::fwrite(line.data(), 1, line.size(), record_fp);
        std::fputc('\n', record_fp);
        std::fflush(record_fp);
      }
      records.emplace_back(method, std::move(line));
    }
    int lat = latency_ms.load();
    if (lat > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lat));
    return answer;
  }

  // Opens the object and writes the method and receive time; the caller adds its own fields and
  // must close the object.
  static void Begin(JsonWriter& w, const char* method) {
    w.BeginObject();
    w.Key("method");
    w.String(method);
    w.Key("RecvTimeMs");
    w.Int(NowMs());
  }

  template <class Resp>
  void FillTransferResponse(int64_t n, const std::string& session, int64_t t0, Resp* resp) {
    // With 5 samples, invalid set to all reports 5 invalid and invalid set to 2 reports 2; a value
    // larger than the sample count is passed through unchanged. Latency is measured from t0, so it
    // includes Enter's simulated delay.
    int64_t inv = invalid.load();
    resp->set_total(n);
    resp->set_invalid(inv == kInvalidAll ? n : inv);
    resp->set_latency(NowMs() - t0);
    resp->set_message("ok");
    resp->set_sessionid(session);
  }

  // The two transfer calls differ only in the fields of their samples.
  template <class Req, class Resp, class WriteSample>
  grpc::Status Transfer(const char* method, const Req* req, Resp* resp, WriteSample write_sample) {
    // t0 is taken before the line is built and before Enter sleeps, so the reported latency covers
    // both.
    int64_t t0 = NowMs();
    std::string line;
    if (Recording()) {  // the line costs more than the call itself
      JsonWriter w(line);
      Begin(w, method);
      StrField(w, "SessionId", req->sessionid());
      StrField(w, "Ip", req->ip());
      if (req->metricvalues_size() > 0) {
        w.Key("MetricValues");
        w.BeginArray();
        for (const auto& m : req->metricvalues()) {
          w.BeginObject();
          StrField(w, "Metric", m.metric());
          StrField(w, "Endpoint", m.endpoint());
          StrField(w, "Tags", m.tags());
          write_sample(w, m);
          w.EndObject();
        }
        w.EndArray();
      }
      // Only the presence of a token is recorded; the token itself is kept for LastToken.
      w.Key("TokenPresent");
      w.Bool(!req->token().empty());
      w.EndObject();
    }
    KeepToken(req->token());
    auto st = Enter(method, std::move(line));
    if (!st.ok()) return st;
    FillTransferResponse(req->metricvalues_size(), req->sessionid(), t0, resp);
    return grpc::Status::OK;
  }

  // Answers at once, or after the simulated latency from a thread of its own (the callback
  // threads are gRPC's and must not sleep).
  template <class Req, class Resp, class WriteSample>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const char* method,
                                   const Req* req, Resp* resp, WriteSample write_sample) {
    // Each delayed call gets its own detached thread, which sleeps in Enter and then finishes the
    // reactor; req and resp stay valid until Finish is called.
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    if (latency_ms.load() <= 0) {
      reactor->Finish(Transfer(method, req, resp, write_sample));
    } else {
      std::thread([=, this] { reactor->Finish(Transfer(method, req, resp, write_sample)); }).detach();
    }
    return reactor;
  }

  // A value of 0 is omitted, like the other zero fields.
  static void WriteUpdateSample(JsonWriter& w, const talvex::TransferRequest::MetricValue& m) {
    if (m.value() != 0) {
      w.Key("Value");
      w.Double(m.value());
    }
    IntField(w, "Timestamp", m.timestamp());
    StrField(w, "MetricType", m.metrictype());
    IntField(w, "Frequency", m.frequency());
  }

  static void WriteStringSample(JsonWriter& w, const talvex::TransferStringRequest::MetricValue& m) {
    StrField(w, "Value", m.value());
    IntField(w, "Timestamp", m.timestamp());
  }

  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx, const talvex::TransferRequest* req,
                                   talvex::TransferResponse* resp) override {
    return Answer(ctx, "Update", req, resp, WriteUpdateSample);
  }

  grpc::ServerUnaryReactor* StringUpdate(grpc::CallbackServerContext* ctx,
                                         const talvex::TransferStringRequest* req,
                                         talvex::TransferStringResponse* resp) override {
    return Answer(ctx, "StringUpdate", req, resp, WriteStringSample);
  }

  // Unlike the transfer calls this runs on the synchronous service, so Enter's sleep happens on
  // the thread serving the call.
  grpc::Status MonitorItems(grpc::ServerContext*, const talvex::MonitorItemsRequest* req,
                            talvex::MonitorItemsResponse* resp) override {
    std::string line;
    JsonWriter w(line);
    Begin(w, "MonitorItems");
    StrField(w, "Ip", req->ip());
    StrField(w, "SessionId", req->sessionid());
    w.EndObject();
    auto st = Enter("MonitorItems", std::move(line));
    if (!st.ok()) return st;
    st = LoadJson(opts.items_file, *resp, ReadItems);
    if (!st.ok()) return st;
    // The request's session id replaces any SessionId from the items file.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status HeartbeatAlive(grpc::ServerContext*, const talvex::HeartbeatAliveRequest* req,
                              talvex::HeartbeatAliveResponse* resp) override {
    std::string line;
    JsonWriter w(line);
    Begin(w, "HeartbeatAlive");
    StrField(w, "Ip", req->ip());
    StrField(w, "SessionId", req->sessionid());
    IntField(w, "TimeStamp", req->timestamp());
    IntField(w, "Count", req->count());
    w.EndObject();
    auto st = Enter("HeartbeatAlive", std::move(line));
    if (!st.ok()) return st;
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    // The answer's timestamp is the server's current time in seconds, not the request's timestamp.
    resp->set_timestamp(NowMs() / 1000);
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext*, const talvex::KernelLogConfRequest* req,
                             talvex::KernelLogConfResponse* resp) override {
    std::string line;
    JsonWriter w(line);
    Begin(w, "KernelLogConf");
    StrField(w, "Ip", req->ip());
    StrField(w, "SessionId", req->sessionid());
    IntField(w, "TimeStamp", req->timestamp());
    w.EndObject();
    auto st = Enter("KernelLogConf", std::move(line));
    if (!st.ok()) return st;
    // The response comes from the klog file, with the session id then taken from the request.
    st = LoadJson(opts.klog_file, *resp, ReadKlog);
    if (!st.ok()) return st;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext*, const talvex::ReportVersionRequest* req,
                             talvex::ReportVersionResponse* resp) override {
    std::string line;
    JsonWriter w(line);
    Begin(w, "ReportVersion");
    StrField(w, "Ip", req->ip());
    StrField(w, "Version", req->version());
    StrField(w, "SessionId", req->sessionid());
    w.EndObject();
    auto st = Enter("ReportVersion", std::move(line));
    if (!st.ok()) return st;
    // Nothing is loaded; the call is only recorded and echoes the session id.
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
};

namespace {

// Plain text, or TLS with the configured certificate and key (and client certificates
// required when a client CA is given).
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const UpstreamSimOptions& o) {
  // With neither cert nor key the server is plaintext, and a client CA alone is an error. With
  // exactly one of them it is an error. With both it uses TLS, which requires and verifies client
  // certificates only when a CA is given.
  if (o.tls_cert_file.empty() && o.tls_key_file.empty()) {
    if (!o.tls_client_ca_file.empty()) {
      return Error(Errc::kInvalid, "a client CA needs a certificate and a key");
    }
    return grpc::InsecureServerCredentials();
  }
  if (o.tls_cert_file.empty() || o.tls_key_file.empty()) {
    return Error(Errc::kInvalid, "TLS needs both a certificate and a key");
  }
  auto cert = ToString(o.tls_cert_file);
  if (!cert) return Error(Errc::kIo, "cannot read " + o.tls_cert_file + ": " + cert.error().text);
  auto key = ToString(o.tls_key_file);
  if (!key) return Error(Errc::kIo, "cannot read " + o.tls_key_file + ": " + key.error().text);
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair is built as {private key, certificate chain}, the field order of gRPC's
  // PemKeyCertPair.
  opts.pem_key_cert_pairs.push_back({*key, *cert});
  if (!o.tls_client_ca_file.empty()) {
    auto ca = ToString(o.tls_client_ca_file);
    if (!ca) {
      return Error(Errc::kIo, "cannot read " + o.tls_client_ca_file + ": " + ca.error().text);
    }
    opts.pem_root_certs = *ca;
    opts.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(opts);
}

}  // namespace

UpstreamSim::UpstreamSim(UpstreamSimOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Stop runs first so that no handler writes to the record file while it is closed.
UpstreamSim::~UpstreamSim() {
  Stop();
  std::lock_guard lock(impl_->mu);
  if (impl_->record_fp) std::fclose(impl_->record_fp);
  impl_->record_fp = nullptr;
}

Status UpstreamSim::Start() {
  // Start is refused while a server exists; after Stop resets it, Start may run again.
  if (impl_->server) return Error(Errc::kInvalid, "already started");
  // The system's abseil checks the order of every lock gRPC takes; a load run then measures the
  // checker more than the service.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (!impl_->opts.record_file.empty()) {
    std::lock_guard lock(impl_->mu);
    // "a" appends to an existing record file, and glibc's "e" opens it close-on-exec.
    impl_->record_fp = std::fopen(impl_->opts.record_file.c_str(), "ae");
    if (!impl_->record_fp) {
      return Error(Errc::kIo, "cannot open record file " + impl_->opts.record_file);
    }
  }
  auto creds = ServerCredentials(impl_->opts);
  if (!creds) return creds.error();
  grpc::ServerBuilder b;
  int selected = 0;
  // selected receives the bound port, which the kernel picks when the requested port is 0; it
  // stays 0 when binding fails.
  b.AddListeningPort(impl_->opts.host + ":" + std::to_string(impl_->opts.port), *creds,
                     &selected);
  // gRPC shares a port with another server silently unless SO_REUSEPORT is off.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (impl_->opts.max_message_bytes > 0) b.SetMaxReceiveMessageSize(impl_->opts.max_message_bytes);
  // Impl implements both services, and each cast selects the base class that gRPC registers.
  b.RegisterService(static_cast<talvex::Transfer::CallbackService*>(impl_.get()));
  b.RegisterService(static_cast<talvex::HeartBeater::Service*>(impl_.get()));
  impl_->server = b.BuildAndStart();
  // A failed build or a port that was not bound both end with no server, so a later Start may try
  // again.
  if (!impl_->server || selected == 0) {
    impl_->server.reset();
    return Error(Errc::kUnavailable,
                 "cannot listen on " + impl_->opts.host + ":" + std::to_string(impl_->opts.port));
  }
  port_ = selected;
  return OkStatus();
}

void UpstreamSim::Stop() {
  if (!impl_->server) return;
  // Calls still running after the 500 ms deadline are cancelled; Wait then blocks until the server
  // has finished.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  impl_->server->Wait();
  impl_->server.reset();
}

// The host as configured, with the port that Start bound.
std::string UpstreamSim::Address() const {
  return impl_->opts.host + ":" + std::to_string(port_);
}

// Copies of the lines in arrival order, across all methods.
std::vector<std::string> UpstreamSim::Records() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) out.push_back(r.second);
  return out;
}

// method must match the name the handler passed to Enter, such as "Update" or "HeartbeatAlive".
std::vector<std::string> UpstreamSim::Records(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) {
    if (r.first == method) out.push_back(r.second);
  }
  return out;
}

// Only the in-memory list is emptied; the record file keeps its lines.
void UpstreamSim::ClearRecords() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

// The token of the most recent transfer call, which is empty if there has been none or if it
// carried none.
std::string UpstreamSim::LastToken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_token;
}

// Each setter takes effect from the next call that reads the value.
void UpstreamSim::SetFailing(bool on) { impl_->failing = on; }
void UpstreamSim::SetInvalid(int64_t n) { impl_->invalid = n; }
void UpstreamSim::SetLatencyMs(int ms) { impl_->latency_ms = ms; }

// The serialized NameNodeContent proto stored as the data of each registered node.
std::string EncodeNameNodeContent(const std::string& ip, uint32_t port) {
  talvex::NameNodeContent n;
  n.set_ip(ip);
  n.set_port(port);
  return n.SerializeAsString();
}

namespace {

// Shared between Register's thread and the ZooKeeper client's watcher thread.
struct ConnWait {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

// Wakes the waiter on every session event but sets connected only for the connected state, so
// after any other event the wait predicate stays false and the wait continues until its timeout.
void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* w = static_cast<ConnWait*>(ctx);
  std::lock_guard lock(w->mu);
  if (state == ZOO_CONNECTED_STATE) w->connected = true;
  w->cv.notify_all();
}

// Creates every missing ancestor of path (persistent, empty).
int CreateParents(zhandle_t* zh, const std::string& path) {
  // Creates every prefix, including the full path itself: "/a/b/c" creates "/a", "/a/b", then
  // "/a/b/c". Nodes that already exist are accepted, and a trailing slash adds no empty step.
  for (size_t pos = 1; pos != std::string::npos && pos < path.size();) {
    size_t next = path.find('/', pos);
    std::string prefix = next == std::string::npos ? path : path.substr(0, next);
    int rc = zoo_create(zh, prefix.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return rc;
    pos = next == std::string::npos ? next : next + 1;
  }
  return ZOK;
}

}  // namespace

ZkRegistration::~ZkRegistration() {
  // Closing the handle ends the session, and the server then removes the ephemeral nodes.
  if (zh_) zookeeper_close(static_cast<zhandle_t*>(zh_));
}

Result<std::unique_ptr<ZkRegistration>> ZkRegistration::Register(
    const std::string& connstr, const std::vector<std::string>& paths, const std::string& ip,
    int port) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  static ConnWait wait;  // the session watcher may fire after this call returns
  {
    std::lock_guard lock(wait.mu);
    // Reset before each init, so a connection from an earlier call cannot satisfy this wait.
    wait.connected = false;
  }
  // The 10000 ms session timeout is how long the ephemeral nodes of a crashed process can outlive
  // it.
  zhandle_t* zh = zookeeper_init(connstr.c_str(), Watcher, 10000, nullptr, &wait, 0);
  if (!zh) return Error(Errc::kUnavailable, "zookeeper_init failed for " + connstr);
  std::unique_ptr<ZkRegistration> reg(new ZkRegistration());
  // reg owns the handle before the wait, so each early return below closes the session through the
  // destructor.
  reg->zh_ = zh;
  {
    std::unique_lock lock(wait.mu);
    if (!wait.cv.wait_for(lock, std::chrono::seconds(15), [] { return wait.connected; })) {
      return Error(Errc::kTimeout, "cannot connect to ZooKeeper at " + connstr);
    }
  }
  std::string data = EncodeNameNodeContent(ip, static_cast<uint32_t>(port));
  for (const auto& p : paths) {
    // Paths are checked one at a time, so nodes for earlier paths may already exist when a later
    // one fails; destroying reg removes them.
    if (p.empty() || p[0] != '/') return Error(Errc::kInvalid, "bad node path " + p);
    int rc = CreateParents(zh, p);
    if (rc != ZOK) return Error(Errc::kIo, "create " + p + ": " + zerror(rc));
    // Path "/svc" or "/svc/" with host h and port 9000 both give "/svc/h:9000".
    std::string child = p + (p.back() == '/' ? "" : "/") + ip + ":" + std::to_string(port);
    rc = zoo_create(zh, child.c_str(), data.data(), static_cast<int>(data.size()),
                    &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (rc == ZNODEEXISTS) {
      // A node left by an earlier run of ours whose session has not expired yet.
      zoo_delete(zh, child.c_str(), -1);
      rc = zoo_create(zh, child.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    }
    if (rc != ZOK) return Error(Errc::kIo, "create " + child + ": " + zerror(rc));
  }
  return reg;
}

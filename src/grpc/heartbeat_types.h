// What the heartbeat server answers, as plain structs (the heartbeat client converts the
// protocol messages into these), and their JSON forms, shared by the client's log lines and the
// bare-metal answers. Header-only types; the JSON writers live in agent_grpc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

// One plugin as the heartbeat server describes it.
struct MonitorItem {
  int64_t Id = 0;
  int64_t Frequency = 0;     // run period, seconds
  std::string ScriptName;    // file names joined by ","; the first is executed
  std::string ScriptMD5;     // their digests joined by ","
  std::string MetricName;    // metric of every sample
  int64_t ReportType = 0;    // 0 numeric records, 1 text records, 2 nothing
  int64_t ModifyTime = 0;
  int64_t ScriptTimeout = 0;  // seconds; 0 or less: 30
  std::string DownloadDomainName;  // URL prefix the files are fetched from
  bool operator==(const MonitorItem&) const = default;
};

// One watched process: its name and how it is matched (1 = by command, 2 = by argument).
struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;
};

using MonitorProcessList = std::vector<MonitorProcess>;
using PortList = std::vector<uint32_t>;

// MinePlugins: the plugins and the process and port watch lists of one agent.
struct MonitorItemsAnswer {
  std::vector<MonitorItem> MonitorItems;
  MonitorProcessList MonitorProcesses;
  PortList MonitorPorts;
  std::string SessionId;
};

// MineHeartbeatAlive: the server's echo of an alive signal.
struct HeartbeatAliveAnswer {
  std::string Ip;
  int64_t Count = 0;
  int64_t TimeStamp = 0;
};

// One kernel-log rule as the server sends it (the watcher's own rule is KlogConf).
struct KernelLogConfItem {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  int64_t ModifyTime = 0;
  std::string ShortName;
};

// MineKernelLogKeywords: the kernel-log rules.
struct KernelLogConfAnswer {
  std::vector<KernelLogConfItem> KlogConfs;
  std::string SessionId;
};

// ReportVersion: the server's acknowledgement.
struct ReportVersionAnswer {
  std::string SessionId;
};

// The two JSON forms.
//   kLogLine: every field, lists as arrays even when empty (the client's log lines; the rule
//             list of the kernel-log answer is named "Items" there and leaves out ModifyTime).
//   kMessage: the protocol message's own form, as the bare-metal answers carry it: empty
//             strings, zero numbers and empty lists are left out.
enum class JsonForm { kLogLine, kMessage };

void WriteJson(JsonWriter& w, const MonitorItem& item, JsonForm form);
void WriteJson(JsonWriter& w, const MonitorProcess& process, JsonForm form);
void WriteJson(JsonWriter& w, const MonitorItemsAnswer& answer, JsonForm form);
void WriteJson(JsonWriter& w, const HeartbeatAliveAnswer& answer, JsonForm form);
void WriteJson(JsonWriter& w, const KernelLogConfItem& item, JsonForm form);
void WriteJson(JsonWriter& w, const KernelLogConfAnswer& answer, JsonForm form);
void WriteJson(JsonWriter& w, const ReportVersionAnswer& answer, JsonForm form);

// One value in one form as a JSON text.
template <class T>
std::string ToJson(const T& value, JsonForm form) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, value, form);
  return out;
}

// Writes the members of one object in a form: in kMessage, an empty string, a zero and an
// empty list are left out.
class JsonFields {
 public:
  JsonFields(JsonWriter& w, JsonForm form) : w_(w), form_(form) {}

  void String(std::string_view key, std::string_view v);
  void Int(std::string_view key, int64_t v);
  // A list whose elements `write` writes; without it, each element by WriteJson in this form.
  template <class L, class Write>
  void List(std::string_view key, const L& list, Write write) {
    if (form_ == JsonForm::kMessage && list.empty()) return;
    w_.Key(key);
    w_.BeginArray();
    for (const auto& e : list) write(e);
    w_.EndArray();
  }
  template <class L>
  void List(std::string_view key, const L& list) {
    List(key, list, [this](const auto& e) { WriteJson(w_, e, form_); });
  }

 private:
  JsonWriter& w_;
  JsonForm form_;
};

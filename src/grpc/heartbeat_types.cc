/*
 * Writes each heartbeat answer struct as one JSON object through JsonFields, which skips empty
 * strings, zeros and empty lists in the message form but writes every field in the log-line form.
 * Nested structs recurse through WriteJson via JsonFields::List.
 */
#include "grpc/heartbeat_types.h"

void JsonFields::String(std::string_view key, std::string_view v) {
  // In kMessage an empty string drops the key too; kLogLine writes it as "".
  if (form_ == JsonForm::kMessage && v.empty()) return;
  w_.Key(key);
  w_.String(v);
}

void JsonFields::Int(std::string_view key, int64_t v) {
  // A zero number is skipped only in kMessage: a Count of 0 gives "Count":0 in a log line and no
  // Count key in a message.
  if (form_ == JsonForm::kMessage && v == 0) return;
  w_.Key(key);
  w_.Int(v);
}

void WriteJson(JsonWriter& w, const MonitorItem& item, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.Int("Id", item.Id);
  f.Int("Frequency", item.Frequency);
  f.String("ScriptName", item.ScriptName);
  f.String("ScriptMD5", item.ScriptMD5);
  f.String("MetricName", item.MetricName);
  f.Int("ReportType", item.ReportType);
  f.Int("ModifyTime", item.ModifyTime);
  f.Int("ScriptTimeout", item.ScriptTimeout);
  f.String("DownloadDomainName", item.DownloadDomainName);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MonitorProcess& process, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.String("ProcessName", process.ProcessName);
  f.Int("ProcessType", process.ProcessType);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MonitorItemsAnswer& answer, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.List("MonitorItems", answer.MonitorItems);
  f.List("MonitorProcesses", answer.MonitorProcesses);
  // Ports need their own writer because no WriteJson overload takes a bare uint32_t; each is
  // written as an unsigned number, e.g. [8080,9090].
  f.List("MonitorPorts", answer.MonitorPorts, [&w](uint32_t port) { w.Uint(port); });
  f.String("SessionId", answer.SessionId);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HeartbeatAliveAnswer& answer, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.String("Ip", answer.Ip);
  f.Int("Count", answer.Count);
  f.Int("TimeStamp", answer.TimeStamp);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const KernelLogConfItem& item, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.Int("Id", item.Id);
  f.String("Name", item.Name);
  f.String("Content", item.Content);
  // ModifyTime is written only in the message form, so log lines lack it even when it is nonzero.
  if (form == JsonForm::kMessage) f.Int("ModifyTime", item.ModifyTime);
  f.String("ShortName", item.ShortName);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const KernelLogConfAnswer& answer, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  // The same list is keyed "Items" in log lines and "KlogConfs" in messages.
  f.List(form == JsonForm::kLogLine ? "Items" : "KlogConfs", answer.KlogConfs);
  f.String("SessionId", answer.SessionId);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ReportVersionAnswer& answer, JsonForm form) {
  JsonFields f(w, form);
  w.BeginObject();
  f.String("SessionId", answer.SessionId);
  w.EndObject();
}

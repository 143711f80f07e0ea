#include "funcs/kernel_log_watcher.h"

#include "common/file/file.h"
#include "common/host_paths.h"
#include "common/task.h"
#include "config/config.h"
#include "funcs/kernel_log_line.h"
#include "log/log.h"
#include "toolkits/tail/lines.h"

Status writeDateToFile(const std::string& path, const std::string& data) {
  // Rewritten for every batch of kernel lines: no flush to the disk each time (it cost about
  // 0.25 ms of CPU and 0.6 ms of waiting per write). A killed agent still finds a whole record;
  // after a power loss an empty record means resuming at the end of the log.
  auto st = WriteFileAtomic(path, data, /*sync=*/false);
  if (!st) ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", st.error());
  return st;
}

Result<std::string> readOrWriteData(const std::string& path, int option, const std::string& data) {
  if (option == kRecordRead) {
    auto text = ToString(path);
    if (!text) {
      ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
             text.error());
      return text.error();
    }
    if (text->empty()) {
      ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n", "");
    }
    return text;
  }
  if (option == kRecordWrite) {
    auto st = writeDateToFile(path, data);
    if (!st) return st.error();
    return std::string();
  }
  return Error(Errc::kInvalid, "bad option");
}

int64_t filescanline(const std::string& path, std::string_view text) {
  auto n = FindFileLine(path, text);
  if (!n) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", n.error());
    return 0;
  }
  return *n;
}

int64_t filescaneof(const std::string& path) {
  auto n = CountFileLines(path);
  if (!n) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", n.error());
    return 0;
  }
  return *n;
}

std::string KernelRecordPath(const std::string& logdir) {
  return (logdir.empty() ? std::string("log") : logdir) + "/kernel.record";
}

KlogGate& KernelLogGate() {
  static KlogGate* gate = new KlogGate();  // never destroyed: tasks outlive main
  return *gate;
}

void StopKernelLogWatcher() {
  KlogGate& g = KernelLogGate();
  std::lock_guard lock(g.mu);
  g.closed = true;
}

KlogWatcher::KlogWatcher(KlogWatchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.rules) opts_.rules = [] { return KlogConfPointer().items(); };
  if (!opts_.alarm) opts_.alarm = &KernelLogCollector();
  if (!opts_.gate) opts_.gate = &KernelLogGate();
}

Status KlogWatcher::Run(std::stop_token stop) {
  FileFollower follower(opts_.messages, opts_.follow);
  FileFollower::Sink sink;
  sink.opened = [this](FileFollower::Open kind) { Opened(kind); };
  sink.lines = [this](int64_t first, const std::vector<std::string_view>& lines) {
    return HandleLines(first, lines);
  };
  return follower.Run(std::move(stop), sink);
}

void KlogWatcher::Opened(FileFollower::Open kind) {
  INFO("[sys][CollectKernelLog] Tail file, firstopen or reopen");
  if (kind == FileFollower::Open::kNew && NewFileIsNew()) {
    offset_ = 0;
    INFOF("[sys][CollectKernelLog] Tail file, new file, handled from its first line, offset: %d\n",
          offset());
    return;
  }
  auto record = readOrWriteData(opts_.record, kRecordRead);
  if (!record) {
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n", record.error());
    offset_ = filescaneof(opts_.messages);
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file "
          "offset: %d\n",
          offset());
    return;
  }
  const int64_t k = filescanline(opts_.messages, *record);
  if (k > 0) {
    offset_ = k;
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: "
          "%d\n",
          *record, offset());
    return;
  }
  const int64_t count = filescaneof(opts_.messages);
  // A lone line of a freshly rotated file is handled at a start; a file that replaced the
  // followed one and was not new holds history only.
  offset_ = count == 1 && kind == FileFollower::Open::kExisting ? 0 : count;
  INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages "
        "offset: %d\n",
        *record, offset());
}

bool KlogWatcher::NewFileIsNew() {
  auto first = ReadFirstLine(opts_.messages);
  if (!first || !*first) return true;  // nothing written before the open: all of it is new
  // The newest time stamp seen: the last line read from the file before, else the record's.
  std::optional<int64_t> seen = last_line_time_;
  auto record = ToString(opts_.record);
  if (record) {
    if (auto t = SyslogLineTime(*record); t && (!seen || *t > *seen)) seen = t;
  }
  if (!seen) return true;  // nothing to compare with
  auto t = SyslogLineTime(**first);
  const bool is_new = t && *t >= *seen;
  if (!is_new) {
    INFOF("[sys][CollectKernelLog] Tail file, %s was replaced by a file whose first line is older "
          "than the last line read; its lines are history, handled as at a start",
          opts_.messages);
  }
  return is_new;
}

bool KlogWatcher::HandleLines(int64_t first, const std::vector<std::string_view>& lines) {
  std::lock_guard gate(opts_.gate->mu);
  if (opts_.gate->closed) return false;
  std::shared_ptr<const KlogRules> rules;
  // Hits beyond the per-rule cap of a collection are only counted: a flood does not turn into
  // one log line per hit either.
  const int64_t max_hits = Config()->collector.kernellog_maxhits;
  std::string_view last;
  bool handled = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (first + static_cast<int64_t>(i) <= offset()) continue;
    const std::string_view line = lines[i];
    auto info = analysisKlogString(line);
    if (!info) continue;
    if (!rules) rules = opts_.rules();
    if (!rules || rules->empty()) {
      ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    } else if (const KlogConf* r = errorKeywordMatch(*rules, info->message)) {
      if (opts_.alarm->appendData(r->Name) <= max_hits) {
        DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
      }
    }
    last = line;
    handled = true;
  }
  // The time stamp of the newest line read, for a file that replaces this one.
  if (!lines.empty()) {
    if (auto t = SyslogLineTime(lines.back())) last_line_time_ = t;
  }
  // One record write per batch: the last kernel line handled.
  if (handled) {
    auto st = readOrWriteData(opts_.record, kRecordWrite, std::string(last));
    if (!st) ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", st.error());
  }
  return true;
}

void CollectKernelLog(std::stop_token stop, std::string logdir) {
  while (!KlogConfInited().load()) {
    if (!SleepSeconds(stop, 3)) return;
  }
  INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  KlogWatchOptions o;
  o.messages = AgentHost().messages;
  o.record = KernelRecordPath(logdir);
  KlogWatcher watcher(std::move(o));
  auto st = watcher.Run(std::move(stop));
  if (!st) ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", st.error());
}

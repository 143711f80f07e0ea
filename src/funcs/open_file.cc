/*
 * Computes open-file usage from the kernel's count of allocated handles, its global maximum and
 * the optional "* hard nofile" line of limits.conf. getSysOpenFileStat reads in two modes, and
 * FirstFieldFloat turns the first field of mode 0 into a number. OpenFileNum takes the smaller of
 * the two maxima, sets the gauges and returns up to three samples. A limits file without the line
 * is not treated as a failure.
 */
#include "funcs/open_file.h"

#include <algorithm>

#include "common/file/file.h"
#include "common/format.h"
#include "funcs/gauges.h"
#include "log/log.h"
#include "toolkits/sys/fields.h"

const Error& LimitUnable() {
  // One shared error value, matched by code and text in IsLimitUnable, lets callers tell "no
  // nofile line" apart from a failed read.
  static const Error* e =
      new Error(Errc::kNotFound, "/etc/security/limits.conf is commented, limit unable");
  return *e;
}

bool IsLimitUnable(const Error& e) {
  return e.code == LimitUnable().code && e.text == LimitUnable().text;
}

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return Error(Errc::kInvalid, "bad mode");
  auto text = ToString(path);
  if (!text) return text.error();
  std::vector<std::string_view> fields;
  if (mode == 0) {
    if (text->empty()) return Error(Errc::kInvalid, "bad mode");
    std::string_view first(*text);
    // Only the first line counts: "1024 0 8192\n" gives three fields.
    first = first.substr(0, first.find('\n'));
    SplitFields(first, fields);
    return std::vector<std::string>(fields.begin(), fields.end());
  }
  std::optional<std::vector<std::string>> found;
  ForEachLine(*text, [&](std::string_view line) {
    // Skips lines whose first field is not "*" and ignores every line after the first match. A "*"
    // line with other fields, such as "* soft nofile 4096", does not end the search.
    if (found || FirstField(line) != "*") return;
    SplitFields(line, fields);
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      found.emplace(fields.begin(), fields.end());
    }
  });
  if (!found) return LimitUnable();
  return std::move(*found);
}

namespace {

// The first field of a one-line kernel file as a float.
Result<double> FirstFieldFloat(const std::string& path, const char* read_msg,
                               const char* parse_msg) {
  auto f = getSysOpenFileStat(path, 0);
  if (!f) {
    ERRORF(read_msg, f.error().text);
    return f.error();
  }
  std::string_view s = f->empty() ? std::string_view() : std::string_view((*f)[0]);
  double v = 0;
  if (!ParseFloat64(s, v)) {
    Error e(Errc::kInvalid, Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", s));
    ERRORF(parse_msg, e.text);
    return e;
  }
  return v;
}

}  // namespace

CollectorResult OpenFileNum(const HostPaths& host) {
  auto used = FirstFieldFloat(host.proc + "/sys/fs/file-nr",
                              "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                              "[funcs][OpenFileNum] open file used ParseFloat error: %s");
  if (!used) return std::nullopt;
  auto global = FirstFieldFloat(host.proc + "/sys/fs/file-max",
                                "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                                "[funcs][OpenFileNum] open file max global ParseFloat error: %s");
  if (!global) return std::nullopt;

  // Starts at the kernel maximum, so without a nofile line the min below yields the kernel figure.
  double local = *global;
  auto limit = getSysOpenFileStat(host.etc + "/security/limits.conf", 1);
  if (!limit) {
    if (!IsLimitUnable(limit.error())) {
      ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
             limit.error().text);
      return std::nullopt;
    }
  } else if (!ParseFloat64((*limit)[3], local)) {
    ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
           Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", (*limit)[3]));
    return std::nullopt;
  }

  // For example, a file-max of 100000 and a nofile of 65536 give a maximum of 65536. With 3000
  // used, the gauge gets 0.0458, while the sample, rounded to one decimal, is 0.0.
  double max = std::min(*global, local);
  ProOpenFileNumMax.Set(max);
  ProOpenFileNumUsed.Set(*used);
  const std::vector<std::string> none;
  std::vector<MetricValue> out;
  out.reserve(3);
  out.push_back(NewMetricValue("sys.host.open.file.used", "gauge", none, *used));
  // A maximum of 0 (or less) has no ratio; it would be infinite.
  if (max > 0) {
    double ratio = *used / max;
    ProOpenFileUsedPercent.Set(ratio);
    out.push_back(NewMetricValue("sys.host.open.file.used.percent", "gauge", none, ratio));
  }
  out.push_back(NewMetricValue("sys.host.open.file.max", "gauge", none, max));
  return out;
}

CollectorResult OpenFileNum() { return OpenFileNum(AgentHost()); }

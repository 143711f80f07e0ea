/*
 * Implements the metric types, the text writer and the registry of the small Prometheus client.
 * Each collector keeps its values under its own mutex or in an atomic and, when collected, hands
 * its family to a FamilyWriter as BeginFamily, samples, EndFamily; vector families with no
 * children write nothing. TextWriter turns these calls into the 0.0.4 text format using
 * AppendValue and the escaping helpers. Registry keeps collectors by name in a map, so rendering
 * visits them sorted and holds its mutex throughout.
 */
#include "prom/prom.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json.h"

namespace prom {

// Example: ("node", "", "load1") gives "node_load1"; an empty name gives "" whatever the other
// parts are.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out.append(part);
  }
  return out;
}

// Examples: 0.5 gives "0.5", 123456 gives "123456", 1e6 gives "1e+06", 0.00001 gives "1e-05" and
// 0.0001 gives "0.0001".
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back to v, in exponent form when the decimal exponent is
    // below -4 or from 6 on (1e+06, 2.5165824e+07, 1e-07), as Prometheus's own clients write.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    int exp = 0;
    size_t e = sci.find('e');
    // Reads the decimal exponent back from the scientific text, skipping a leading "+", which
    // from_chars does not accept for integers.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (v != 0 && (exp < -4 || exp >= 6)) {
      out.append(sci);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      out.append(buf, r.ptr);
    }
  }
}

// Only backslash and line feed are escaped in help text; double quotes are left as they are.
void AppendEscapedHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendEscapedLabelValue(std::string& out, std::string_view s) {
  // Label values come from the host (mount points, device and process names) and need not be
  // UTF-8, which the format requires of every value: invalid bytes are replaced, so that one
  // odd name never fails a whole scrape.
  std::string valid;
  // Scans for a byte of 0x80 or above first so pure ASCII values skip the conversion; valid then
  // owns the converted copy that s points into.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      valid = ToValidUtf8(s);
      s = valid;
      break;
    }
  }
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

namespace {

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

// The text exposition format, version 0.0.4.
class TextWriter final : public FamilyWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // name_ is a view of the caller's name and must stay valid until the family's samples are
  // written.
  void BeginFamily(std::string_view name, std::string_view help, MetricType type) override {
    name_ = name;
    out_ += "# HELP ";
    out_.append(name);
    out_ += ' ';
    AppendEscapedHelp(out_, help);
    out_ += "\n# TYPE ";
    out_.append(name);
    out_ += ' ';
    out_ += TypeName(type);
    out_ += '\n';
  }
  void Sample(std::span<const LabelPair> labels, double value) override {
    Line("", labels, {}, value);
  }
  // One line per quantile with an added quantile label, then name_sum and name_count: objective
  // 0.5 gives lines such as rpc{quantile="0.5"} 3, rpc_sum 12 and rpc_count 4.
  void SummarySample(std::span<const LabelPair> labels, std::span<const QuantileValue> quantiles,
                     double sum, uint64_t count) override {
    for (const QuantileValue& q : quantiles) {
      // The extra label views this reused buffer, so each line is written before the buffer is
      // refilled.
      quantile_text_.clear();
      AppendValue(quantile_text_, q.quantile);
      Line("", labels, LabelPair{"quantile", quantile_text_}, q.value);
    }
    Line("_sum", labels, {}, sum);
    Line("_count", labels, {}, static_cast<double>(count));
  }
  void EndFamily() override {}

 private:
  void Line(std::string_view suffix, std::span<const LabelPair> labels, LabelPair extra,
            double value) {
    out_.append(name_);
    out_.append(suffix);
    // A default LabelPair has an empty name and adds no label; with no labels at all the braces
    // are left out, giving "name value".
    if (!labels.empty() || !extra.name.empty()) {
      out_ += '{';
      bool first = true;
      auto put = [&](const LabelPair& l) {
        if (!first) out_ += ',';
        first = false;
        out_.append(l.name);
        out_ += "=\"";
        AppendEscapedLabelValue(out_, l.value);
        out_ += '"';
      };
      for (const LabelPair& l : labels) put(l);
      if (!extra.name.empty()) put(extra);
      out_ += '}';
    }
    out_ += ' ';
    AppendValue(out_, value);
    out_ += '\n';
  }

  std::string& out_;
  std::string_view name_;
  std::string quantile_text_;
};

}  // namespace

void Collector::WriteText(std::string& out) const {
  TextWriter w(out);
  Collect(w);
}

Gauge::Gauge(GaugeOpts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

Gauge::Gauge(std::string fq_name, std::string help)
    : name_(std::move(fq_name)), help_(std::move(help)) {}

// compare_exchange_weak reloads cur when another thread changed the value (or fails spuriously),
// so the loop retries until this addition lands on the current value and none is lost.
void Gauge::Add(double d) {
  double cur = v_.load(std::memory_order_relaxed);
  while (!v_.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

void Gauge::Collect(FamilyWriter& w) const {
  w.BeginFamily(name_, help_, MetricType::kGauge);
  w.Sample({}, Get());
  w.EndFamily();
}

GaugeVec::GaugeVec(GaugeOpts opts, std::vector<std::string> labels)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      labels_(std::move(labels)) {}

GaugeVec::GaugeVec(std::string fq_name, std::string help, std::vector<std::string> labels)
    : name_(std::move(fq_name)), help_(std::move(help)), labels_(std::move(labels)) {}

Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  // Wrong arity returns the shared discard_ gauge without touching the map, so it never appears in
  // Collect.
  if (values.size() != labels_.size()) return discard_;
  std::lock_guard lock(mu_);
  // operator[] inserts an empty slot on first use, filled here; the child is held by unique_ptr,
  // so the returned reference survives later insertions into the map.
  auto& slot = children_[values];
  if (!slot) slot.reset(new Gauge());
  return *slot;
}

bool GaugeVec::DeleteLabelValues(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  return children_.erase(values) > 0;
}

void GaugeVec::Reset() {
  std::lock_guard lock(mu_);
  children_.clear();
}

const Gauge* GaugeVec::Find(const std::vector<std::string>& values) const {
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  return it == children_.end() ? nullptr : it->second.get();
}

size_t GaugeVec::size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

std::vector<std::pair<std::vector<std::string>, double>> GaugeVec::Snapshot() const {
  std::vector<std::pair<std::vector<std::string>, double>> out;
  std::lock_guard lock(mu_);
  out.reserve(children_.size());
  for (const auto& [values, g] : children_) out.emplace_back(values, g->Get());
  return out;
}

// The mutex is held while w writes every child; an empty family returns before BeginFamily so no
// header is written.
void GaugeVec::Collect(FamilyWriter& w) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  w.BeginFamily(name_, help_, MetricType::kGauge);
  std::vector<LabelPair> pairs(labels_.size());
  for (const auto& [values, g] : children_) {
    for (size_t i = 0; i < labels_.size(); ++i) pairs[i] = {labels_[i], values[i]};
    w.Sample(pairs, g->Get());
  }
  w.EndFamily();
}

CounterVec::CounterVec(std::string fq_name, std::string help, std::vector<std::string> labels,
                       ConstLabels const_labels)
    : name_(std::move(fq_name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      const_labels_(std::move(const_labels)) {
  // Example: labels {"mode", "cpu"} and constant label ("host", "a") are numbered 0, 1 and 2;
  // sorting by name gives order_ {1, 2, 0}, that is cpu, host, mode.
  for (size_t i = 0; i < labels_.size() + const_labels_.size(); ++i) order_.push_back(i);
  auto name_of = [this](size_t i) -> const std::string& {
    return i < labels_.size() ? labels_[i] : const_labels_[i - labels_.size()].first;
  };
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return name_of(a) < name_of(b); });
}

void CounterVec::Add(const std::vector<std::string>& values, double d) {
  // !(d > 0) also turns away NaN, which a plain d <= 0 test would let through.
  if (values.size() != labels_.size() || !(d > 0)) return;
  std::lock_guard lock(mu_);
  children_[values] += d;
}

double CounterVec::Get(const std::vector<std::string>& values) const {
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  return it == children_.end() ? 0 : it->second;
}

void CounterVec::Collect(FamilyWriter& w) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  w.BeginFamily(name_, help_, MetricType::kCounter);
  std::vector<LabelPair> pairs(order_.size());
  for (const auto& [values, v] : children_) {
    for (size_t i = 0; i < order_.size(); ++i) {
      size_t k = order_[i];
      pairs[i] = k < labels_.size()
                     ? LabelPair{labels_[k], values[k]}
                     : LabelPair{const_labels_[k - labels_.size()].first,
                                 const_labels_[k - labels_.size()].second};
    }
    w.Sample(pairs, v);
  }
  w.EndFamily();
}

Summary::Summary(Opts opts) : opts_(std::move(opts)) {
  // Sorting the constant labels writes them in name order; sorting the objectives writes quantiles
  // in rising order.
  std::sort(opts_.const_labels.begin(), opts_.const_labels.end());
  std::sort(opts_.objectives.begin(), opts_.objectives.end());
  // A max_samples of 0 is raised to 1 so Observe always keeps the newest observation.
  if (opts_.max_samples == 0) opts_.max_samples = 1;
}

void Summary::Observe(double v) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  sum_ += v;
  ++count_;
  window_.emplace_back(now, v);
  // Only the count bound is enforced here; observations older than max_age are dropped at Collect.
  if (window_.size() > opts_.max_samples) window_.pop_front();
}

uint64_t Summary::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Summary::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

void Summary::Collect(FamilyWriter& w) const {
  std::vector<QuantileValue> quantiles;
  quantiles.reserve(opts_.objectives.size());
  double sum;
  uint64_t count;
  {
    std::lock_guard lock(mu_);
    // Pruning by age happens here, which is why window_ is mutable; everything runs under mu_ so
    // sum, count and quantiles come from one state.
    auto oldest = std::chrono::steady_clock::now() - opts_.max_age;
    while (!window_.empty() && window_.front().first < oldest) window_.pop_front();
    std::vector<double> values;
    values.reserve(window_.size());
    for (const auto& [t, v] : window_) values.push_back(v);
    std::sort(values.begin(), values.end());
    for (const auto& [q, err] : opts_.objectives) {
      double v = std::numeric_limits<double>::quiet_NaN();
      if (!values.empty()) {
        // Nearest rank: the smallest value with at least q of the observations at or below it.
        double rank = std::ceil(q * static_cast<double>(values.size()));
        size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
        v = values[std::min(i, values.size() - 1)];
      }
      quantiles.push_back({q, v});
    }
    sum = sum_;
    count = count_;
  }
  std::vector<LabelPair> pairs;
  for (const auto& [k, v] : opts_.const_labels) pairs.push_back({k, v});
  w.BeginFamily(opts_.fq_name, opts_.help, MetricType::kSummary);
  w.SummarySample(pairs, quantiles, sum, count);
  w.EndFamily();
}

ValueFunc::ValueFunc(std::string fq_name, std::string help, MetricType type,
                     std::function<std::optional<double>()> fn)
    : name_(std::move(fq_name)), help_(std::move(help)), type_(type), fn_(std::move(fn)) {}

void ValueFunc::Collect(FamilyWriter& w) const {
  // fn_ runs at each collection on the rendering thread, while the registry mutex is held.
  std::optional<double> v = fn_();
  if (!v) return;
  w.BeginFamily(name_, help_, type_);
  w.Sample({}, *v);
  w.EndFamily();
}

Status Registry::Register(Collector* c) {
  std::lock_guard lock(mu_);
  // Keyed by name, so a second collector with the same name, or the same collector again, is
  // refused and the first stays registered.
  auto [it, inserted] = collectors_.emplace(c->FQName(), c);
  if (!inserted) {
    return Error(Errc::kInvalid,
                 "duplicate metrics collector registration attempted: " + c->FQName());
  }
  return OkStatus();
}

bool Registry::Unregister(Collector* c) {
  std::lock_guard lock(mu_);
  auto it = collectors_.find(c->FQName());
  // Only the very collector registered under the name is removed; another object with the same
  // name leaves the entry alone.
  if (it == collectors_.end() || it->second != c) return false;
  collectors_.erase(it);
  return true;
}

bool Registry::IsRegistered(const Collector* c) const {
  std::lock_guard lock(mu_);
  auto it = collectors_.find(c->FQName());
  return it != collectors_.end() && it->second == c;
}

std::string Registry::Gather() const {
  std::string out;
  TextWriter w(out);
  Collect(w);
  return out;
}

void Registry::Collect(FamilyWriter& w) const {
  // The registry mutex is held for the whole walk, so a collector must not register or unregister
  // from inside Collect.
  std::lock_guard lock(mu_);
  for (const auto& [name, c] : collectors_) c->Collect(w);
}

Registry& DefaultRegistry() {
  // Allocated once and never deleted, so it remains usable during program exit whatever the order
  // of static destruction.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace prom

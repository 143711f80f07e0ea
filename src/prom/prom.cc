#include "prom/prom.h"

#include <charconv>
#include <cmath>

namespace prom {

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

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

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

void AppendHeader(std::string& out, const std::string& name, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

}  // namespace

Gauge::Gauge(GaugeOpts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

Gauge::Gauge(std::string fq_name, std::string help)
    : name_(std::move(fq_name)), help_(std::move(help)) {}

void Gauge::Add(double d) {
  double cur = v_.load(std::memory_order_relaxed);
  while (!v_.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

void Gauge::WriteText(std::string& out) const {
  AppendHeader(out, name_, help_);
  out += name_;
  out += ' ';
  AppendValue(out, Get());
  out += '\n';
}

GaugeVec::GaugeVec(GaugeOpts opts, std::vector<std::string> labels)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      labels_(std::move(labels)) {}

GaugeVec::GaugeVec(std::string fq_name, std::string help, std::vector<std::string> labels)
    : name_(std::move(fq_name)), help_(std::move(help)), labels_(std::move(labels)) {}

Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) return discard_;
  std::lock_guard lock(mu_);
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

void GaugeVec::WriteText(std::string& out) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  AppendHeader(out, name_, help_);
  for (const auto& [values, g] : children_) {
    out += name_;
    if (!labels_.empty()) {
      out += '{';
      for (size_t i = 0; i < labels_.size(); ++i) {
        if (i) out += ',';
        out += labels_[i];
        out += "=\"";
        AppendEscapedLabelValue(out, values[i]);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    AppendValue(out, g->Get());
    out += '\n';
  }
}

Status Registry::Register(Collector* c) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  for (const auto& [name, c] : collectors_) c->WriteText(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace prom

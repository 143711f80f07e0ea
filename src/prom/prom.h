// A small Prometheus client: gauges, gauge families with labels, a registry, and the text
// exposition format (version 0.0.4).
//
// Every object here is safe for concurrent use. Gauges are set by the collector tasks and read
// by whoever renders the registry.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace prom {

// The metric name of namespace, subsystem and name joined by "_" (empty parts left out).
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

struct GaugeOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// Anything a registry can render.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& FQName() const = 0;
  // Appends the family in the text format: "# HELP", "# TYPE", then one line per sample.
  // A family without samples appends nothing.
  virtual void WriteText(std::string& out) const = 0;
};

// One value that goes up and down.
class Gauge final : public Collector {
 public:
  explicit Gauge(GaugeOpts opts);
  Gauge(std::string fq_name, std::string help);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Get() const { return v_.load(std::memory_order_relaxed); }

  const std::string& FQName() const override { return name_; }
  const std::string& Help() const { return help_; }
  void WriteText(std::string& out) const override;

 private:
  friend class GaugeVec;
  Gauge() = default;  // a child of a GaugeVec
  std::string name_, help_;
  std::atomic<double> v_{0};
};

// A family of gauges told apart by label values.
class GaugeVec final : public Collector {
 public:
  GaugeVec(GaugeOpts opts, std::vector<std::string> labels);
  GaugeVec(std::string fq_name, std::string help, std::vector<std::string> labels);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // The gauge for these label values, created at 0 on first use. The reference stays valid
  // until the child is deleted or the family reset. A wrong number of values yields a
  // detached gauge that is never rendered.
  Gauge& WithLabelValues(const std::vector<std::string>& values);
  // Removes one child; false when it did not exist.
  bool DeleteLabelValues(const std::vector<std::string>& values);
  // Removes every child.
  void Reset();
  // The value of a child, or nullptr when it does not exist (tests and inspection).
  const Gauge* Find(const std::vector<std::string>& values) const;
  size_t size() const;

  const std::string& FQName() const override { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  void WriteText(std::string& out) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Gauge>> children_;  // guarded by mu_
  Gauge discard_;
};

// A set of collectors with unique names. Collectors are not owned; they must outlive their
// registration.
class Registry {
 public:
  // Errc::kInvalid when another collector with the same name is registered; registering the
  // same collector twice is also that error.
  Status Register(Collector* c);
  bool Unregister(Collector* c);
  bool IsRegistered(const Collector* c) const;
  // The exposition text: families sorted by name, samples by label values.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Collector*> collectors_;  // guarded by mu_, by name
};

// The registry the agent exposes over HTTP.
Registry& DefaultRegistry();

// The value as the exposition writes it: shortest round-trip form, "NaN", "+Inf", "-Inf".
void AppendValue(std::string& out, double v);
// Help text escaping (backslash, line feed) and label value escaping (also double quote).
void AppendEscapedHelp(std::string& out, std::string_view s);
void AppendEscapedLabelValue(std::string& out, std::string_view s);

}  // namespace prom

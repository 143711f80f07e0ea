// A small Prometheus client: gauges, counters and summaries (single or in families told apart
// by labels), value functions, a registry, and its exposition in the text format (version
// 0.0.4) or the delimited protocol-buffer format (exposition.h).
//
// Every object here is safe for concurrent use. Metrics are set by the agent's tasks and read
// by whoever renders the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The family types of the data model (numbered as in the protocol-buffer form).
enum class MetricType { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3 };

struct LabelPair {
  std::string_view name;
  std::string_view value;
};

// One (label, value) pair fixed for every sample of a family, such as handler="prometheus".
using ConstLabels = std::vector<std::pair<std::string, std::string>>;

struct QuantileValue {
  double quantile;
  double value;
};

// Receives the families of a registry one by one (the exposition formats implement it).
// Every family is BeginFamily, one or more samples, EndFamily.
class FamilyWriter {
 public:
  virtual ~FamilyWriter() = default;
  virtual void BeginFamily(std::string_view name, std::string_view help, MetricType type) = 0;
  // A gauge, counter or untyped sample.
  virtual void Sample(std::span<const LabelPair> labels, double value) = 0;
  virtual void SummarySample(std::span<const LabelPair> labels,
                             std::span<const QuantileValue> quantiles, double sum,
                             uint64_t count) = 0;
  virtual void EndFamily() = 0;
};

// Anything a registry can render: one family under one name.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& FQName() const = 0;
  // Hands the family to w; a family without samples writes nothing.
  virtual void Collect(FamilyWriter& w) const = 0;
  // Appends the family in the text format: "# HELP", "# TYPE", then one line per sample.
  // A family without samples appends nothing.
  void WriteText(std::string& out) const;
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
  void Collect(FamilyWriter& w) const override;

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
  // Every child: label values -> value, in label-value order.
  std::vector<std::pair<std::vector<std::string>, double>> Snapshot() const;
  void Collect(FamilyWriter& w) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Gauge>> children_;  // guarded by mu_
  Gauge discard_;
};

// A value that only goes up, in a family told apart by label values, with constant labels
// added to every sample (labels are written sorted by name). Names end in "_total".
class CounterVec final : public Collector {
 public:
  CounterVec(std::string fq_name, std::string help, std::vector<std::string> labels,
             ConstLabels const_labels = {});
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // Adds d (ignored unless positive) to the child of these label values, created at 0 on
  // first use. A wrong number of values is ignored.
  void Add(const std::vector<std::string>& values, double d);
  void Inc(const std::vector<std::string>& values) { Add(values, 1); }
  // The value of a child, 0 when it does not exist.
  double Get(const std::vector<std::string>& values) const;

  const std::string& FQName() const override { return name_; }
  void Collect(FamilyWriter& w) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  ConstLabels const_labels_;
  // Position of each label in the written (sorted) order: variable labels by index, constant
  // labels by index + labels_.size().
  std::vector<size_t> order_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> children_;  // guarded by mu_
};

// Quantile objectives: quantile -> allowed error in rank (0.5 -> 0.05 ...).
using Objectives = std::vector<std::pair<double, double>>;

// Observations summarised by their count, their sum and quantiles. The quantiles are exact over
// the observations of the last max_age (at most max_samples of them, the newest), so every
// objective's allowed error holds; with no observation in that window they are NaN.
class Summary final : public Collector {
 public:
  struct Opts {
    std::string fq_name;
    std::string help;
    ConstLabels const_labels;
    Objectives objectives;
    std::chrono::seconds max_age{600};
    size_t max_samples = 500;
  };
  explicit Summary(Opts opts);
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  void Observe(double v);
  uint64_t Count() const;
  double Sum() const;

  const std::string& FQName() const override { return opts_.fq_name; }
  void Collect(FamilyWriter& w) const override;

 private:
  Opts opts_;
  mutable std::mutex mu_;
  // (steady time, value) of recent observations, oldest first; guarded by mu_
  mutable std::deque<std::pair<std::chrono::steady_clock::time_point, double>> window_;
  double sum_ = 0;      // guarded by mu_
  uint64_t count_ = 0;  // guarded by mu_
};

// A single unlabelled value computed when the registry is rendered (process figures and the
// like). A function that returns nothing leaves the family out of that rendering.
class ValueFunc final : public Collector {
 public:
  ValueFunc(std::string fq_name, std::string help, MetricType type,
            std::function<std::optional<double>()> fn);

  const std::string& FQName() const override { return name_; }
  void Collect(FamilyWriter& w) const override;

 private:
  std::string name_, help_;
  MetricType type_;
  std::function<std::optional<double>()> fn_;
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
  // Hands every family to w, sorted by name.
  void Collect(FamilyWriter& w) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Collector*> collectors_;  // guarded by mu_, by name
};

// The registry the agent exposes over HTTP.
Registry& DefaultRegistry();

// The value as the exposition writes it: the shortest round-trip form (exponent form below
// 1e-4 and from 1e6 on), "NaN", "+Inf", "-Inf".
void AppendValue(std::string& out, double v);
// Help text escaping (backslash, line feed) and label value escaping (also double quote).
void AppendEscapedHelp(std::string& out, std::string_view s);
void AppendEscapedLabelValue(std::string& out, std::string_view s);

}  // namespace prom

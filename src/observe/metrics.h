// The process-wide metrics registry and its Prometheus text exposition.
//
// Families (counters, gauges, histograms) are registered once, each with a
// fixed list of label names; a child per distinct list of label values is
// created on first use and kept for the life of the process. Updates are
// lock-free on an existing child (atomics); creating a child takes the
// family's lock. Collectors add families computed at gathering time (process
// and run-time statistics).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace ombrel::metrics {

enum class MetricType { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

// One series of a family, as gathered.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counters and gauges
  uint64_t sampleCount = 0;       // histograms
  double sampleSum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<Metric> metrics;  // sorted by label values
};

class Counter {
 public:
  void Inc() { Add(1); }
  // v must not be negative.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& upperBounds);
  void Observe(double v);
  Metric Snapshot() const;

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// A family with labels. With(values) returns the child for those label values
// (in the order of the label names given at registration); a wrong number of
// values is a programming error.
template <typename Child>
class Vec {
 public:
  Child& With(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Vec(std::vector<std::string> labelNames, std::function<std::unique_ptr<Child>()> make)
      : labelNames_(std::move(labelNames)), make_(std::move(make)) {}
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<Child>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

class Registry {
 public:
  using Collector = std::function<void(std::vector<MetricFamily>&)>;

  // Registration returns the family; registering a name twice returns the
  // family registered first (its type and labels must match).
  CounterVec& NewCounterVec(const std::string& name, const std::string& help, std::vector<std::string> labelNames);
  GaugeVec& NewGaugeVec(const std::string& name, const std::string& help, std::vector<std::string> labelNames);
  HistogramVec& NewHistogramVec(const std::string& name, const std::string& help,
                                std::vector<std::string> labelNames, std::vector<double> buckets);
  void RegisterCollector(Collector collector);

  // Every family with at least one series, sorted by name; collected
  // families are included.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Family {
    std::string help;
    MetricType type;
    std::vector<std::string> labelNames;
    std::vector<double> buckets;
    std::unique_ptr<CounterVec> counters;
    std::unique_ptr<GaugeVec> gauges;
    std::unique_ptr<HistogramVec> histograms;
  };
  Family& family(const std::string& name, const std::string& help, MetricType type,
                 std::vector<std::string> labelNames, std::vector<double> buckets);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_;
  std::vector<Collector> collectors_;
};

// The process-wide registry, with the process and run-time collectors.
Registry& DefaultRegistry();

// Adds the standard process series read from /proc: "process_cpu_seconds_total",
// "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
// "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
// "process_start_time_seconds".
void AddProcessCollector(Registry& registry);
// Adds the run-time series: "ombrel_runtime_threads" (threads of the process)
// and "ombrel_runtime_heap_inuse_bytes" (bytes in use by the allocator).
void AddRuntimeCollector(Registry& registry);

// Appends one family in the Prometheus text exposition format (version 0.0.4).
void WriteText(std::string& out, const MetricFamily& family);

}  // namespace ombrel::metrics

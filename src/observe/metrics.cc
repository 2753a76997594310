/*
 * Keeps metric families by name, updates their series, gathers them into plain structs and writes
 * those as Prometheus text. A family is set up at its first registration and makes a child for
 * each new list of label values. Gather copies the children's values under the locks, runs the
 * collectors after releasing the registry's lock, then sorts and rejects duplicate names;
 * WriteText prints one gathered family. Where two locks are held, the registry's is taken before
 * the family's. Updating a child that the caller already holds takes no lock.
 */
#include "observe/metrics.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/check.h"
#include "base/json_text.h"

namespace ombrel::metrics {

namespace {

// Retries until no other thread has changed the value in between. A failed exchange stores the
// current value in cur, so the loop body has nothing to do: if 1 and 2 are added to 5 at once, the
// loser starts again from 6 or 7 and both end at 8. Relaxed order is enough because the number
// guards no other data.
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::Add(double v) {
  // Written as v >= 0 so that NaN fails the check as well.
  OMBREL_CHECK(v >= 0, "counter cannot decrease in value");
  AtomicAdd(value_, v);
}

void Gauge::Add(double v) { AtomicAdd(value_, v); }

// bounds_ is a reference, so the vector passed in must outlive the histogram and stay unchanged.
// It must also be ascending, since Observe searches it by halves. Registry::family meets both by
// sorting the family's own vector and passing that.
Histogram::Histogram(const std::vector<double>& upperBounds)
    : bounds_(upperBounds), counts_(new std::atomic<uint64_t>[upperBounds.size()]) {
  for (size_t i = 0; i < bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, which makes bounds inclusive: with 0.005, 0.5 and 1, a
  // value of 0.5 counts under 0.5 and 0.7 under 1.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  // A value above the last bound has no slot here. It still enters count_, from which WriteText
  // prints the +Inf bucket.
  if (it != bounds_.end()) counts_[it - bounds_.begin()].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Metric Histogram::Snapshot() const {
  Metric m;
  m.sampleCount = count_.load(std::memory_order_relaxed);
  m.sampleSum = sum_.load(std::memory_order_relaxed);
  // Turns counts per bucket into running totals: 1, 0, 1 becomes 1, 1, 2.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back(Bucket{bounds_[i], cumulative});
  }
  return m;
}

template <typename Child>
Child& Vec<Child>::With(const std::vector<std::string>& values) {
  // Collect pairs each label name with the value at the same index, so the two lists must have the
  // same length.
  OMBREL_CHECK(values.size() == labelNames_.size(), "inconsistent label cardinality");
  std::lock_guard g(mu_);
  // The map holds pointers and nothing here erases from it, so the returned reference stays good
  // after the lock is released and as more children are added. Callers may keep it and skip this
  // lookup.
  auto& slot = children_[values];
  if (!slot) slot = make_();
  return *slot;
}

// With is defined in this source file rather than the header, so other files link against these
// instantiations. A new kind of child needs its own line here.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

Registry::Family& Registry::family(const std::string& name, const std::string& help, MetricType type,
                                   std::vector<std::string> labelNames, std::vector<double> buckets) {
  std::lock_guard g(mu_);
  auto& slot = families_[name];
  if (slot) {
    // Label names must match in order too, because With takes values by position. The help text
    // and buckets of a repeated registration are ignored; the first ones stay.
    OMBREL_CHECK(slot->type == type && slot->labelNames == labelNames,
                 "duplicate metrics collector registration attempted");
    return *slot;
  }
  slot = std::make_unique<Family>();
  slot->help = help;
  slot->type = type;
  slot->labelNames = labelNames;
  slot->buckets = std::move(buckets);
  // Observe and the running totals of Snapshot need ascending bounds, while callers may give them
  // in any order, as in 0.5, 0.005, 1.
  std::sort(slot->buckets.begin(), slot->buckets.end());
  // The histogram factory below captures this pointer. It stays valid because the family lives on
  // the heap, does not move when families_ grows, and owns the factory that uses it.
  Family* f = slot.get();
  switch (type) {
    case MetricType::Counter:
      // Vec's constructor is private with Registry as a friend, so std::make_unique could not call
      // it.
      f->counters.reset(new CounterVec(labelNames, [] { return std::make_unique<Counter>(); }));
      break;
    case MetricType::Gauge:
      f->gauges.reset(new GaugeVec(labelNames, [] { return std::make_unique<Gauge>(); }));
      break;
    case MetricType::Histogram:
      // Passes the family's own vector, not a copy, since each Histogram keeps a reference to it.
      f->histograms.reset(new HistogramVec(labelNames, [f] { return std::make_unique<Histogram>(f->buckets); }));
      break;
  }
  return *f;
}

CounterVec& Registry::NewCounterVec(const std::string& name, const std::string& help,
                                    std::vector<std::string> labelNames) {
  // The pointer for the requested type is set: family either has just filled it or has checked
  // that the existing family is of this type.
  return *family(name, help, MetricType::Counter, std::move(labelNames), {}).counters;
}

GaugeVec& Registry::NewGaugeVec(const std::string& name, const std::string& help,
                                std::vector<std::string> labelNames) {
  return *family(name, help, MetricType::Gauge, std::move(labelNames), {}).gauges;
}

HistogramVec& Registry::NewHistogramVec(const std::string& name, const std::string& help,
                                        std::vector<std::string> labelNames, std::vector<double> buckets) {
  return *family(name, help, MetricType::Histogram, std::move(labelNames), std::move(buckets)).histograms;
}

void Registry::RegisterCollector(Collector collector) {
  std::lock_guard g(mu_);
  collectors_.push_back(std::move(collector));
}

namespace {

// The mutex and the map come in as arguments because this free function is no friend of Vec and
// cannot reach them. Names and values are paired by index first and sorted by name after: service,
// method with pluginv2.Data, QueryData becomes method=QueryData, service=pluginv2.Data.
template <typename Child, typename Fill>
void Collect(const Vec<Child>& vec, const std::vector<std::string>& labelNames, MetricFamily& out, Fill fill,
             std::mutex& mu, const std::map<std::vector<std::string>, std::unique_ptr<Child>>& children) {
  std::lock_guard g(mu);
  for (const auto& [values, child] : children) {
    Metric m = fill(*child);
    for (size_t i = 0; i < labelNames.size(); ++i) m.labels.push_back(LabelPair{labelNames[i], values[i]});
    std::sort(m.labels.begin(), m.labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    out.metrics.push_back(std::move(m));
  }
}

// Compares values only, position by position. That gives a sensible order because series of one
// registered family carry the same names in the same sorted order.
bool LabelsLess(const Metric& a, const Metric& b) {
  for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

}  // namespace

}  // namespace ombrel::metrics

namespace ombrel::metrics {

// Vec's internals are private; Registry is its friend and reads them here.
Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<MetricFamily> out;
  std::vector<Collector> collectors;
  {
    std::lock_guard g(mu_);
    for (const auto& [name, f] : families_) {
      MetricFamily mf;
      mf.name = name;
      mf.help = f->help;
      mf.type = f->type;
      switch (f->type) {
        case MetricType::Counter:
          Collect(*f->counters, f->labelNames, mf, [](const Counter& c) { Metric m; m.value = c.Value(); return m; },
                  f->counters->mu_, f->counters->children_);
          break;
        case MetricType::Gauge:
          Collect(*f->gauges, f->labelNames, mf, [](const Gauge& c) { Metric m; m.value = c.Value(); return m; },
                  f->gauges->mu_, f->gauges->children_);
          break;
        case MetricType::Histogram:
          Collect(*f->histograms, f->labelNames, mf, [](const Histogram& h) { return h.Snapshot(); },
                  f->histograms->mu_, f->histograms->children_);
          break;
      }
      // A family that is registered but has no child yet is left out.
      if (!mf.metrics.empty()) out.push_back(std::move(mf));
    }
    // Copied so that the collectors run without the registry's lock; one that registers or looks
    // up a family would otherwise deadlock on mu_.
    collectors = collectors_;
  }
  for (const auto& c : collectors) c(out);
  // Sorted after the collectors have run, so that their series and families are put in order as
  // well.
  for (auto& mf : out) std::sort(mf.metrics.begin(), mf.metrics.end(), LabelsLess);
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Equal names are neighbours after the sort, so comparing each with the one before finds a
  // duplicate. Registered names are unique as map keys; a clash involves a collector.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].name == out[i - 1].name) {
      return Error::New("collected metric \"" + out[i].name + "\" was collected before with the same name");
    }
  }
  return out;
}

namespace {

MetricFamily Single(const std::string& name, const std::string& help, MetricType type, double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  Metric m;
  m.value = value;
  f.metrics.push_back(m);
  return f;
}

// Fields of /proc/self/stat after the command name.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' ends
  // it: after "7 (a) b) S 1" the fields are S and 1.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of the file)
}

// Looks at the first word of each line and skips the rest until it meets btime. Gives 0 if there
// is no such line or the file cannot be read.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double Limit(int resource) {
  struct rlimit rl {};
  if (getrlimit(resource, &rl) != 0) return 0;
  // An unlimited resource is reported as the largest 64-bit number, which as a double rounds to
  // 2^64. A failed query gives 0.
  if (rl.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(rl.rlim_cur);
}

double OpenFds() {
  double n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    n -= 1;  // the directory stream itself
  }
  return n;
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  registry.RegisterCollector([](std::vector<MetricFamily>& out) {
    std::vector<std::string> st = StatFields();
    // The highest index used below is 21. With fewer fields, or an unreadable file, the whole
    // group of process series is left out.
    if (st.size() < 22) return;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // After the command name: utime is field 14, stime 15, starttime 22,
    // vsize 23, rss 24 of the file, i.e. indices 11, 12, 19, 20, 21 here.
    double cpu = (std::stod(st[11]) + std::stod(st[12])) / ticks;
    // The kernel counts the start time in clock ticks since boot: 5000 ticks at 100 per second is
    // 50 s after btime.
    double start = BootTimeSeconds() + std::stod(st[19]) / ticks;
    out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::Counter, cpu));
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFds()));
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         Limit(RLIMIT_NOFILE)));
    out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                         std::stod(st[20])));
    out.push_back(Single("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                         MetricType::Gauge, Limit(RLIMIT_AS)));
    // The resident size is counted in pages, unlike the virtual size, which is already in bytes.
    out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                         std::stod(st[21]) * page));
    out.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge, start));
  });
}

void AddRuntimeCollector(Registry& registry) {
  registry.RegisterCollector([](std::vector<MetricFamily>& out) {
    std::vector<std::string> st = StatFields();
    double threads = st.size() > 17 ? std::stod(st[17]) : 0;  // num_threads, field 20
    struct mallinfo2 mi = mallinfo2();
    out.push_back(Single("ombrel_runtime_threads", "Number of OS threads of the process.", MetricType::Gauge,
                         threads));
    // uordblks covers blocks handed out from the arenas and hblkhd those mapped on their own, so
    // both are needed for the total.
    out.push_back(Single("ombrel_runtime_heap_inuse_bytes", "Number of heap bytes in use by the allocator.",
                         MetricType::Gauge, static_cast<double>(mi.uordblks + mi.hblkhd)));
  });
}

Registry& DefaultRegistry() {
  // Set up once even if several threads call first together, and not destroyed, so threads still
  // running at exit can go on using it.
  static Registry* registry = [] {
    auto* r = new Registry();
    AddProcessCollector(*r);
    AddRuntimeCollector(*r);
    return r;
  }();
  return *registry;
}

namespace {

void AppendFloat(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    json::AppendFormatFloat(out, v, 'g');  // NaN stays "NaN"
  }
}

// Label values stand between quotes and need '"' escaped; help text does not, so it passes false
// for quote.
void AppendEscaped(std::string& out, const std::string& s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// extra, if not null, follows the sorted labels; the histogram lines use it for "le". With no
// label at all the braces are left out.
void AppendSample(std::string& out, const std::string& name, const std::vector<LabelPair>& labels,
                  const LabelPair* extra, double value) {
  out += name;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto add = [&](const LabelPair& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    };
    for (const auto& l : labels) add(l);
    if (extra) add(*extra);
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

}  // namespace

void WriteText(std::string& out, const MetricFamily& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  AppendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += f.type == MetricType::Counter ? " counter\n" : f.type == MetricType::Gauge ? " gauge\n" : " histogram\n";
  for (const Metric& m : f.metrics) {
    if (f.type != MetricType::Histogram) {
      AppendSample(out, f.name, m.labels, nullptr, m.value);
      continue;
    }
    for (const Bucket& b : m.buckets) {
      std::string le;
      AppendFloat(le, b.upperBound);
      LabelPair extra{"le", le};
      AppendSample(out, f.name + "_bucket", m.labels, &extra, static_cast<double>(b.cumulativeCount));
    }
    // Not among m.buckets. It equals the total count, so values above the last bound appear here:
    // bounds 0.005, 0.5, 1 and the values 0.004, 0.7, 30 print 1, 1, 2 and then 3.
    LabelPair inf{"le", "+Inf"};
    AppendSample(out, f.name + "_bucket", m.labels, &inf, static_cast<double>(m.sampleCount));
    AppendSample(out, f.name + "_sum", m.labels, nullptr, m.sampleSum);
    AppendSample(out, f.name + "_count", m.labels, nullptr, static_cast<double>(m.sampleCount));
  }
}

}  // namespace ombrel::metrics

/*
 * Parses a caller's trace headers into an Extracted value, with one propagator per format. A span
 * context is stored only after its fields have been checked, so a malformed header leaves the one
 * already there untouched. A composite runs its parts in order over the same result, which lets a
 * later span context replace an earlier one and merges baggage by key. The process-wide propagator
 * sits in a slot guarded by a mutex.
 */
#include "tracing/propagation.h"

#include <mutex>

#include "base/strings.h"

namespace ombrel::tracing {
namespace {

// An empty string passes, so callers hand in pieces whose length is already fixed or padded.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Two hex digits (already checked) as a byte.
uint8_t hexByte(std::string_view two) {
  return static_cast<uint8_t>(HexDigitValue(two[0]) << 4 | HexDigitValue(two[1]));
}

// Percent-decoding; bad escapes stay as they are.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign: "a%20b" becomes "a b", while a
    // trailing "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Keeps empty parts, so n separators give n + 1 parts and an empty input gives one. The views
// point into the text behind s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// "traceparent: 00-<trace id>-<span id>-<flags>".
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Extract(const TextMapCarrier& carrier, Extracted& into) const override {
    std::optional<std::string> header = carrier.Get("traceparent");
    if (!header) return;
    std::string_view h = TrimSpace(*header);
    // Two version digits, 32 trace id digits, 16 span id digits and two flag digits, joined by
    // three dashes, make 55 characters with dashes at 2, 35 and 52. The length test comes first so
    // that the indexing stays in range.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return;
    std::string_view version = h.substr(0, 2);
    if (!isLowerHex(version) || version == "ff") return;
    // Version 00 is exactly this long; later versions may append fields.
    if (version == "00" ? h.size() != 55 : (h.size() > 55 && h[55] != '-')) return;
    std::string_view traceId = h.substr(3, 32), spanId = h.substr(36, 16), flags = h.substr(53, 2);
    if (!isLowerHex(traceId) || !isLowerHex(spanId) || !isLowerHex(flags)) return;
    SpanContext sc;
    // The digits are known to be hex by now; what this still rejects is an id that is all zeros.
    if (!ParseHexId(traceId, sc.trace_id.data(), 16) || !ParseHexId(spanId, sc.span_id.data(), 8)) return;
    // Only the lowest bit, the sampled flag, is kept: flags "03" become 1.
    sc.flags = hexByte(flags) & 1;
    sc.remote = true;
    // Read only once traceparent has parsed. A list of more than 32 members is left out, but the
    // span context is still used.
    if (std::optional<std::string> state = carrier.Get("tracestate")) {
      std::string_view s = TrimSpace(*state);
      if (split(s, ',').size() <= 32) sc.trace_state = std::string(s);
    }
    into.span = sc;
  }
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// "baggage: key=value;property,key2=value2" (values percent-encoded).
class BaggagePropagator final : public TextMapPropagator {
 public:
  void Extract(const TextMapCarrier& carrier, Extracted& into) const override {
    std::optional<std::string> header = carrier.Get("baggage");
    // An oversized header is ignored as a whole, not cut short, and baggage already collected
    // stays.
    if (!header || header->size() > 8192) return;
    std::vector<std::string_view> members = split(*header, ',');
    if (members.size() > 180) return;
    for (std::string_view member : members) {
      // Drops the properties: "k=v;p=1" stores "v" under "k". When a key repeats, the last member
      // wins.
      std::string_view kv = member.substr(0, member.find(';'));
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimSpace(kv.substr(0, eq));
      if (key.empty()) continue;
      into.baggage[std::string(key)] = percentDecode(TrimSpace(kv.substr(eq + 1)));
    }
  }
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

// "uber-trace-id: {trace id}:{span id}:{parent span id}:{flags}", ids in
// hex of up to 32 and 16 digits; baggage in "uberctx-{key}" entries.
class JaegerPropagator final : public TextMapPropagator {
 public:
  void Extract(const TextMapCarrier& carrier, Extracted& into) const override {
    // Baggage is collected before the id header is looked at, so it is kept even when
    // uber-trace-id is absent or malformed. A key that is just the eight-character prefix is
    // skipped, as its name would be empty.
    for (const std::string& key : carrier.Keys()) {
      if (key.rfind("uberctx-", 0) == 0 && key.size() > 8) {
        if (auto v = carrier.Get(key)) into.baggage[key.substr(8)] = percentDecode(*v);
      }
    }
    std::optional<std::string> header = carrier.Get("uber-trace-id");
    if (!header) return;
    // Decoding comes before the split, so separators sent as "%3A" work too. The string must stay
    // alive while the parts are used, as they are views into it.
    std::string value = percentDecode(TrimSpace(*header));
    std::vector<std::string_view> parts = split(value, ':');
    if (parts.size() != 4) return;
    // The third part, the parent span id, is neither checked nor used.
    std::string_view traceId = parts[0], spanId = parts[1], flags = parts[3];
    if (traceId.empty() || traceId.size() > 32 || spanId.empty() || spanId.size() > 16 || flags.empty() ||
        flags.size() > 2) {
      return;
    }
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      return out;
    };
    // Short ids are padded with zeros on the left: "1A" becomes thirty zeros and "1a". The size
    // checks above keep these subtractions from wrapping around.
    std::string t = std::string(32 - traceId.size(), '0') + lower(traceId);
    std::string s = std::string(16 - spanId.size(), '0') + lower(spanId);
    std::string f = std::string(2 - flags.size(), '0') + lower(flags);
    if (!isLowerHex(t) || !isLowerHex(s) || !isLowerHex(f)) return;
    SpanContext sc;
    if (!ParseHexId(t, sc.trace_id.data(), 16) || !ParseHexId(s, sc.span_id.data(), 8)) return;
    // Sampled (1) or debug (2), which implies sampled.
    sc.flags = (hexByte(f) & 0x3) != 0 ? 1 : 0;
    sc.remote = true;
    into.span = sc;
  }
  std::vector<std::string> Fields() const override { return {"uber-trace-id"}; }
};

class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts) : parts_(std::move(parts)) {}
  void Extract(const TextMapCarrier& carrier, Extracted& into) const override {
    for (const auto& p : parts_) p->Extract(carrier, into);
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> all;
    for (const auto& p : parts_) {
      for (std::string& f : p->Fields()) all.push_back(std::move(f));
    }
    return all;
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

std::mutex g_mu;
// Created on first use. Callers hold g_mu for as long as they use the returned reference.
std::shared_ptr<TextMapPropagator>& slot() {
  static std::shared_ptr<TextMapPropagator> p =
      NewCompositePropagator({NewTraceContextPropagator(), NewBaggagePropagator()});
  return p;
}

}  // namespace

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator() { return std::make_shared<TraceContextPropagator>(); }
std::shared_ptr<TextMapPropagator> NewBaggagePropagator() { return std::make_shared<BaggagePropagator>(); }
std::shared_ptr<TextMapPropagator> NewJaegerPropagator() { return std::make_shared<JaegerPropagator>(); }
std::shared_ptr<TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts) {
  return std::make_shared<CompositePropagator>(std::move(parts));
}

// Returns its own shared pointer, so the propagator stays alive for the caller even if another is
// installed meanwhile.
std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard<std::mutex> lock(g_mu);
  return slot();
}

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A null argument is ignored and the current propagator stays, so the slot isn't emptied here.
  if (propagator) slot() = std::move(propagator);
}

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

}  // namespace ombrel::tracing

/*
 * Copies protobuf messages field by field into request model values that own their data, and turns
 * one resource response back into its message. Every request converter first builds the caller's
 * context through PluginContextFromProto, then adds the fields of its own call. Query times pass
 * through DataQueryFromProto and TimeRangeFromProto down to the two millisecond helpers, the only
 * place where numbers are rescaled. The functions keep no state between calls.
 */
#include "rpc/convert.h"

#include <limits>


namespace ombrel::runtime {
namespace {

// The result is never null: an empty wire map gives a pointer to an empty map, so code holding the
// settings can look up a key without a null check. The map is const because copies of the settings
// share it.
template <typename ProtoMap>
std::shared_ptr<const std::map<std::string, std::string>> secureMap(const ProtoMap& m) {
  return std::make_shared<const std::map<std::string, std::string>>(m.begin(), m.end());
}

}  // namespace

Instant InstantFromMillis(int64_t ms) { return Instant::FromUnixMillis(ms, Zone::Local()); }

Duration DurationFromMillis(int64_t ms) {
  // The largest count of milliseconds whose nanoseconds fit in 64 bits: 9223372036854. One more
  // would overflow in the multiplication by 1000000, so the two checks must come before the
  // conversion below.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kLimit) return Duration::max();
  if (ms < -kLimit) return Duration::min();
  return std::chrono::milliseconds(ms);
}

// Presence decides, not content: a user message that was sent with all fields empty still gives a
// non-null User, while one that was not sent leaves the pointer null.
PluginContext PluginContextFromProto(const pluginv2::PluginContext& proto) {
  PluginContext pCtx;
  pCtx.OrgID = proto.orgid();
  pCtx.PluginID = proto.pluginid();
  if (proto.has_user()) {
    const auto& u = proto.user();
    // Filled by position. All four values are strings, so a swapped pair would still compile.
    pCtx.User = std::make_shared<const User>(User{u.login(), u.name(), u.email(), u.role()});
  }
  if (proto.has_appinstancesettings()) {
    const auto& a = proto.appinstancesettings();
    auto app = std::make_shared<AppInstanceSettings>();
    app->JSONData = a.jsondata();
    app->DecryptedSecureJSONData = secureMap(a.decryptedsecurejsondata());
    app->Updated = InstantFromMillis(a.lastupdatedms());
    pCtx.AppInstanceSettings = std::move(app);
  }
  if (proto.has_datasourceinstancesettings()) {
    const auto& d = proto.datasourceinstancesettings();
    auto ds = std::make_shared<DataSourceInstanceSettings>();
    ds->ID = d.id();
    ds->UID = d.uid();
    ds->Type = proto.pluginid();
    ds->Name = d.name();
    ds->URL = d.url();
    ds->User = d.user();
    ds->Database = d.database();
    ds->BasicAuthEnabled = d.basicauthenabled();
    ds->BasicAuthUser = d.basicauthuser();
    ds->JSONData = d.jsondata();
    ds->DecryptedSecureJSONData = secureMap(d.decryptedsecurejsondata());
    ds->Updated = InstantFromMillis(d.lastupdatedms());
    pCtx.DataSourceInstanceSettings = std::move(ds);
  }
  return pCtx;
}

// The order of the ends is not checked: a range whose end lies before its start passes through and
// has a negative duration.
TimeRange TimeRangeFromProto(const pluginv2::TimeRange& proto) {
  return TimeRange{InstantFromMillis(proto.fromepochms()), InstantFromMillis(proto.toepochms())};
}

DataQuery DataQueryFromProto(const pluginv2::DataQuery& proto) {
  DataQuery q;
  q.RefID = proto.refid();
  q.QueryType = proto.querytype();
  // Taken as sent, without a range check; zero and negative values pass.
  q.MaxDataPoints = proto.maxdatapoints();
  q.Interval = DurationFromMillis(proto.intervalms());
  // An absent time range reads as the default (all-zero) message.
  q.TimeRange = TimeRangeFromProto(proto.timerange());
  // The query's JSON stays unparsed text here, so malformed JSON does not show up at this point.
  q.JSON = proto.json();
  return q;
}

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& proto) {
  QueryDataRequest req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  // Without headers the optional stays unset, unlike in a health request.
  if (!proto.headers().empty()) req.Headers.emplace(proto.headers().begin(), proto.headers().end());
  req.Queries.reserve(proto.queries_size());
  // Wire order is kept, and queries that share a RefID are not merged.
  for (const auto& q : proto.queries()) req.Queries.push_back(DataQueryFromProto(q));
  return req;
}

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& proto) {
  CheckHealthRequest req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Headers.emplace(proto.headers().begin(), proto.headers().end());
  return req;
}

CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& proto) {
  CallResourceRequest req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Path = proto.path();
  req.Method = proto.method();
  req.URL = proto.url();
  for (const auto& [key, list] : proto.headers()) {
    // Indexing creates the entry first, so a header with an empty value list keeps its key.
    req.Headers[key].assign(list.values().begin(), list.values().end());
  }
  req.Body = proto.body();
  return req;
}

SubscribeStreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& proto) {
  // Path and data are both filled by position, here and in the two functions below; swapping them
  // would go unnoticed by the compiler.
  return SubscribeStreamRequest{PluginContextFromProto(proto.plugincontext()), proto.path(), proto.data()};
}

PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& proto) {
  return PublishStreamRequest{PluginContextFromProto(proto.plugincontext()), proto.path(), proto.data()};
}

RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& proto) {
  return RunStreamRequest{PluginContextFromProto(proto.plugincontext()), proto.path(), proto.data()};
}

pluginv2::CallResourceResponse CallResourceResponseToProto(const CallResourceResponse& resp) {
  pluginv2::CallResourceResponse out;
  out.set_code(resp.Status);
  auto& headers = *out.mutable_headers();
  for (const auto& [key, values] : resp.Headers) {
    // Indexing inserts the key even when values is empty, so such a header still travels, with an
    // empty list.
    auto* list = headers[key].mutable_values();
    for (const auto& v : values) list->Add(std::string(v));
  }
  out.set_body(resp.Body);
  return out;
}

}  // namespace ombrel::runtime

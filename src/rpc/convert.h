// Conversion between the pluginv2 wire messages and the request model.
//
// From the wire: times in milliseconds since the Unix epoch become instants in
// the process's local zone; the data source settings get their Type from the
// context's plugin id (the wire record has none); header maps are copied as
// they are. These conversions never fail. A sub-message the host always sends
// but that is absent (plugin context, time range) reads as its all-zero wire
// form: an absent plugin context gives a context without user or settings
// (routing then answers "data source instance settings cannot be nil"), an
// absent time range gives From = To = the Unix epoch.
//
// To the wire: the messages of a resource call. A query response has a wire
// form of its own (query_data_wire.h).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/time.h"
#include "model/model.h"
#include "proto/backend.pb.h"

namespace ombrel::runtime {

// The instant ms milliseconds after the Unix epoch, in the local zone.
Instant InstantFromMillis(int64_t ms);
// ms milliseconds as a duration; beyond what nanoseconds can count (about
// 292 years either way) it saturates.
Duration DurationFromMillis(int64_t ms);

PluginContext PluginContextFromProto(const pluginv2::PluginContext& proto);
TimeRange TimeRangeFromProto(const pluginv2::TimeRange& proto);
DataQuery DataQueryFromProto(const pluginv2::DataQuery& proto);
QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& proto);
// The headers map is always present (empty when the wire request had none).
CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& proto);
CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& proto);
SubscribeStreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& proto);
PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& proto);
RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& proto);

// The wire form of one resource response message.
pluginv2::CallResourceResponse CallResourceResponseToProto(const CallResourceResponse& resp);

}  // namespace ombrel::runtime

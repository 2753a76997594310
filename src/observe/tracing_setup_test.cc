/*
 * Checks how a list of format names becomes a propagator, and in which order the resource
 * attributes of a process are put together. Each list is parsed and then run over one carrier
 * holding both trace headers and a baggage header, so the extracted trace id shows which format
 * took effect.
 */
#include "observe/tracing_setup.h"

#include <gtest/gtest.h>

namespace ombrel::runtime {
namespace {

TEST(TracingSetup, PropagatorList) {
  const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string jaeger = "1:2:0:1";
  struct Case {
    std::string list;
    std::string error;    // empty: none
    std::string foundBy;  // "w3c", "jaeger": whose context wins with both headers; "none"
    bool baggage;         // W3C baggage is read
  };
  // With both headers present, a later name overrides an earlier one: "w3c,jaeger" ends with the
  // Jaeger id. Blanks and empty entries are skipped, and the empty list reads baggage too.
  const Case cases[] = {
      {"", "", "w3c", true},
      {"w3c", "", "w3c", false},
      {"jaeger", "", "jaeger", false},
      {"w3c,jaeger", "", "jaeger", false},
      {"jaeger, w3c", "", "w3c", false},
      {",,w3c,", "", "w3c", false},
      {"w3c,b3", "unsupported OpenTelemetry propagator: \"b3\"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto p = NewTextMapPropagator(c.list);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    tracing::Extracted e;
    (*p)->Extract(tracing::MapCarrier({{"traceparent", traceparent}, {"uber-trace-id", jaeger}, {"baggage", "k=v"}}),
                  e);
    // The Jaeger id "1" is padded on the left to 32 hex digits.
    EXPECT_EQ(tracing::Hex(e.span.trace_id),
              c.foundBy == "w3c" ? "4bf92f3577b34da6a3ce929d0e0e4736" : std::string(31, '0') + "1");
    EXPECT_EQ(e.baggage.count("k"), c.baggage ? 1u : 0u);
  }
}

TEST(TracingSetup, ResourceAttributesInOrder) {
  ::setenv("CV_PLUGIN_VERSION", "1.2.3", 1);
  tracing::Attributes a = ResourceAttributes("corvane-ombrel-datasource", {{"team", "x"}});
  ::unsetenv("CV_PLUGIN_VERSION");
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[0].key, "service.name");
  EXPECT_EQ(std::get<std::string>(a[0].value), "corvane-ombrel-datasource");
  EXPECT_EQ(a[1].key, "service.version");
  EXPECT_EQ(std::get<std::string>(a[1].value), "1.2.3");
  EXPECT_EQ(a[2].key, "team");
  // With the variable unset there is no version entry, so the run time's first attribute moves up
  // to index 1.
  EXPECT_EQ(ResourceAttributes("p", {})[1].key, "process.runtime.name");
}

}  // namespace
}  // namespace ombrel::runtime

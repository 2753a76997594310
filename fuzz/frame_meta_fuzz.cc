// The readers of frame metadata, field config, labels and field types. What
// reads must write back, and what it writes must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/field_type.h"
#include "frame/labels.h"
#include "frame/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = ParseFrameMetaJSON(text); meta.ok()) {
    auto written = FrameMetaJSON(*meta);
    if (written.ok() && !ParseFrameMetaJSON(*written).ok()) std::abort();
  }
  if (auto config = ParseFieldConfigJSON(text); config.ok()) {
    auto written = FieldConfigJSON(*config);
    if (written.ok() && !ParseFieldConfigJSON(*written).ok()) std::abort();
  }
  if (auto labels = ParseLabelsJSON(text); labels.ok()) {
    if (!ParseLabelsJSON(LabelsJSON(&*labels, false)).ok()) std::abort();
  }
  (void)ParseFieldTypeJSON(text);
  return 0;
}

// The JSON form of frames against an independent reader: Python's json
// module reads each frame's JSON text (strictly: no NaN or Infinity tokens)
// and pyarrow reads the same frame's Arrow file; compare_frame_json.py checks
// that both describe the same names, types, metadata and cells. The texts of
// the form's edge cases must read as JSON too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encode/arrow.h"
#include "encode/frame_json.h"
#include "encode/frame_json_testing.h"
#include "reader_harness.h"

namespace ombrel {
namespace {

TEST(FrameJSONReaders, PythonSeesInTheJSONWhatPyarrowSeesInTheArrowFile) {
  std::map<std::string, Frame> frames;
  Frame all = testing::AllKindsFrame();
  // Arrow text columns must hold UTF-8; the JSON form writes U+FFFD anyway.
  all.FieldByName("s").first->Set(4, CellValue(std::in_place_index<FieldTypeString>, "x\xef\xbf\xbd"));
  frames.emplace("all_kinds", std::move(all));

  Frame zeroRows = NewFrame("empty", NewFieldFromFieldType(FieldTypeNullableFloat64, 0),
                            NewField("e", Labels{{"host", "a"}}, std::vector<EnumItemIndex>{}));
  zeroRows.RefID = "B";
  frames.emplace("zero_rows", std::move(zeroRows));

  Frame noFields;
  FrameMeta meta;
  meta.Custom = AnyJSON::parse(R"({"k":[1,"<x>",null]})");
  noFields.SetMeta(meta);
  frames.emplace("no_fields", std::move(noFields));

  std::map<std::string, std::string> files;
  for (const auto& [name, frame] : frames) {
    Result<std::string> text = MarshalJSON(frame);
    ASSERT_TRUE(text.ok()) << name << ": " << text.error().message();
    Result<std::string> arrow = MarshalArrow(frame);
    ASSERT_TRUE(arrow.ok()) << name << ": " << arrow.error().message();
    files[name + ".json"] = *text;
    files[name + ".arrow"] = *arrow;
  }
  // The edge cases' texts (some with only one part) are read as JSON only.
  std::vector<std::string> names;
  for (const auto& [name, frame] : frames) names.push_back(name);
  const std::vector<testing::WriteCase> cases = testing::WriteCases();
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string name = "edge_case_" + std::to_string(k);
    files[name + ".json"] = cases[k].want;
    names.push_back(name);
  }

  const nlohmann::json seen = testing::RunPythonScript("compare_frame_json.py", files);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nlohmann::json("ok"), seen.value(name, nlohmann::json())) << seen.value(name, nlohmann::json()).dump(1);
  }
}

}  // namespace
}  // namespace ombrel

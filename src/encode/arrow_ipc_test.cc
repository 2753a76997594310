// Byte-level checks of the IPC file layout: framing, alignment, footer blocks
// and body buffers. Whether Arrow implementations read the files is checked
// by tests/arrow_readers with independent readers; these tests look at what
// those readers accept silently (padding, zero-length validity buffers,
// block offsets, the absence of anything between the last message and the
// footer).
#include "encode/arrow_ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "encode/arrow_format_generated.h"
#include "encode/file_view_testing.h"

namespace ombrel::arrowipc {
namespace {

namespace fb = ::ombrel::arrowfb;
using ::testing::ElementsAre;


using testing::FileView;
using testing::ParseFraming;
using testing::ParseMessage;

SchemaDesc TwoFieldSchema() {
  SchemaDesc schema;
  schema.metadata = {{"name", "n"}, {"refId", "A"}};
  schema.fields.push_back({"i", TypeId::kInt32, false, {{"tstype", "number"}}});
  schema.fields.push_back({"s", TypeId::kUtf8, true, {}});
  return schema;
}

TEST(ArrowIpcFile, SchemaOnlyFileHasNoBatchAndNothingBeforeFooter) {
  Result<std::string> file = WriteFile(TwoFieldSchema(), 0, {});
  ASSERT_TRUE(file.ok()) << file.error().message();
  FileView parsed;
  ASSERT_NO_FATAL_FAILURE(ParseFraming(*file, parsed));

  std::vector<uint8_t> storage;
  int32_t metadata_length = 0;
  const fb::Message* msg = ParseMessage(*file, 8, storage, &metadata_length);
  EXPECT_EQ(msg->version(), fb::MetadataVersion_V5);
  EXPECT_EQ(msg->header_type(), fb::MessageHeader_Schema);
  EXPECT_EQ(msg->body_length(), 0);
  // The footer follows the schema message directly: no end-of-stream marker.
  EXPECT_EQ(parsed.footer_start, 8u + 8 + metadata_length);

  const fb::Footer* footer = parsed.footer;
  EXPECT_EQ(footer->version(), fb::MetadataVersion_V5);
  ASSERT_NE(footer->dictionaries(), nullptr);
  EXPECT_EQ(footer->dictionaries()->size(), 0u);
  ASSERT_NE(footer->record_batches(), nullptr);
  EXPECT_EQ(footer->record_batches()->size(), 0u);
  const fb::Schema* schema = footer->schema();
  ASSERT_EQ(schema->fields()->size(), 2u);
  EXPECT_EQ(schema->endianness(), fb::Endianness_Little);
  const fb::Field* s = schema->fields()->Get(1);
  EXPECT_EQ(s->name()->str(), "s");
  EXPECT_TRUE(s->nullable());
  EXPECT_EQ(s->type_type(), fb::Type_Utf8);
  ASSERT_NE(s->children(), nullptr);
  EXPECT_EQ(s->custom_metadata(), nullptr);
  EXPECT_EQ(schema->custom_metadata()->Get(1)->key()->str(), "refId");
}

TEST(ArrowIpcFile, RecordBatchBodyLayout) {
  // Column i: 3 int32 values without nulls. Column s: offsets that do not
  // start at 0 (a slice) and a null in the middle; validity has stray bits
  // past the last row that must not reach the file.
  const int32_t ints[] = {7, -1, 1 << 30};
  const int32_t offsets[] = {2, 4, 4, 9};
  const std::string data = "xxabhello";
  const uint8_t validity[] = {0b11111101};
  std::vector<ColumnData> columns(2);
  columns[0].length = 3;
  columns[0].values = {reinterpret_cast<const uint8_t*>(ints), sizeof ints};
  columns[1].length = 3;
  columns[1].validity = validity;
  columns[1].offsets = offsets;
  columns[1].data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};

  Result<std::string> file = WriteFile(TwoFieldSchema(), 3, columns);
  ASSERT_TRUE(file.ok()) << file.error().message();
  FileView parsed;
  ASSERT_NO_FATAL_FAILURE(ParseFraming(*file, parsed));
  ASSERT_EQ(parsed.footer->record_batches()->size(), 1u);
  const fb::Block* block = parsed.footer->record_batches()->Get(0);
  EXPECT_EQ(block->offset() % 8, 0);

  std::vector<uint8_t> storage;
  int32_t metadata_length = 0;
  const fb::Message* msg = ParseMessage(*file, block->offset(), storage, &metadata_length);
  EXPECT_EQ(block->meta_data_length(), 8 + metadata_length);
  EXPECT_EQ(msg->header_type(), fb::MessageHeader_RecordBatch);
  EXPECT_EQ(msg->body_length(), block->body_length());
  EXPECT_EQ(msg->body_length() % 8, 0);
  const size_t body = block->offset() + block->meta_data_length();
  EXPECT_EQ(body + block->body_length(), parsed.footer_start);

  const fb::RecordBatch* batch = msg->header_as_RecordBatch();
  EXPECT_EQ(batch->length(), 3);
  ASSERT_EQ(batch->nodes()->size(), 2u);
  EXPECT_EQ(batch->nodes()->Get(0)->null_count(), 0);
  EXPECT_EQ(batch->nodes()->Get(1)->null_count(), 1);

  std::vector<std::pair<int64_t, int64_t>> buffers;
  for (const fb::Buffer* b : *batch->buffers()) {
    EXPECT_EQ(b->offset() % 8, 0);
    buffers.emplace_back(b->offset(), b->length());
  }
  // i: validity (none), values. s: validity, offsets, data.
  EXPECT_THAT(buffers, ElementsAre(std::pair<int64_t, int64_t>{0, 0},
                                   std::pair<int64_t, int64_t>{0, 12},
                                   std::pair<int64_t, int64_t>{16, 1},
                                   std::pair<int64_t, int64_t>{24, 16},
                                   std::pair<int64_t, int64_t>{40, 7}));
  EXPECT_EQ(block->body_length(), 48);
  auto at = [&](int64_t off) { return file->data() + body + off; };
  EXPECT_EQ(std::memcmp(at(0), ints, 12), 0);
  EXPECT_EQ(std::string(at(12), 4), std::string(4, '\0')) << "padding is zero";
  EXPECT_EQ(static_cast<uint8_t>(*at(16)), 0b101) << "bits past the last row cleared";
  int32_t rebased[4];
  std::memcpy(rebased, at(24), 16);
  EXPECT_THAT(rebased, ElementsAre(0, 2, 2, 7));
  EXPECT_EQ(std::string(at(40), 8), std::string("abhello\0", 8));
}

TEST(ArrowIpcFile, OffsetsOverflowIsAnErrorNotAWrap) {
  SchemaDesc schema;
  schema.fields.push_back({"big", TypeId::kBinary, false, {}});
  FileWriter writer(schema);
  const ColumnShape shape{.length = 2, .null_count = 0, .data_bytes = int64_t{1} << 31};
  auto result = writer.AppendRecordBatch(2, {&shape, 1});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "arrow column \"big\" holds 2147483648 bytes, more than 32-bit offsets can address");
}

TEST(ArrowIpcFile, MisuseIsAProgrammingError) {
  FileWriter writer(TwoFieldSchema());
  const ColumnShape one{.length = 1};
  EXPECT_THROW((void)writer.AppendRecordBatch(1, {&one, 1}), ProgrammingError);
}

}  // namespace
}  // namespace ombrel::arrowipc

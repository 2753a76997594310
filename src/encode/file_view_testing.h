// Test-only: a minimal look inside an Arrow IPC file written by FileWriter,
// for the byte-level properties that Arrow readers accept silently (padding,
// zero-length validity buffers, block offsets, null slots). It checks the
// framing with gtest assertions on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encode/arrow_format_generated.h"

namespace ombrel::arrowipc::testing {

namespace fb = ::ombrel::arrowfb;

inline int32_t ReadI32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

struct FileView {
  const fb::Footer* footer = nullptr;
  size_t footer_start = 0;
  std::vector<uint8_t> footer_copy;  // aligned copy the footer points into
};

// Checks magic, footer length and the footer flatbuffer.
inline void ParseFraming(const std::string& file, FileView& out) {
  ASSERT_GE(file.size(), 8u + 8 + 4 + 6);
  ASSERT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  ASSERT_EQ(file.substr(file.size() - 6), "ARROW1");
  const int32_t footer_length = ReadI32(file, file.size() - 10);
  ASSERT_GT(footer_length, 0);
  out.footer_start = file.size() - 10 - footer_length;
  EXPECT_EQ(out.footer_start % 8, 0u);
  out.footer_copy.assign(file.begin() + out.footer_start, file.begin() + file.size() - 10);
  flatbuffers::Verifier verifier(out.footer_copy.data(), out.footer_copy.size());
  ASSERT_TRUE(fb::VerifyFooterBuffer(verifier));
  out.footer = fb::GetFooter(out.footer_copy.data());
}

// Checks the encapsulated message at `at` and returns it (pointing into storage).
inline const fb::Message* ParseMessage(const std::string& file, size_t at, std::vector<uint8_t>& storage,
                                       int32_t* metadata_length) {
  EXPECT_EQ(static_cast<uint32_t>(ReadI32(file, at)), 0xFFFFFFFFu) << "continuation marker";
  *metadata_length = ReadI32(file, at + 4);
  EXPECT_EQ((8 + *metadata_length) % 8, 0) << "metadata padded to 8";
  storage.assign(file.begin() + at + 8, file.begin() + at + 8 + *metadata_length);
  flatbuffers::Verifier verifier(storage.data(), storage.size());
  EXPECT_TRUE(verifier.VerifyBuffer<fb::Message>(nullptr));
  return flatbuffers::GetRoot<fb::Message>(storage.data());
}

// The body buffers of the file's only record batch, as byte strings.
struct BatchView {
  std::vector<int64_t> null_counts;    // per column
  std::vector<std::string> buffers;    // in file order
};

inline void ParseOnlyBatch(const std::string& file, BatchView& out) {
  FileView view;
  ASSERT_NO_FATAL_FAILURE(ParseFraming(file, view));
  ASSERT_EQ(view.footer->record_batches()->size(), 1u);
  const fb::Block* block = view.footer->record_batches()->Get(0);
  std::vector<uint8_t> storage;
  int32_t metadata_length = 0;
  const fb::Message* msg = ParseMessage(file, block->offset(), storage, &metadata_length);
  ASSERT_EQ(msg->header_type(), fb::MessageHeader_RecordBatch);
  const fb::RecordBatch* batch = msg->header_as_RecordBatch();
  for (const fb::FieldNode* node : *batch->nodes()) out.null_counts.push_back(node->null_count());
  const size_t body = block->offset() + block->meta_data_length();
  for (const fb::Buffer* b : *batch->buffers()) out.buffers.push_back(file.substr(body + b->offset(), b->length()));
}

}  // namespace ombrel::arrowipc::testing

/*
 * Lays out an Arrow IPC file from column shapes alone, then leaves only the column bytes to be
 * filled in. The constructor encodes the schema message, and PlanBatch turns shapes into a batch
 * message plus buffer offsets. AppendRecordBatch, LayOut and FileBytes share that plan, so the
 * file, its pieces and its computed size agree. WriteFile drives the full path for raw buffers:
 * measure shapes, append the batch, fill the returned spans, finish. The allocated_ flag keeps a
 * writer from producing a second batch, and the methods that plan or allocate check it first.
 */
#include "encode/arrow_ipc.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "base/check.h"
#include "base/utf8.h"
#include "encode/arrow_format_generated.h"

namespace ombrel::arrowipc {

static_assert(std::endian::native == std::endian::little,
              "the writer copies host values straight into a little-endian file");

namespace fb = ::ombrel::arrowfb;

namespace {

constexpr std::string_view kMagic = "ARROW1";
// Read as a signed length this is -1, which no real length can be, so a reader can tell the marker
// from a bare length.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Copies the value in host byte order, which the assertion above makes the file's order: 16 is
// stored as 10 00 00 00 in hex.
void AppendLE32(std::string& out, uint32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

// Arrow's names and metadata texts are UTF-8: a byte that is not part of
// valid UTF-8 (a key of a result document, say) is written as U+FFFD, so
// that readers which check take the file.
flatbuffers::Offset<flatbuffers::String> CreateText(flatbuffers::FlatBufferBuilder& fbb, const std::string& s) {
  if (IsValidUTF8(s)) return fbb.CreateString(s);
  return fbb.CreateString(ToValidUTF8(s));
}

// FlatBuffers cannot build a string while a table is open, so both texts are finished before their
// KeyValue starts, and all the pairs before the vector. Order and duplicate keys are kept as
// given.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> BuildKeyValues(
    flatbuffers::FlatBufferBuilder& fbb, const std::vector<KeyValue>& pairs) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> offsets;
  offsets.reserve(pairs.size());
  for (const KeyValue& kv : pairs) {
    auto key = CreateText(fbb, kv.key);
    auto value = CreateText(fbb, kv.value);
    offsets.push_back(fb::CreateKeyValue(fbb, key, value));
  }
  return fbb.CreateVector(offsets);
}

// Returns the union tag together with the type-erased offset of its table. The two must be stored
// in the same Field, because a reader picks the table's type by the tag.
std::pair<fb::Type, flatbuffers::Offset<void>> BuildType(flatbuffers::FlatBufferBuilder& fbb,
                                                         TypeId type) {
  auto integer = [&](int bits, bool is_signed) {
    return std::make_pair(fb::Type_Int, fb::CreateInt(fbb, bits, is_signed).Union());
  };
  switch (type) {
    case TypeId::kInt8: return integer(8, true);
    case TypeId::kInt16: return integer(16, true);
    case TypeId::kInt32: return integer(32, true);
    case TypeId::kInt64: return integer(64, true);
    case TypeId::kUInt8: return integer(8, false);
    case TypeId::kUInt16: return integer(16, false);
    case TypeId::kUInt32: return integer(32, false);
    case TypeId::kUInt64: return integer(64, false);
    case TypeId::kFloat32:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision_SINGLE).Union()};
    case TypeId::kFloat64:
      return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(fbb, fb::Precision_DOUBLE).Union()};
    case TypeId::kUtf8: return {fb::Type_Utf8, fb::CreateUtf8(fbb).Union()};
    case TypeId::kBinary: return {fb::Type_Binary, fb::CreateBinary(fbb).Union()};
    case TypeId::kBool: return {fb::Type_Bool, fb::CreateBool(fbb).Union()};
    case TypeId::kTimestampNanos:
      // No timezone member: a naive timestamp.
      return {fb::Type_Timestamp, fb::CreateTimestamp(fbb, fb::TimeUnit_NANOSECOND).Union()};
  }
  // The switch has no default, so a compiler that checks enum switches can point out a TypeId
  // added without a case. Only a value outside the enumerators gets here.
  Panic("unknown arrow type id");
}

// Runs once for the schema message and again for the footer. The returned offset means something
// only inside the builder passed in, so the result of one run cannot be reused in the other.
flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                            const SchemaDesc& schema) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  for (const FieldDesc& f : schema.fields) {
    auto name = CreateText(fbb, f.name);
    auto [type_tag, type] = BuildType(fbb, f.type);
    // Readers expect a children vector on every field, empty for flat types.
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    // Left null when there is no metadata, which omits the member from the table: readers then see
    // no list at all instead of an empty one.
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> metadata;
    if (!f.metadata.empty()) metadata = BuildKeyValues(fbb, f.metadata);
    fields.push_back(fb::CreateField(fbb, name, f.nullable, type_tag, type, children, metadata));
  }
  auto field_vector = fbb.CreateVector(fields);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> metadata;
  if (!schema.metadata.empty()) metadata = BuildKeyValues(fbb, schema.metadata);
  return fb::CreateSchema(fbb, fb::Endianness_Little, field_vector, metadata);
}

// Appends an encapsulated message (marker, length, padded flatbuffer) and
// returns the number of bytes written.
int32_t AppendMessage(std::string& out, const flatbuffers::FlatBufferBuilder& fbb) {
  const int64_t size = fbb.GetSize();
  // The 8 bytes of marker and length count towards the alignment. A flatbuffer of 100 bytes gives
  // PadTo8(108) - 8 = 104, so 4 zeros follow it and the whole message takes 112 bytes.
  const int64_t padded = PadTo8(8 + size) - 8;
  AppendLE32(out, kContinuation);
  AppendLE32(out, static_cast<uint32_t>(padded));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), size);
  out.append(padded - size, '\0');
  // Unlike the length written above, the result includes the 8-byte prefix, because that is what a
  // footer block records.
  return static_cast<int32_t>(8 + padded);
}

}  // namespace

int ByteWidth(TypeId type) {
  switch (type) {
    case TypeId::kInt8:
    case TypeId::kUInt8: return 1;
    case TypeId::kInt16:
    case TypeId::kUInt16: return 2;
    case TypeId::kInt32:
    case TypeId::kUInt32:
    case TypeId::kFloat32: return 4;
    case TypeId::kInt64:
    case TypeId::kUInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestampNanos: return 8;
    // These have no whole number of bytes per value, so a caller has to branch on them before
    // multiplying by the width, as ColumnBufferLengths does.
    case TypeId::kUtf8:
    case TypeId::kBinary:
    case TypeId::kBool: return 0;
  }
  Panic("unknown arrow type id");
}

// Gives unpadded lengths. A Utf8 column of 3 rows with one null and 7 bytes of text yields 1, 16
// and 7; ColumnBodyBytes pads these to 8 + 16 + 8 = 32.
BufferLengths ColumnBufferLengths(TypeId type, const ColumnShape& shape) {
  BufferLengths out;
  // The slot is counted even when its length is 0, since readers find a column's buffers by
  // position and a missing entry would shift all later ones.
  out.length[out.count++] = shape.null_count > 0 ? BitmapBytes(shape.length) : 0;
  if (IsVarBinary(type)) {
    // One offset more than there are rows, so that row i ends at offset i + 1, the last row
    // included.
    out.length[out.count++] = (shape.length + 1) * 4;
    out.length[out.count++] = shape.data_bytes;
  } else if (type == TypeId::kBool) {
    out.length[out.count++] = BitmapBytes(shape.length);
  } else {
    out.length[out.count++] = shape.length * ByteWidth(type);
  }
  return out;
}

int64_t ColumnBodyBytes(TypeId type, const ColumnShape& shape) {
  const BufferLengths lengths = ColumnBufferLengths(type, shape);
  int64_t bytes = 0;
  // Pads each buffer by itself, as add_buffer in PlanBatch does. The two have to stay in step for
  // this sum to match the body's real size.
  for (int bufferIdx = 0; bufferIdx < lengths.count; ++bufferIdx) bytes += PadTo8(lengths.length[bufferIdx]);
  return bytes;
}

namespace {

// Has to be a power of two for the masks in AdviseHugePages to round correctly.
constexpr size_t kHugePage = size_t{2} << 20;

// Asks for transparent huge pages on the whole huge pages inside [p, p + size):
// with 4 KiB pages the first touch of every page of fresh memory costs a
// fault, which for a body of tens of MB takes longer than filling it. Only a
// hint: failure is harmless.
void AdviseHugePages(void* p, size_t size) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  // The start rounds up and the end rounds down, so no page partly outside the range is advised. A
  // range from 3 MiB to 9 MiB gives 4 MiB to 8 MiB; one holding no whole huge page gives last <=
  // first and is skipped.
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Files from this size on are advised huge pages.
constexpr size_t kHugePageFileBytes = size_t{1} << 20;

}  // namespace

FileWriter::FileWriter(SchemaDesc schema) : schema_(std::move(schema)) {
  schema_message_.append(kMagic);
  // Brings the six-byte magic to 8 bytes. AppendMessage pads relative to the message's own start,
  // so without these zeros everything after would sit off the 8-byte grid.
  schema_message_.append(2, '\0');
  flatbuffers::FlatBufferBuilder fbb(1024);
  auto header = BuildSchema(fbb, schema_);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema,
                               header.Union(), /*body_length=*/0));
  AppendMessage(schema_message_, fbb);
}

// A metadata length of 0 stands for a file without a record batch; a real one is at least 8
// because of the message prefix. The schema is encoded again here so that a reader can start from
// the footer alone.
std::string FileWriter::Footer(int64_t batch_metadata_length, int64_t body_length) const {
  flatbuffers::FlatBufferBuilder fbb(1024);
  auto schema = BuildSchema(fbb, schema_);
  std::vector<fb::Block> blocks;
  if (batch_metadata_length > 0) {
    // The batch message follows the schema message directly, so the size of schema_message_, magic
    // included, is its offset from the start of the file.
    blocks.emplace_back(static_cast<int64_t>(schema_message_.size()),
                        static_cast<int32_t>(batch_metadata_length), body_length);
  }
  auto dictionaries = fbb.CreateVectorOfStructs(std::vector<fb::Block>{});
  auto record_batches = fbb.CreateVectorOfStructs(blocks);
  fbb.Finish(fb::CreateFooter(fbb, fb::MetadataVersion_V5, schema, dictionaries, record_batches));
  std::string footer(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  // Counts the flatbuffer only, not these 4 bytes or the magic. A reader finds it 10 bytes before
  // the end of the file and steps back from there to the footer's start.
  AppendLE32(footer, static_cast<uint32_t>(fbb.GetSize()));
  footer.append(kMagic);
  return footer;
}

void FileWriter::Allocate(const std::string& batch_message, int64_t body_length, const std::string& footer) {
  OMBREL_CHECK(!allocated_, "arrow file writer: only one record batch per file");
  allocated_ = true;
  const size_t body_start = schema_message_.size() + batch_message.size();
  const size_t total = body_start + static_cast<size_t>(body_length) + footer.size();
  // Fresh heap memory: huge pages spare most of the faults of its first touch.
  str_.reserve(total);
  // Has to come between reserve and resize: the zero fill in resize is the first touch of the
  // pages, and advice given after it would spare no faults.
  if (total >= kHugePageFileBytes) AdviseHugePages(str_.data(), str_.capacity());
  str_.resize(total);  // zero-filled
  auto* out = reinterpret_cast<uint8_t*>(str_.data());
  std::memcpy(out, schema_message_.data(), schema_message_.size());
  if (!batch_message.empty()) std::memcpy(out + schema_message_.size(), batch_message.data(), batch_message.size());
  std::memcpy(out + body_start + body_length, footer.data(), footer.size());
}

// A planned record batch: its message and where each body buffer goes.
struct FileWriter::Batch {
  std::string message;
  // Equals message.size(), as the message is appended to an empty string.
  int32_t metadata_length = 0;
  // Sum of the padded buffer sizes, hence a multiple of 8.
  int64_t body_length = 0;
  // One flat list over all columns, two or three entries each. Offsets count from the start of the
  // body and lengths leave out the padding.
  std::vector<fb::Buffer> buffers;
};

// Works from the shapes without touching any column bytes, and leaves it to the callers to set
// allocated_.
Result<FileWriter::Batch> FileWriter::PlanBatch(int64_t rows, std::span<const ColumnShape> shapes) {
  OMBREL_CHECK(!allocated_, "arrow file writer: only one record batch per file");
  OMBREL_CHECK(shapes.size() == schema_.fields.size(),
               "arrow file writer: column count differs from the schema's field count");

  // Lay out the body: per column validity, values/offsets and (var) data.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  nodes.reserve(shapes.size());
  buffers.reserve(shapes.size() * 3);
  int64_t body_length = 0;
  // Records the exact size but advances by the padded one. Sizes 0, 12, 1, 16 and 7 land at
  // offsets 0, 0, 16, 24 and 40 and make a body of 48 bytes.
  auto add_buffer = [&](int64_t size) {
    buffers.emplace_back(body_length, size);
    body_length += PadTo8(size);
  };
  for (size_t columnIdx = 0; columnIdx < shapes.size(); ++columnIdx) {
    const ColumnShape& shape = shapes[columnIdx];
    const TypeId type = schema_.fields[columnIdx].type;
    OMBREL_CHECK(shape.length == rows, "arrow file writer: column length differs from the row count");
    nodes.emplace_back(shape.length, shape.null_count);
    // The column's last offset equals data_bytes, so 2147483647 bytes still fit and one more would
    // wrap to a negative offset.
    if (IsVarBinary(type) && shape.data_bytes > std::numeric_limits<int32_t>::max()) {
      return Error::New("arrow column \"" + schema_.fields[columnIdx].name + "\" holds " +
                        std::to_string(shape.data_bytes) + " bytes, more than 32-bit offsets can address");
    }
    const BufferLengths lengths = ColumnBufferLengths(type, shape);
    for (int bufferIdx = 0; bufferIdx < lengths.count; ++bufferIdx) add_buffer(lengths.length[bufferIdx]);
  }

  // Only a starting capacity that grows with the number of buffers; the builder enlarges itself
  // when the message needs more.
  flatbuffers::FlatBufferBuilder fbb(256 + 48 * buffers.size());
  auto header = fb::CreateRecordBatch(fbb, rows, fbb.CreateVectorOfStructs(nodes),
                                      fbb.CreateVectorOfStructs(buffers));
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch,
                               header.Union(), body_length));
  Batch batch;
  batch.metadata_length = AppendMessage(batch.message, fbb);
  batch.body_length = body_length;
  batch.buffers = std::move(buffers);
  return batch;
}

// The spans point into str_, so the caller has to fill them before Finish moves that string out.
Result<std::vector<ColumnBuffers>> FileWriter::AppendRecordBatch(int64_t rows,
                                                                 std::span<const ColumnShape> shapes) {
  OMBREL_ASSIGN_OR_RETURN(Batch batch, PlanBatch(rows, shapes));
  const std::vector<fb::Buffer>& buffers = batch.buffers;
  Allocate(batch.message, batch.body_length, Footer(batch.metadata_length, batch.body_length));

  uint8_t* body = reinterpret_cast<uint8_t*>(str_.data()) + schema_message_.size() + batch.message.size();
  auto span_of = [&](const fb::Buffer& b) {
    // The padding after the buffer is zero in the file, whatever the memory held.
    const int64_t padded = PadTo8(b.length());
    if (padded != b.length()) std::memset(body + b.offset() + b.length(), 0, padded - b.length());
    return std::span<uint8_t>(body + b.offset(), static_cast<size_t>(b.length()));
  };
  std::vector<ColumnBuffers> result(shapes.size());
  // Runs on across columns through the flat buffer list. Each column must take as many entries as
  // ColumnBufferLengths gave it, or all later columns would receive the wrong spans.
  size_t bufferIdx = 0;
  for (size_t columnIdx = 0; columnIdx < shapes.size(); ++columnIdx) {
    ColumnBuffers& cb = result[columnIdx];
    cb.validity = span_of(buffers[bufferIdx++]);
    cb.values = span_of(buffers[bufferIdx++]);
    if (IsVarBinary(schema_.fields[columnIdx].type)) cb.data = span_of(buffers[bufferIdx++]);
  }
  return result;
}

// Encodes the real batch message and footer and adds up their sizes, since those depend on names
// and metadata; the body enters only as a number.
Result<int64_t> FileWriter::FileBytes(int64_t rows, std::span<const ColumnShape> shapes) && {
  OMBREL_CHECK(!allocated_, "arrow file writer: only one record batch per file");
  const int64_t schema = static_cast<int64_t>(schema_message_.size());
  if (rows == 0) return schema + static_cast<int64_t>(Footer(0, 0).size());
  OMBREL_ASSIGN_OR_RETURN(Batch batch, PlanBatch(rows, shapes));
  allocated_ = true;
  return schema + static_cast<int64_t>(batch.message.size()) + batch.body_length +
         static_cast<int64_t>(Footer(batch.metadata_length, batch.body_length).size());
}

// Does nothing once a batch has been appended, so Finish can call it in either case.
void FileWriter::FinishWithoutBatch() {
  if (!allocated_) Allocate(std::string(), 0, Footer(0, 0));
}

std::string FileWriter::Finish() && {
  FinishWithoutBatch();
  return std::move(str_);
}

Result<FileWriter::Layout> FileWriter::LayOut(int64_t rows, std::span<const ColumnShape> shapes) && {
  OMBREL_CHECK(!allocated_, "arrow file writer: only one record batch per file");
  Layout layout;
  if (rows == 0) {
    layout.tail = Footer(0, 0);
    layout.head = std::move(schema_message_);
  } else {
    OMBREL_ASSIGN_OR_RETURN(Batch batch, PlanBatch(rows, shapes));
    layout.tail = Footer(batch.metadata_length, batch.body_length);  // reads the schema message's size
    layout.head = std::move(schema_message_);
    layout.head += batch.message;
    layout.buffers.reserve(batch.buffers.size());
    for (const fb::Buffer& b : batch.buffers) layout.buffers.push_back(b.length());
  }
  // Set only now because PlanBatch checks the flag itself and would refuse to run had it been set
  // earlier.
  allocated_ = true;
  return layout;
}

namespace {

// Number of set bits among the first `bits` bits of bitmap.
int64_t CountSet(std::span<const uint8_t> bitmap, int64_t bits) {
  int64_t count = 0;
  const int64_t whole = bits / 8;
  for (int64_t i = 0; i < whole; ++i) count += std::popcount(static_cast<unsigned>(bitmap[i]));
  // Bits past the end of the column may hold anything and must not count. For 11 bits, one whole
  // byte is counted and the second is masked with 0b111. With no remainder the next byte is not
  // read, as it may lie past the bitmap.
  if (bits % 8 != 0) {
    const unsigned mask = (1u << (bits % 8)) - 1;
    count += std::popcount(bitmap[whole] & mask);
  }
  return count;
}

// Copies the first `bits` bits of src and clears the bits past them.
void CopyBitmap(std::span<uint8_t> dst, std::span<const uint8_t> src, int64_t bits) {
  const int64_t bytes = BitmapBytes(bits);
  std::memcpy(dst.data(), src.data(), bytes);
  // For 3 bits the mask is 0b111, so 0b11111101 becomes 0b101. The condition also keeps an empty
  // bitmap from indexing byte -1.
  if (bits % 8 != 0) dst[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

}  // namespace

Result<std::string> WriteFile(const SchemaDesc& schema, int64_t rows,
                              std::span<const ColumnData> columns) {
  FileWriter writer(schema);
  if (rows > 0) {
    OMBREL_CHECK(columns.size() == schema.fields.size(),
                 "arrow file writer: column count differs from the schema's field count");
    std::vector<ColumnShape> shapes(columns.size());
    for (size_t columnIdx = 0; columnIdx < columns.size(); ++columnIdx) {
      const ColumnData& c = columns[columnIdx];
      ColumnShape& s = shapes[columnIdx];
      s.length = c.length;
      // Nulls are counted from the bitmap, so one that marks every value present gives 0 and the
      // column gets no validity buffer.
      s.null_count = c.validity.empty() ? 0 : c.length - CountSet(c.validity, c.length);
      if (IsVarBinary(schema.fields[columnIdx].type)) {
        // Counts only the bytes the rows refer to: offsets 2, 4, 4, 9 give 7, whatever else data
        // holds. Widening first keeps the subtraction in 64 bits.
        s.data_bytes = int64_t{c.offsets[c.length]} - c.offsets[0];
      }
    }
    OMBREL_ASSIGN_OR_RETURN(std::vector<ColumnBuffers> out, writer.AppendRecordBatch(rows, shapes));
    for (size_t columnIdx = 0; columnIdx < columns.size(); ++columnIdx) {
      const ColumnData& c = columns[columnIdx];
      ColumnBuffers& o = out[columnIdx];
      if (!o.validity.empty()) CopyBitmap(o.validity, c.validity, c.length);
      const TypeId type = schema.fields[columnIdx].type;
      if (type == TypeId::kBool) {
        CopyBitmap(o.values, c.values, c.length);
      } else if (IsVarBinary(type)) {
        const int32_t base = c.offsets[0];
        auto* offsets = reinterpret_cast<int32_t*>(o.values.data());
        // Runs to c.length inclusive to cover the closing offset. With base 2, the offsets 2, 4,
        // 4, 9 become 0, 2, 2, 7.
        for (int64_t rowIdx = 0; rowIdx <= c.length; ++rowIdx) {
          offsets[rowIdx] = c.offsets[rowIdx] - base;
        }
        // Starting at base matches the rebased offsets. The guard skips columns whose values are
        // all empty, where the source pointer may be null and memcpy does not allow that even for
        // 0 bytes.
        if (!o.data.empty()) std::memcpy(o.data.data(), c.data.data() + base, o.data.size());
      } else if (!o.values.empty()) {
        std::memcpy(o.values.data(), c.values.data(), o.values.size());
      }
    }
  }
  return std::move(writer).Finish();
}

}  // namespace ombrel::arrowipc

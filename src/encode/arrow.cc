// Frame to Arrow IPC file.
//
// Field type to Arrow type ("tstype" in brackets); the plain and nullable
// member of each pair differ only in the nullable flag and in whether the
// column may carry a validity bitmap:
//   Int8..Int64, Uint8..Uint64   Int of that width and sign   ["number"]
//   Float32 / Float64            FloatingPoint SINGLE/DOUBLE  ["number"]
//   String                       Utf8                         ["string"]
//   Bool                         Bool                         ["boolean"]
//   Time                         Timestamp ns, no zone        ["time"]
//   JSON                         Binary                       ["other"]
//   Enum                         Int 16 unsigned              ["enum"]
//
// Column copying. The IPC writer lays the record-batch body out first and
// hands back spans inside the file buffer; each column is then written
// straight from the field's typed storage into its span, switching on the kind
// once per column:
//   * numbers and enum indices: one memcpy of the contiguous values (a null
//     cell already holds zero bytes in the storage);
//   * validity: one memcpy of the storage's bitmap, which has Arrow's layout;
//   * booleans: one byte per cell in the storage, packed eight at a time;
//   * times: wrapping int64 nanoseconds since the epoch, one multiply-add per
//     cell, null slots zeroed afterwards;
//   * strings and JSON: a pass over the cell sizes (the body layout needs the
//     total), then the offsets and bytes in one pass.
//
// Pieces (what the plugin sends). The same file, but the buffers that the
// field's storage already holds in Arrow's layout are not copied: numbers,
// enum indices, validity bitmaps, and the offsets and bytes of a text column
// whose cells lie in row order are moved out of the frame and sent from where
// they are, between the schema and batch metadata written in front and the
// footer behind. Only booleans, times, JSON and the offsets and bytes of text
// cells out of order are computed, column by column, each column's storage
// released as it is taken.
#include "encode/arrow.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "frame/labels.h"
#include "frame/meta.h"
#include "frame/string_buffer.h"

namespace ombrel {

using arrowipc::BitmapBytes;
using arrowipc::ColumnBuffers;
using arrowipc::ColumnShape;
using arrowipc::FieldDesc;
using arrowipc::KeyValue;
using arrowipc::PadTo8;
using arrowipc::SchemaDesc;
using arrowipc::TypeId;

namespace {

// Both metadata JSON texts are written HTML-safe with short negative exponents.
constexpr JsonStyle kSchemaJsonStyle{.html_safe = true, .trim_exponent = true};

constexpr TypeId ArrowTypeOf(FieldType plain) {
  switch (plain) {
    case FieldTypeInt8: return TypeId::kInt8;
    case FieldTypeInt16: return TypeId::kInt16;
    case FieldTypeInt32: return TypeId::kInt32;
    case FieldTypeInt64: return TypeId::kInt64;
    case FieldTypeUint8: return TypeId::kUInt8;
    case FieldTypeUint16: return TypeId::kUInt16;
    case FieldTypeUint32: return TypeId::kUInt32;
    case FieldTypeUint64: return TypeId::kUInt64;
    case FieldTypeFloat32: return TypeId::kFloat32;
    case FieldTypeFloat64: return TypeId::kFloat64;
    case FieldTypeString: return TypeId::kUtf8;
    case FieldTypeBool: return TypeId::kBool;
    case FieldTypeTime: return TypeId::kTimestampNanos;
    case FieldTypeJSON: return TypeId::kBinary;
    case FieldTypeEnum: return TypeId::kUInt16;
    default: break;
  }
  return TypeId::kInt8;  // unreachable for plain members; checked below
}

// The bytes of a variable-length cell.
inline std::string_view CellBytes(std::string_view s) { return s; }
inline std::string_view CellBytes(const JsonRaw& j) { return j.bytes; }

// The bytes of cell i of a variable-length column (a null cell: none).
template <class V>
std::string_view CellBytesAt(const V& v, size_t i) {
  if constexpr (V::kNullable) {
    return CellBytes(v.ValueUnchecked(i));
  } else {
    return CellBytes(v[i]);
  }
}

template <class T>
constexpr bool kIsVarBytes = std::is_same_v<T, std::string> || std::is_same_v<T, JsonRaw>;

template <class T>
constexpr bool kIsFixedWidth =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, EnumItemIndex>;

static_assert(sizeof(EnumItemIndex) == sizeof(uint16_t) && alignof(EnumItemIndex) == alignof(uint16_t),
              "enum columns are copied as UInt16 values");

template <class V>
ColumnShape ShapeOf(const V& v) {
  using T = typename V::Element;
  ColumnShape shape;
  shape.length = static_cast<int64_t>(v.Len());
  if constexpr (V::kNullable) shape.null_count = static_cast<int64_t>(v.null_count());
  if constexpr (kIsText<T>) {
    shape.data_bytes = static_cast<int64_t>(v.text().text_bytes());
  } else if constexpr (kIsVarBytes<T>) {
    int64_t total = 0;
    for (size_t rowIdx = 0, n = v.Len(); rowIdx < n; ++rowIdx) total += CellBytes(v.data()[rowIdx]).size();
    shape.data_bytes = total;
  }
  return shape;
}

// Packs n bytes of 0/1 into an LSB-first bitmap. The multiply gathers the low
// bit of each of 8 bytes into the top byte (byte i -> bit 56 + i).
void PackBools(const bool* cells, size_t n, uint8_t* bits) {
  size_t byteIdx = 0;
  for (; byteIdx < n / 8; ++byteIdx) {
    uint64_t word;
    std::memcpy(&word, cells + byteIdx * 8, 8);
    bits[byteIdx] = static_cast<uint8_t>((word * 0x0102040810204080ull) >> 56);
  }
  if (n % 8 != 0) {
    uint8_t last = 0;
    for (size_t k = 0; k < n % 8; ++k) last |= static_cast<uint8_t>(cells[byteIdx * 8 + k]) << k;
    bits[byteIdx] = last;
  }
}

// Copies n bytes; short copies (most cells of a text column) are done with
// two possibly overlapping fixed-size moves instead of a call to memcpy,
// which would cost more than the copy itself. Reads and writes stay within
// [src, src + n) and [dst, dst + n).
inline void CopyCell(uint8_t* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, n);
      return;
    }
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else {
    for (size_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(src[k]);
  }
}

// Writes the offsets (n + 1 of them, from 0) and the bytes of n
// variable-length cells, cell i being cellAt(i).
template <class CellAt>
void WriteVarCells(size_t n, CellAt&& cellAt, int32_t* offsets, uint8_t* data) {
  int32_t offset = 0;
  offsets[0] = 0;
  for (size_t rowIdx = 0; rowIdx < n; ++rowIdx) {
    const std::string_view bytes = cellAt(rowIdx);
    CopyCell(data + offset, bytes.data(), bytes.size());
    offset += static_cast<int32_t>(bytes.size());
    offsets[rowIdx + 1] = offset;
  }
}

template <class V>
void FillColumn(const V& v, const ColumnBuffers& out) {
  using T = typename V::Element;
  const size_t n = v.Len();
  if constexpr (V::kNullable) {
    if (!out.validity.empty()) std::memcpy(out.validity.data(), v.validity_bitmap(), out.validity.size());
  }
  if constexpr (kIsFixedWidth<T>) {
    if (n != 0) std::memcpy(out.values.data(), v.data(), out.values.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    PackBools(v.data(), n, out.values.data());
  } else if constexpr (std::is_same_v<T, Instant>) {
    const Instant* cells = v.data();
    auto* nanos = reinterpret_cast<int64_t*>(out.values.data());
    for (size_t rowIdx = 0; rowIdx < n; ++rowIdx) nanos[rowIdx] = cells[rowIdx].UnixNanos();
    if constexpr (V::kNullable) {
      // A null cell holds the zero instant, whose count is not 0: clear the
      // null slots, a 64-row word at a time.
      if (v.null_count() != 0) {
        const std::vector<uint64_t>& words = v.validity_words();
        for (size_t wordIdx = 0; wordIdx < words.size(); ++wordIdx) {
          uint64_t nulls = ~words[wordIdx];
          if (wordIdx == words.size() - 1 && n % 64 != 0) nulls &= (uint64_t{1} << (n % 64)) - 1;
          for (; nulls != 0; nulls &= nulls - 1) nanos[wordIdx * 64 + std::countr_zero(nulls)] = 0;
        }
      }
    }
  } else {
    static_assert(kIsVarBytes<T>);
    WriteVarCells(n, [&v](size_t rowIdx) { return CellBytesAt(v, rowIdx); },
                  reinterpret_cast<int32_t*>(out.values.data()), out.data.data());
  }
}

std::string StorageTypeName(const Field& field) {
  // "%T" of the storage; only a field without storage reaches this.
  return field.has_storage() ? String(field.Type()) : "<nil>";
}

}  // namespace

std::string_view getTypeScriptTypeString(FieldType t) {
  if (t >= 1 && t <= 20) return "number";
  switch (t) {
    case FieldTypeString:
    case FieldTypeNullableString: return "string";
    case FieldTypeBool:
    case FieldTypeNullableBool: return "boolean";
    case FieldTypeTime:
    case FieldTypeNullableTime: return "time";
    case FieldTypeJSON:
    case FieldTypeNullableJSON: return "other";
    case FieldTypeEnum:
    case FieldTypeNullableEnum: return "enum";
    default: return "";
  }
}

namespace arrow_internal {

Result<ArrowType> fieldToArrow(const Field& field) {
  const FieldType t = field.Type();
  if (!ValidFieldType(t)) {
    return Error::New("unsupported type for conversion to arrow: " + StorageTypeName(field));
  }
  return ArrowType{ArrowTypeOf(NonNullableType(t)), Nullable(t)};
}

Result<std::vector<FieldDesc>> buildArrowFields(const Frame& frame) {
  std::vector<FieldDesc> fields;
  fields.reserve(frame.Fields.size());
  for (const Field& field : frame.Fields) {
    OMBREL_ASSIGN_OR_RETURN(ArrowType arrow_type, fieldToArrow(field));
    FieldDesc desc{field.Name, arrow_type.type, arrow_type.nullable, {}};
    desc.metadata.push_back({"tstype", std::string(getTypeScriptTypeString(field.Type()))});
    if (field.Labels.has_value()) {
      desc.metadata.push_back({"labels", LabelsJSON(&*field.Labels, /*html_safe=*/true)});
    }
    if (field.Config != nullptr) {
      OMBREL_ASSIGN_OR_RETURN(std::string config, FieldConfigJSON(*field.Config, kSchemaJsonStyle));
      desc.metadata.push_back({"config", std::move(config)});
    }
    std::sort(desc.metadata.begin(), desc.metadata.end(),
              [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
    fields.push_back(std::move(desc));
  }
  return fields;
}

Result<SchemaDesc> buildArrowSchema(const Frame& frame, std::vector<FieldDesc> fields) {
  SchemaDesc schema;
  schema.fields = std::move(fields);
  schema.metadata.push_back({"name", frame.Name});
  schema.metadata.push_back({"refId", frame.RefID});
  if (frame.Meta != nullptr) {
    OMBREL_ASSIGN_OR_RETURN(std::string meta, FrameMetaJSON(*frame.Meta, kSchemaJsonStyle));
    schema.metadata.push_back({"meta", std::move(meta)});
  }
  std::sort(schema.metadata.begin(), schema.metadata.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  return schema;
}

std::vector<ColumnShape> columnShapes(const Frame& frame) {
  std::vector<ColumnShape> shapes;
  shapes.reserve(frame.Fields.size());
  for (const Field& field : frame.Fields) {
    shapes.push_back(field.vector().Visit([](const auto& v) { return ShapeOf(v); }));
  }
  return shapes;
}

void buildArrowColumns(const Frame& frame, std::span<const ColumnBuffers> columns) {
  for (size_t columnIdx = 0; columnIdx < frame.Fields.size(); ++columnIdx) {
    frame.Fields[columnIdx].vector().Visit([&](const auto& v) { FillColumn(v, columns[columnIdx]); });
  }
}

}  // namespace arrow_internal

Result<std::string> MarshalArrow(const Frame& frame) {
  OMBREL_ASSIGN_OR_RETURN(const size_t rows, frame.RowLen());
  OMBREL_ASSIGN_OR_RETURN(std::vector<FieldDesc> fields, arrow_internal::buildArrowFields(frame));
  OMBREL_ASSIGN_OR_RETURN(SchemaDesc schema, arrow_internal::buildArrowSchema(frame, std::move(fields)));

  arrowipc::FileWriter writer(std::move(schema));
  // A frame without rows (or without fields) has no record batch.
  if (rows > 0) {
    OMBREL_ASSIGN_OR_RETURN(std::vector<ColumnBuffers> columns,
                            writer.AppendRecordBatch(static_cast<int64_t>(rows),
                                                     arrow_internal::columnShapes(frame)));
    arrow_internal::buildArrowColumns(frame, columns);
  }
  return std::move(writer).Finish();
}

Result<size_t> ArrowFileSize(const Frame& frame) {
  OMBREL_ASSIGN_OR_RETURN(const size_t rows, frame.RowLen());
  OMBREL_ASSIGN_OR_RETURN(std::vector<FieldDesc> fields, arrow_internal::buildArrowFields(frame));
  OMBREL_ASSIGN_OR_RETURN(SchemaDesc schema, arrow_internal::buildArrowSchema(frame, std::move(fields)));
  std::vector<ColumnShape> shapes;
  if (rows > 0) shapes = arrow_internal::columnShapes(frame);
  OMBREL_ASSIGN_OR_RETURN(const int64_t bytes,
                          arrowipc::FileWriter(std::move(schema)).FileBytes(static_cast<int64_t>(rows), shapes));
  return static_cast<size_t>(bytes);
}

std::string ArrowPieces::ToString() const {
  std::string out;
  out.reserve(size_);
  for (std::string_view p : pieces_) out.append(p);
  return out;
}

void ArrowPieces::Add(std::string_view bytes) {
  if (bytes.empty()) return;
  pieces_.push_back(bytes);
  size_ += bytes.size();
}

template <class S>
std::string_view ArrowPieces::Own(S storage, size_t bytes) {
  if (bytes == 0) return {};
  auto kept = std::make_shared<const S>(std::move(storage));
  std::string_view view(reinterpret_cast<const char*>(kept->data()), bytes);
  owned_.push_back(std::move(kept));
  return view;
}

namespace {

// The cells and the validity words of v, moved out.
template <class V>
auto takeStorage(V& v) {
  if constexpr (V::kNullable) {
    return v.TakeStorage();
  } else {
    return std::pair(v.TakeStorage(), std::vector<uint64_t>());
  }
}

// The column buffers of v in pieces, in the layout's order, through put
// (which checks each length against the layout). Takes v's storage.
template <class V, class Put>
void PieceColumn(V& v, const ColumnShape& shape, ArrowPieces& out, Put&& put) {
  using T = typename V::Element;
  const size_t n = v.Len();
  // What is computed from the cells comes first, then the storage is taken
  // (text is computed, if at all, from its taken storage).
  PodBuffer<uint8_t> values;  // computed values (or offsets), if any
  PodBuffer<uint8_t> data;    // computed var-bytes data, if any
  if constexpr (std::is_same_v<T, bool>) {
    values.resize(static_cast<size_t>(BitmapBytes(n)));
    PackBools(v.data(), n, values.data());
  } else if constexpr (std::is_same_v<T, Instant>) {
    values.resize(n * 8);
    ColumnBuffers cb;
    cb.values = std::span<uint8_t>(values.data(), values.size());
    FillColumn(static_cast<const V&>(v), cb);
  } else if constexpr (kIsText<T>) {
    // Cells in order already hold Arrow's offsets: both buffers are taken.
    // The offsets and bytes of scattered cells are written anew.
    auto [cells, bits] = takeStorage(v);
    put(shape.null_count > 0 ? out.Own(std::move(bits), static_cast<size_t>(BitmapBytes(n))) : std::string_view());
    Result<std::optional<ArrowText>> taken = cells.TakeArrow();
    OMBREL_CHECK(taken.ok(), "arrow pieces: a text column holds more than its layout admits");
    if (!taken->has_value()) {
      ArrowText& text =
          taken->emplace(ArrowText{PodBuffer<int32_t>(n + 1), PodBuffer<char>(static_cast<size_t>(shape.data_bytes))});
      const auto& scattered = cells;  // clang 15 cannot capture a structured binding
      WriteVarCells(n, [&scattered](size_t rowIdx) { return scattered[rowIdx]; }, text.offsets.data(),
                    reinterpret_cast<uint8_t*>(text.bytes.data()));
    }
    put(out.Own(std::move((*taken)->offsets), (n + 1) * 4));
    put(out.Own(std::move((*taken)->bytes), static_cast<size_t>(shape.data_bytes)));
    return;
  } else if constexpr (kIsVarBytes<T>) {
    values.resize((n + 1) * 4);
    data.resize(static_cast<size_t>(shape.data_bytes));
    ColumnBuffers cb;
    cb.values = std::span<uint8_t>(values.data(), values.size());
    cb.data = std::span<uint8_t>(data.data(), data.size());
    FillColumn(static_cast<const V&>(v), cb);
  }

  auto [cells, bits] = takeStorage(v);
  put(shape.null_count > 0 ? out.Own(std::move(bits), static_cast<size_t>(BitmapBytes(n))) : std::string_view());
  if constexpr (kIsFixedWidth<T>) {
    put(out.Own(std::move(cells), n * sizeof(T)));
  } else {
    const size_t valueBytes = values.size();
    put(out.Own(std::move(values), valueBytes));
    if constexpr (kIsVarBytes<T>) {
      const size_t dataBytes = data.size();
      put(out.Own(std::move(data), dataBytes));
    }
  }
}

}  // namespace

Result<ArrowPieces> MarshalArrowPieces(Frame&& frame) {
  OMBREL_ASSIGN_OR_RETURN(const size_t rows, frame.RowLen());
  OMBREL_ASSIGN_OR_RETURN(std::vector<FieldDesc> fields, arrow_internal::buildArrowFields(frame));
  OMBREL_ASSIGN_OR_RETURN(SchemaDesc schema, arrow_internal::buildArrowSchema(frame, std::move(fields)));
  std::vector<ColumnShape> shapes;
  if (rows > 0) shapes = arrow_internal::columnShapes(frame);
  OMBREL_ASSIGN_OR_RETURN(arrowipc::FileWriter::Layout layout,
                          arrowipc::FileWriter(std::move(schema)).LayOut(static_cast<int64_t>(rows), shapes));

  // No error from here on: the frame's storage is taken column by column.
  static constexpr char kZeros[8] = {};
  ArrowPieces out;
  const size_t headBytes = layout.head.size();
  out.Add(out.Own(std::move(layout.head), headBytes));
  size_t bufferIdx = 0;
  auto put = [&](std::string_view bytes) {
    OMBREL_CHECK(bufferIdx < layout.buffers.size() &&
                     static_cast<int64_t>(bytes.size()) == layout.buffers[bufferIdx],
                 "arrow pieces: a column buffer differs from its layout");
    out.Add(bytes);
    const size_t padding = static_cast<size_t>(PadTo8(layout.buffers[bufferIdx]) - layout.buffers[bufferIdx]);
    out.Add(std::string_view(kZeros, padding));
    ++bufferIdx;
  };
  if (rows > 0) {
    for (size_t columnIdx = 0; columnIdx < frame.Fields.size(); ++columnIdx) {
      frame.Fields[columnIdx].vector().Visit(
          [&](auto& v) { PieceColumn(v, shapes[columnIdx], out, put); });
      frame.Fields[columnIdx].vector() = Vector();
    }
  }
  OMBREL_CHECK(bufferIdx == layout.buffers.size(), "arrow pieces: a column buffer differs from its layout");
  const size_t tailBytes = layout.tail.size();
  out.Add(out.Own(std::move(layout.tail), tailBytes));
  return out;
}

Result<std::vector<std::string>> MarshalArrow(std::span<const Frame* const> frames) {
  std::vector<std::string> files;
  files.reserve(frames.size());
  for (const Frame* frame : frames) {
    if (frame == nullptr) return Error::New("frame can not be nil");
    OMBREL_ASSIGN_OR_RETURN(std::string file, MarshalArrow(*frame));
    files.push_back(std::move(file));
  }
  return files;
}

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> files;
  files.reserve(frames.size());
  for (const Frame& frame : frames) {
    OMBREL_ASSIGN_OR_RETURN(std::string file, MarshalArrow(frame));
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace ombrel

// Arrow IPC file to frame. The layout is the one encode/arrow_ipc.h lays out:
// magic, messages, footer, footer length, magic. The footer names the schema
// and, per record batch, where its message starts; each message is the
// continuation marker (absent in files of the pre-1.0 format), the metadata
// length, the Message flatbuffer and the body. A column's buffers come in
// field order: validity, then values (fixed width, or a Bool bitmap), or for
// Utf8 and Binary int32 offsets and the bytes.
#include "encode/arrow_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "encode/arrow_format_generated.h"
#include "frame/labels.h"
#include "frame/meta.h"

namespace ombrel {
namespace {

namespace fb = ::ombrel::arrowfb;

static_assert(std::endian::native == std::endian::little, "the reader takes little-endian values as they are");

constexpr std::string_view kMagic = "ARROW1";

// Gives the errors raised in this reader one common prefix; those from the JSON parsers get it
// through Error::Wrap instead.
Error Fail(std::string what) { return Error::New("arrow file: " + std::move(what)); }

// Does no bounds check: the caller must know that 4 bytes follow at. The copy is needed because a
// position in the file need not be aligned.
int32_t ReadI32(std::string_view s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A flatbuffer copied out of the file into storage of its own, so that it is
// aligned as the verifier and the accessors expect.
struct Flatbuffer {
  std::vector<uint8_t> bytes;
  // Does not check the range against the file, so callers do that first. Pointers obtained from
  // the flatbuffer point into bytes and last only as long as this object.
  bool Load(std::string_view file, size_t at, size_t length) {
    bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + length));
    return !bytes.empty();
  }
};

std::string TextOf(const flatbuffers::String* s) { return s == nullptr ? std::string() : s->str(); }

// The value of key in a metadata list, or nullopt.
std::optional<std::string> MetadataValue(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* list,
                                         std::string_view key) {
  if (list == nullptr) return std::nullopt;
  for (const fb::KeyValue* kv : *list) {
    // The first entry with the key wins. An entry that has the key but no value yields an empty
    // string, which differs from nullopt for a key that is absent.
    if (kv != nullptr && kv->key() != nullptr && kv->key()->string_view() == key) return TextOf(kv->value());
  }
  return std::nullopt;
}

// The plain field type of an Arrow field, or the text of what is not
// supported.
Result<FieldType> PlainTypeOf(const fb::Field& field, bool enumKind) {
  // Has to come first: the type_as accessors below are dereferenced without a check of their own
  // and rely on the type table being there.
  if (field.type() == nullptr) return Error::New("no type");
  switch (field.type_type()) {
    case fb::Type_Int: {
      const fb::Int* t = field.type_as_Int();
      const bool s = t->is_signed();
      switch (t->bit_width()) {
        case 8: return s ? FieldTypeInt8 : FieldTypeUint8;
        // An enum column is stored as unsigned 16-bit indexes and told apart only by its metadata.
        // Integers of another width or sign keep their plain type even when enumKind is set.
        case 16: return s ? FieldTypeInt16 : (enumKind ? FieldTypeEnum : FieldTypeUint16);
        case 32: return s ? FieldTypeInt32 : FieldTypeUint32;
        case 64: return s ? FieldTypeInt64 : FieldTypeUint64;
        default: return Error::New("integers of " + std::to_string(t->bit_width()) + " bits are not supported");
      }
    }
    case fb::Type_FloatingPoint:
      switch (field.type_as_FloatingPoint()->precision()) {
        case fb::Precision_SINGLE: return FieldTypeFloat32;
        case fb::Precision_DOUBLE: return FieldTypeFloat64;
        default: return Error::New("half-precision floats are not supported");
      }
    case fb::Type_Utf8: return FieldTypeString;
    // The bytes are taken over as raw JSON text; CellAt wraps them without parsing.
    case fb::Type_Binary: return FieldTypeJSON;
    case fb::Type_Bool: return FieldTypeBool;
    // Every unit maps to the same field type; the difference is kept in FieldPlan::nanos_per_tick.
    case fb::Type_Timestamp: return FieldTypeTime;
    default: break;
  }
  return Error::New("Arrow type number " + std::to_string(static_cast<int>(field.type_type())) + " is not supported");
}

// Nanoseconds per tick of a timestamp unit.
int64_t NanosPerTick(const fb::Field& field) {
  // Valid only for a Timestamp field, since the accessor returns null for other types.
  // UnmarshalArrow calls it only after PlainTypeOf has answered FieldTypeTime.
  switch (field.type_as_Timestamp()->unit()) {
    case fb::TimeUnit_SECOND: return 1000000000;
    case fb::TimeUnit_MILLISECOND: return 1000000;
    case fb::TimeUnit_MICROSECOND: return 1000;
    default: return 1;
  }
}

// One column's buffers inside the body, already checked against it.
struct ColumnBytes {
  const uint8_t* validity = nullptr;  // nullptr: every value present
  const uint8_t* values = nullptr;
  const int32_t* offsets = nullptr;   // Utf8 and Binary (possibly unaligned: read by memcpy)
  const uint8_t* data = nullptr;
  // Upper limit for the offsets. ReadBatch checks them against it once, and CellAt then relies on
  // that without looking again.
  size_t data_size = 0;
};

// The least significant bit comes first: cell 10 is bit 2 of byte 1.
bool BitAt(const uint8_t* bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1u; }

// Copies the value out because a column need not be aligned in memory: the body is a view into the
// caller's file, which may start at any address. The index counts elements, not bytes, and is not
// checked here.
template <class T>
T LoadAt(const uint8_t* p, size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

// Cell i of a column of kind K (its element type T).
template <FieldType K>
typename KindTraits<K>::Element CellAt(const ColumnBytes& c, size_t i, int64_t nanosPerTick) {
  using T = typename KindTraits<K>::Element;
  if constexpr (std::is_same_v<T, bool>) {
    return BitAt(c.values, i);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return EnumItemIndex{LoadAt<uint16_t>(c.values, i)};
  } else if constexpr (std::is_same_v<T, Instant>) {
    const int64_t ticks = LoadAt<int64_t>(c.values, i);
    // Nanoseconds need no conversion. Coarser units are split into seconds and a rest, because
    // multiplying the ticks up to nanoseconds could overflow 64 bits for distant dates.
    if (nanosPerTick == 1) return Instant::FromUnixNanos(ticks);
    const int64_t perSecond = 1000000000 / nanosPerTick;
    int64_t sec = ticks / perSecond;
    int64_t rest = ticks % perSecond;
    // Division truncates towards zero, so times before 1970 can leave a negative rest. For -1500
    // ms, sec is -1 and rest -500; the correction makes them -2 and 500, which is 500000000 ns
    // after second -2.
    if (rest < 0) {
      --sec;
      rest += perSecond;
    }
    return Instant::FromUnix(sec, rest * nanosPerTick);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, JsonRaw>) {
    const int32_t start = LoadAt<int32_t>(reinterpret_cast<const uint8_t*>(c.offsets), i);
    const int32_t end = LoadAt<int32_t>(reinterpret_cast<const uint8_t*>(c.offsets), i + 1);
    // ReadBatch has made sure that end is not below start and that both lie within the data. The
    // bytes are copied, so the cell does not depend on the file's memory.
    std::string bytes(reinterpret_cast<const char*>(c.data) + start, static_cast<size_t>(end - start));
    if constexpr (std::is_same_v<T, JsonRaw>) {
      return JsonRaw{std::move(bytes)};
    } else {
      return bytes;
    }
  } else {
    return LoadAt<T>(c.values, i);
  }
}

// Appends rows cells of column c to the field's storage.
template <FieldType K>
void AppendCells(VectorOf<K>& v, const ColumnBytes& c, size_t rows, int64_t nanosPerTick) {
  // Counts on top of the present length, since each record batch appends to the same vector.
  v.Reserve(v.Len() + rows);
  for (size_t rowIdx = 0; rowIdx < rows; ++rowIdx) {
    // Only nullable kinds look at the bitmap. For the others ReadBatch has already refused any
    // batch that reports nulls, so every cell holds a value.
    if constexpr (KindTraits<K>::kNullable) {
      if (c.validity != nullptr && !BitAt(c.validity, rowIdx)) {
        // A null still takes a row, which keeps the columns aligned with each other; the stored
        // bytes under it are never read.
        v.Append(std::nullopt);
        continue;
      }
      v.Append(CellAt<K>(c, rowIdx, nanosPerTick));
    } else {
      v.Append(CellAt<K>(c, rowIdx, nanosPerTick));
    }
  }
}

// What ReadBatch needs to know of a field, worked out once from the schema and used for every
// batch. Entry i belongs to frame.Fields[i].
struct FieldPlan {
  FieldType type = FieldTypeUnknown;
  int64_t nanos_per_tick = 1;
  bool var_binary = false;
  size_t width = 0;  // bytes per value of a fixed-width type; 0 for Bool
};

// Checks buffer b of a batch against the body and returns where it starts.
Result<const uint8_t*> BufferIn(std::string_view body, const fb::Buffer* b, size_t need, const std::string& what) {
  // The order matters: negative numbers are refused before the casts to unsigned, and the offset
  // is known to fit before it is subtracted, so neither step can wrap. Adding offset and length
  // instead could overflow.
  if (b->offset() < 0 || b->length() < 0 || static_cast<uint64_t>(b->offset()) > body.size() ||
      static_cast<uint64_t>(b->length()) > body.size() - static_cast<uint64_t>(b->offset())) {
    return Fail(what + " lies outside the record batch body");
  }
  // A longer buffer is accepted, as a writer may count its padding in the length.
  if (static_cast<uint64_t>(b->length()) < need) {
    return Fail(what + " holds " + std::to_string(b->length()) + " bytes, " + std::to_string(need) + " needed");
  }
  return reinterpret_cast<const uint8_t*>(body.data()) + b->offset();
}

// Reads the record batch of block into the frame's fields.
Error ReadBatch(std::string_view file, const fb::Block& block, const std::vector<FieldPlan>& plans, Frame& frame,
                size_t batchIdx) {
  const std::string where = "record batch " + std::to_string(batchIdx);
  // Each part is compared with what the parts before it leave of the file, so no sum can overflow.
  // The minimum of 8 metadata bytes keeps both reads of the message prefix below inside the file.
  if (block.offset() < 0 || block.meta_data_length() < 8 || block.body_length() < 0 ||
      static_cast<uint64_t>(block.offset()) > file.size() ||
      static_cast<uint64_t>(block.meta_data_length()) > file.size() - static_cast<uint64_t>(block.offset()) ||
      static_cast<uint64_t>(block.body_length()) >
          file.size() - static_cast<uint64_t>(block.offset()) - static_cast<uint64_t>(block.meta_data_length())) {
    return Fail(where + " lies outside the file");
  }
  const size_t at = static_cast<size_t>(block.offset());
  // The message prefix: continuation marker and length, or the length alone.
  size_t prefix = 4;
  int32_t length = ReadI32(file, at);
  if (length == -1) {
    prefix = 8;
    length = ReadI32(file, at + 4);
  }
  // The flatbuffer may be shorter than the block allows but not longer: with 112 metadata bytes
  // and an 8-byte prefix, a length of 104 passes and 105 fails.
  if (length <= 0 || static_cast<uint64_t>(length) + prefix > static_cast<uint64_t>(block.meta_data_length())) {
    return Fail(where + ": bad message length");
  }
  Flatbuffer message;
  message.Load(file, at + prefix, static_cast<size_t>(length));
  flatbuffers::Verifier verifier(message.bytes.data(), message.bytes.size());
  // Must succeed before any accessor runs, because accessors follow the offsets stored in the
  // bytes without checking them. The null argument means that no file identifier is expected.
  if (!verifier.VerifyBuffer<fb::Message>(nullptr)) return Fail(where + ": damaged message");
  const fb::Message* msg = flatbuffers::GetRoot<fb::Message>(message.bytes.data());
  // Null when the message carries another kind of header, such as a schema.
  const fb::RecordBatch* batch = msg->header_as_RecordBatch();
  if (batch == nullptr) return Fail(where + " is not a record batch message");
  if (batch->length() < 0) return Fail(where + ": negative row count");
  const size_t rows = static_cast<size_t>(batch->length());
  const size_t nodes = batch->nodes() == nullptr ? 0 : batch->nodes()->size();
  // Besides catching a mismatch with the schema, this keeps the lookup of each column's node below
  // in range.
  if (nodes != plans.size()) {
    return Fail(where + " has " + std::to_string(nodes) + " columns, the schema " + std::to_string(plans.size()));
  }
  // The body's start comes from the block's metadata length, not from the message's own length, so
  // extra padding between the two does no harm.
  const std::string_view body = file.substr(at + static_cast<size_t>(block.meta_data_length()),
                                            static_cast<size_t>(block.body_length()));
  size_t bufferIdx = 0;
  const size_t buffers = batch->buffers() == nullptr ? 0 : batch->buffers()->size();
  for (size_t columnIdx = 0; columnIdx < plans.size(); ++columnIdx) {
    const FieldPlan& plan = plans[columnIdx];
    const std::string what = where + " column " + std::to_string(columnIdx);
    const fb::FieldNode* node = batch->nodes()->Get(static_cast<flatbuffers::uoffset_t>(columnIdx));
    if (node->length() != batch->length()) return Fail(what + ": length differs from the batch's");
    if (node->null_count() < 0 || static_cast<uint64_t>(node->null_count()) > rows) {
      return Fail(what + ": bad null count");
    }
    const size_t need = plan.var_binary ? 3 : 2;
    // bufferIdx grows only by amounts that passed this test, so it never exceeds buffers and the
    // unsigned subtraction cannot wrap.
    if (buffers - bufferIdx < need) return Fail(what + ": buffers missing");
    auto buffer = [&](size_t k) { return batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(bufferIdx + k)); };
    ColumnBytes c;
    const size_t bitmapBytes = (rows + 7) / 8;
    // With a null count of 0 the validity buffer is not looked at, even if the file has one, and
    // c.validity stays null.
    if (node->null_count() > 0) {
      if (!Nullable(plan.type)) return Fail(what + " holds nulls in a field that is not nullable");
      OMBREL_ASSIGN_OR_RETURN(c.validity, BufferIn(body, buffer(0), bitmapBytes, what + " validity"));
    }
    if (plan.var_binary) {
      OMBREL_ASSIGN_OR_RETURN(const uint8_t* offsets, BufferIn(body, buffer(1), (rows + 1) * 4, what + " offsets"));
      c.offsets = reinterpret_cast<const int32_t*>(offsets);
      // The needed size is given as 0 because it depends on the offsets, which are checked against
      // the buffer's actual length next.
      OMBREL_ASSIGN_OR_RETURN(c.data, BufferIn(body, buffer(2), 0, what + " data"));
      c.data_size = static_cast<size_t>(buffer(2)->length());
      // Offsets must rise and stay within the data.
      int32_t previous = LoadAt<int32_t>(offsets, 0);
      if (previous < 0) return Fail(what + ": negative offset");
      for (size_t rowIdx = 1; rowIdx <= rows; ++rowIdx) {
        const int32_t next = LoadAt<int32_t>(offsets, rowIdx);
        // Equal neighbours are allowed and mean an empty value. With 7 data bytes, 0, 2, 2, 7
        // passes, while a last offset of 8 or a step from 2 back to 1 fails.
        if (next < previous || static_cast<size_t>(next) > c.data_size) return Fail(what + ": offsets out of order");
        previous = next;
      }
    } else {
      // A width of 0 can only mean Bool here, since Utf8 and Binary took the other branch.
      const size_t valueBytes = plan.width == 0 ? bitmapBytes : rows * plan.width;
      OMBREL_ASSIGN_OR_RETURN(c.values, BufferIn(body, buffer(1), valueBytes, what + " values"));
    }
    bufferIdx += need;
    // Turns the runtime type into a compile-time one, so the loop over the cells is compiled for
    // each kind and does not choose a type per cell. As<K> fits because the field's vector was
    // created with plan.type.
    VisitFieldType(plan.type, [&](auto k) {
      constexpr FieldType K = decltype(k)::value;
      AppendCells<K>(frame.Fields[columnIdx].vector().template As<K>(), c, rows, plan.nanos_per_tick);
    });
  }
  // An empty Error means success. On a failure, earlier columns may already hold this batch's
  // rows, so the frame is of no use to the caller then.
  return Error();
}

}  // namespace

// Works from the end of the file: the footer gives the schema and the position of each batch, and
// the schema message at the front is not read. Fields are created empty first, and then the
// batches are appended in footer order.
Result<Frame> UnmarshalArrow(std::string_view file) {
  // Magic, a message at the least, footer, footer length, magic.
  if (file.size() < 8 + 4 + 6 || file.substr(0, 6) != kMagic || file.substr(file.size() - 6) != kMagic) {
    return Fail("not an Arrow IPC file");
  }
  // The length sits just before the closing magic: 4 + 6 = 10 bytes from the end.
  const int32_t footerLength = ReadI32(file, file.size() - 10);
  // Leaves room for the 8 opening bytes. In a file of 500 bytes the footer can take at most 482,
  // and one of 200 starts at byte 290.
  if (footerLength <= 0 || static_cast<size_t>(footerLength) > file.size() - 10 - 8) {
    return Fail("bad footer length " + std::to_string(footerLength));
  }
  Flatbuffer footerBytes;
  footerBytes.Load(file, file.size() - 10 - static_cast<size_t>(footerLength), static_cast<size_t>(footerLength));
  flatbuffers::Verifier verifier(footerBytes.bytes.data(), footerBytes.bytes.size());
  if (!fb::VerifyFooterBuffer(verifier)) return Fail("damaged footer");
  const fb::Footer* footer = fb::GetFooter(footerBytes.bytes.data());
  const fb::Schema* schema = footer->schema();
  if (schema == nullptr) return Fail("no schema");
  if (schema->endianness() != fb::Endianness_Little) return Fail("big-endian data is not supported");
  if (footer->dictionaries() != nullptr && footer->dictionaries()->size() != 0) {
    return Fail("dictionary batches are not supported");
  }

  Frame frame;
  // A missing name and an empty one give the same result, as for the refId.
  frame.Name = MetadataValue(schema->custom_metadata(), "name").value_or("");
  frame.RefID = MetadataValue(schema->custom_metadata(), "refId").value_or("");
  if (auto meta = MetadataValue(schema->custom_metadata(), "meta")) {
    auto parsed = ParseFrameMetaJSON(*meta);
    if (!parsed.ok()) return Error::Wrap("arrow file: frame meta", parsed.error());
    frame.SetMeta(std::move(*parsed));
  }

  std::vector<FieldPlan> plans;
  const size_t fieldCount = schema->fields() == nullptr ? 0 : schema->fields()->size();
  for (size_t fieldIdx = 0; fieldIdx < fieldCount; ++fieldIdx) {
    const fb::Field* f = schema->fields()->Get(static_cast<flatbuffers::uoffset_t>(fieldIdx));
    if (f == nullptr) return Fail("field " + std::to_string(fieldIdx) + " missing");
    const std::string name = TextOf(f->name());
    const std::string context = "field " + std::to_string(fieldIdx) + " \"" + name + "\"";
    // ReadBatch pairs column i with node i and walks the buffers in one flat run. Children would
    // add nodes and buffers of their own and break that pairing.
    if (f->children() != nullptr && f->children()->size() != 0) return Fail(context + ": nested types are not supported");
    // A missing key compares unequal to the text, so such a field counts as no enum.
    const bool enumKind = MetadataValue(f->custom_metadata(), "tstype") == "enum";
    auto plain = PlainTypeOf(*f, enumKind);
    if (!plain.ok()) return Fail(context + ": " + plain.error().message());
    FieldPlan plan;
    plan.type = f->nullable() ? NullableType(*plain) : *plain;
    plan.var_binary = *plain == FieldTypeString || *plain == FieldTypeJSON;
    if (*plain == FieldTypeTime) plan.nanos_per_tick = NanosPerTick(*f);
    // Switches on the plain type rather than plan.type, so the nullable variants need no cases.
    // Bool, Utf8 and Binary fall to the default.
    switch (*plain) {
      case FieldTypeInt8:
      case FieldTypeUint8: plan.width = 1; break;
      case FieldTypeInt16:
      case FieldTypeUint16:
      case FieldTypeEnum: plan.width = 2; break;
      case FieldTypeInt32:
      case FieldTypeUint32:
      case FieldTypeFloat32: plan.width = 4; break;
      case FieldTypeInt64:
      case FieldTypeUint64:
      case FieldTypeFloat64:
      case FieldTypeTime: plan.width = 8; break;
      default: plan.width = 0; break;
    }
    // Stays empty when the field has no labels entry, which keeps that apart from an entry with an
    // empty set.
    std::optional<Labels> labels;
    if (auto text = MetadataValue(f->custom_metadata(), "labels")) {
      auto parsed = ParseLabelsJSON(*text);
      if (!parsed.ok()) return Error::Wrap("arrow file: " + context + " labels", parsed.error());
      labels = std::move(*parsed);
    }
    Field field(name, std::move(labels), Vector(plan.type, 0));
    if (auto text = MetadataValue(f->custom_metadata(), "config")) {
      auto parsed = ParseFieldConfigJSON(*text);
      if (!parsed.ok()) return Error::Wrap("arrow file: " + context + " config", parsed.error());
      field.SetConfig(std::move(*parsed));
    }
    // Pushed together with the plan below so that both lists keep the same indexes, on which
    // ReadBatch depends.
    frame.Fields.push_back(std::move(field));
    plans.push_back(plan);
  }

  if (footer->record_batches() != nullptr) {
    for (size_t batchIdx = 0; batchIdx < footer->record_batches()->size(); ++batchIdx) {
      const fb::Block* block = footer->record_batches()->Get(static_cast<flatbuffers::uoffset_t>(batchIdx));
      // The first batch that fails ends the whole read: the caller gets the error and no partly
      // filled frame.
      OMBREL_RETURN_IF_ERROR(ReadBatch(file, *block, plans, frame, batchIdx));
    }
  }
  return frame;
}

}  // namespace ombrel

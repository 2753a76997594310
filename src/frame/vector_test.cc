#include "frame/vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "frame/field.h"

namespace ombrel {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr FieldType NullableTypeOf(FieldType k) { return static_cast<FieldType>(k % 2 ? k + 1 : k); }

template <class T>
T Sample() {
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<T>(5);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, Instant>) {
    return Instant::FromUnixMillis(1500);
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    return JsonRaw{"{\"a\":1}"};
  } else {
    return EnumItemIndex{3};
  }
}

// A non-null cell of kind K holding Sample().
template <FieldType K>
CellValue SampleCell() {
  using T = typename KindTraits<K>::Element;
  return MakeCell<K>(Sample<T>());
}

// The zero (plain) or null (nullable) cell of kind K.
template <FieldType K>
CellValue ZeroCell() {
  using T = typename KindTraits<K>::Element;
  if constexpr (KindTraits<K>::kNullable) {
    return MakeCell<K>(std::nullopt);
  } else {
    return MakeCell<K>(T{});
  }
}

// The cells one kind's checks need; only these depend on the kind, so the
// checks themselves are compiled once, not once per kind.
struct KindCells {
  FieldType type;
  bool nullable;
  CellValue zero;         // the new field's cell
  CellValue sample;       // a non-null cell
  CellValue samplePlain;  // the same value as a plain (non-nullable) cell
  CellValue plainZero;    // the plain zero value, as ConcreteAt gives it
  CellValue partner;      // the sample as a cell of the partner kind
};

void CheckTwelveOperations(const KindCells& k) {
  const CellValue& zero = k.zero;
  const CellValue& sample = k.sample;
  const bool nullable = k.nullable;

  Field f = NewFieldFromFieldType(k.type, 3);
  ASSERT_EQ(f.Type(), k.type);
  ASSERT_EQ(f.Len(), 3u);
  EXPECT_EQ(f.Nullable(), nullable);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.At(i), zero);
    auto [c, ok] = f.ConcreteAt(i);
    EXPECT_EQ(c, k.plainZero);
    EXPECT_EQ(ok, !nullable);
  }

  f.Set(1, sample);
  EXPECT_EQ(f.At(1), sample);
  EXPECT_EQ(f.ConcreteAt(1), std::make_pair(k.samplePlain, true));
  CellValue copy = f.CopyAt(1);
  f.Set(1, zero);
  EXPECT_EQ(copy, sample);
  f.SetConcrete(1, k.samplePlain);
  EXPECT_EQ(f.At(1), sample);

  f.Insert(0, sample);        // [s, 0, s, 0]
  f.Insert(f.Len(), sample);  // appends: [s, 0, s, 0, s]
  f.Append(zero);             // [s, 0, s, 0, s, 0]
  ASSERT_EQ(f.Len(), 6u);
  std::vector<CellValue> want = {sample, zero, sample, zero, sample, zero};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(f.At(i), want[i]) << i;
  f.Delete(0);
  f.Delete(4);
  ASSERT_EQ(f.Len(), 4u);
  EXPECT_EQ(f.At(0), zero);
  EXPECT_EQ(f.At(1), sample);
  f.Extend(2);
  f.Extend(0);
  ASSERT_EQ(f.Len(), 6u);
  EXPECT_EQ(f.At(5), zero);

  EXPECT_THAT([&] { f.At(6); }, ThrowsMessage<ProgrammingError>("index out of range [6] with length 6"));
  EXPECT_THAT([&] { f.Set(6, sample); }, ThrowsMessage<ProgrammingError>("index out of range [6] with length 6"));
  EXPECT_THAT([&] { f.Delete(6); }, ThrowsMessage<ProgrammingError>("index out of range [6] with length 6"));
  EXPECT_THAT([&] { f.Insert(7, sample); },
              ThrowsMessage<ProgrammingError>("Invalid index; vector length should be greater or equal to that index"));
  EXPECT_THROW(f.Extend(-1), ProgrammingError);

  // The partner kind's cell and an untyped null are checked exactly.
  EXPECT_THAT([&] { f.Set(0, k.partner); }, ThrowsMessage<ProgrammingError>(HasSubstr("cell value is ")));
  EXPECT_THAT([&] { f.Append(k.partner); }, ThrowsMessage<ProgrammingError>(HasSubstr("cell value is ")));
  if (nullable) {
    f.Set(0, CellValue());  // untyped null
    EXPECT_EQ(f.At(0), zero);
    EXPECT_THROW(f.SetConcrete(0, sample), ProgrammingError);
  } else {
    EXPECT_THROW(f.Set(0, CellValue()), ProgrammingError);
  }
  ASSERT_EQ(f.Len(), 6u);
}

TEST(VectorKindsTest, TwelveOperationsOnEveryKind) {
  for (int n = 1; n <= kFieldTypeCount; ++n) {
    auto t = static_cast<FieldType>(n);
    SCOPED_TRACE(String(t));
    KindCells cells = VisitFieldType(t, [&](auto k) {
      constexpr FieldType K = decltype(k)::value;
      using T = typename KindTraits<K>::Element;
      constexpr bool nullable = KindTraits<K>::kNullable;
      const CellValue samplePlain = CellValue(std::in_place_type<T>, Sample<T>());
      return KindCells{t,
                       nullable,
                       ZeroCell<K>(),
                       SampleCell<K>(),
                       samplePlain,
                       CellValue(std::in_place_type<T>, T{}),
                       nullable ? samplePlain : MakeCell<NullableTypeOf(K)>(Sample<T>())};
    });
    CheckTwelveOperations(cells);
  }
}

TEST(VectorKindsTest, ElementTypesAreCheckedExactly) {
  struct Case {
    FieldType type;
    CellValue value;
    const char* message;
  } cases[] = {
      {FieldTypeFloat64, MakeCell<FieldTypeInt64>(5), "cell value is int64, not float64"},
      {FieldTypeEnum, MakeCell<FieldTypeUint16>(uint16_t{1}), "cell value is uint16, not EnumItemIndex"},
      {FieldTypeUint16, MakeCell<FieldTypeEnum>(EnumItemIndex{1}), "cell value is EnumItemIndex, not uint16"},
      {FieldTypeNullableFloat64, MakeCell<FieldTypeFloat64>(1.5), "cell value is float64, not *float64"},
      {FieldTypeFloat64, MakeCell<FieldTypeNullableFloat64>(1.5), "cell value is *float64, not float64"},
      {FieldTypeString, CellValue(), "cell value is <nil>, not string"},
      {FieldTypeJSON, MakeCell<FieldTypeString>("{}"), "cell value is string, not json.RawMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Field f = NewFieldFromFieldType(c.type, 1);
    EXPECT_THAT([&] { f.Set(0, c.value); }, ThrowsMessage<ProgrammingError>(c.message));
  }
  // A plain value enters a nullable column only through SetConcrete.
  Field f = NewFieldFromFieldType(FieldTypeNullableFloat64, 1);
  f.SetConcrete(0, MakeCell<FieldTypeFloat64>(1.5));
  EXPECT_EQ(f.At(0), MakeCell<FieldTypeNullableFloat64>(1.5));
}

TEST(VectorKindsTest, ZeroValuesAndNewFieldCopies) {
  Field times = NewFieldFromFieldType(FieldTypeTime, 1);
  EXPECT_TRUE(std::get<Instant>(times.At(0)).IsZero());
  Field json = NewFieldFromFieldType(FieldTypeJSON, 1);
  EXPECT_EQ(std::get<JsonRaw>(json.At(0)).bytes, "");

  std::vector<std::optional<std::string>> values = {"a", std::nullopt};
  Field f = NewField("s", Labels{{"k", "v"}}, values);
  values[0] = "changed";
  EXPECT_EQ(f.Type(), FieldTypeNullableString);
  EXPECT_EQ(f.At(0), MakeCell<FieldTypeNullableString>("a"));
  EXPECT_EQ(f.ConcreteAt(1), std::make_pair(MakeCell<FieldTypeString>(""), false));
  EXPECT_EQ(f.Labels->at("k"), "v");
  EXPECT_FALSE(f.Config);

  EXPECT_EQ(NewField("e", std::nullopt, std::vector<EnumItemIndex>{{2}}).Type(), FieldTypeEnum);
  EXPECT_EQ(NewField("u", std::nullopt, std::vector<uint16_t>{2}).Type(), FieldTypeUint16);
  EXPECT_THAT([] { NewField("bad", std::nullopt, std::vector<char>{'x'}); },
              ThrowsMessage<ProgrammingError>(HasSubstr("field 'bad' specified with unsupported type []")));
  EXPECT_THAT([] { NewField("none", std::nullopt, nullptr); },
              ThrowsMessage<ProgrammingError>("field 'none' specified with unsupported type <nil>"));
  EXPECT_THAT([] { NewFieldFromFieldType(FieldTypeUnknown, 1); },
              ThrowsMessage<ProgrammingError>("unsupported FieldType"));
  EXPECT_THAT([] { NewFieldFromFieldType(FieldTypeInt8, -1); },
              ThrowsMessage<ProgrammingError>("unsupported FieldType"));
}

TEST(VectorKindsTest, PointerAtWritesInPlace) {
  Field plain = NewFieldFromFieldType(FieldTypeFloat64, 2);
  *std::get<double*>(plain.PointerAt(1)) = 2.5;
  EXPECT_EQ(plain.At(1), MakeCell<FieldTypeFloat64>(2.5));
  Field nullable = NewFieldFromFieldType(FieldTypeNullableString, 2);
  auto ref = std::get<NullableVector<std::string>::CellRef>(nullable.PointerAt(0));
  ref.Put("x");
  EXPECT_EQ(nullable.At(0), MakeCell<FieldTypeNullableString>("x"));
  ref.Put(std::nullopt);
  EXPECT_EQ(ref.Get(), std::nullopt);
  // Text cells have no address of their own: a handle stands for them.
  Field text = NewFieldFromFieldType(FieldTypeString, 2);
  auto textRef = std::get<PlainVector<std::string>::CellRef>(text.PointerAt(1));
  textRef.Put("written through the handle");
  EXPECT_EQ(text.At(1), MakeCell<FieldTypeString>("written through the handle"));
  EXPECT_EQ(textRef.Get(), "written through the handle");
}

// Checks the Arrow-facing layout of a nullable vector against a model.
template <class T>
void ExpectSameAsModel(const NullableVector<T>& v, const std::vector<std::optional<T>>& model) {
  ASSERT_EQ(v.Len(), model.size());
  size_t nulls = 0;
  const uint8_t* bits = v.validity_bitmap();
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(v.At(i), model[i]) << i;
    bool valid = model[i].has_value();
    nulls += !valid;
    ASSERT_EQ(v.IsValid(i), valid) << i;
    if (bits) {
      ASSERT_EQ((bits[i / 8] >> (i % 8)) & 1, valid ? 1 : 0) << i;
    } else {
      ASSERT_TRUE(valid) << i;
    }
    ASSERT_EQ(v.ValueUnchecked(i), valid ? *model[i] : T{}) << i;
  }
  ASSERT_EQ(v.null_count(), nulls);
  if (bits) {
    // Bits past the length are zero, so the bytes can be copied as they are.
    for (size_t i = model.size(); i < v.validity_words().size() * 64; ++i) {
      ASSERT_EQ((bits[i / 8] >> (i % 8)) & 1, 0) << i;
    }
  }
}

// A random value: a number, or text of 0 to 40 bytes (so rewrites of text
// cells both fit in place and need fresh room).
template <class T>
T RandomValue(std::mt19937& rng) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(rng() % 41, static_cast<char>('a' + rng() % 26));
  } else {
    return static_cast<T>(rng() % 1000) + 1;
  }
}

template <class T>
T AfterCopyValue() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "after the copy";
  } else {
    return 5;
  }
}

template <class T>
class NullableVectorModelTest : public ::testing::Test {};
using ModelElements = ::testing::Types<int64_t, std::string>;
TYPED_TEST_SUITE(NullableVectorModelTest, ModelElements);

// Episodes of random operations on a fresh vector, each checked against a
// model after every step. Half of the episodes only fill cells in row order
// (appends, extensions, writes among the last cells, rewrites of the same
// length, truncations), as the frame builder does, which text storage keeps
// in its compact form; writes among the last cells may still break that
// order. The others mix in inserts, deletes and writes anywhere.
TYPED_TEST(NullableVectorModelTest, CellsAndBitmapFollowEveryOperation) {
  using T = TypeParam;
  std::mt19937 rng(7);
  for (int episode = 0; episode < 40; ++episode) {
    const bool inOrder = episode % 2 == 0;
    NullableVector<T> v;
    std::vector<std::optional<T>> model;
    for (int step = 0; step < 150; ++step) {
      const int op = inOrder ? std::array{0, 4, 7, 7, 7, 8, 9}[rng() % 7] : static_cast<int>(rng() % 10);
      std::optional<T> x;
      if (rng() % 3) x = RandomValue<T>(rng);
      size_t len = model.size();
      switch (op) {
        case 0:
          v.Append(x);
          model.push_back(x);
          break;
        case 1:
          if (len) {
            size_t i = rng() % len;
            v.Set(i, x);
            model[i] = x;
          }
          break;
        case 2: {
          size_t i = rng() % (len + 1);
          v.Insert(i, x);
          model.insert(model.begin() + static_cast<long>(i), x);
          break;
        }
        case 3:
          if (len) {
            size_t i = rng() % len;
            v.Delete(i);
            model.erase(model.begin() + static_cast<long>(i));
          }
          break;
        case 4: {
          int64_t n = static_cast<int64_t>(rng() % 70);
          if (rng() % 4 == 0) {
            v.Extend(n);
            model.resize(model.size() + static_cast<size_t>(n));
          }
          break;
        }
        case 5:
          if (len) {
            size_t i = rng() % len;
            T y = RandomValue<T>(rng);
            v.SetConcrete(i, y);
            model[i] = y;
          }
          break;
        case 6:
          // One cell rewritten from a view of another (or the same) cell.
          if (len) {
            size_t i = rng() % len;
            size_t j = rng() % len;
            if (!model[j]) break;
            v.SetConcrete(i, v.ValueUnchecked(j));
            model[i] = model[j];
          }
          break;
        case 7:
          // A write among the last cells (mostly the next to be written).
          if (len) {
            size_t i = len - 1 - rng() % std::min<size_t>(len, 4);
            v.Set(i, x);
            model[i] = x;
          }
          break;
        case 8:
          // A rewrite of the same length, in place.
          if (len) {
            size_t i = rng() % len;
            if (!model[i]) break;
            T y = *model[i];
            if constexpr (std::is_same_v<T, std::string>) {
              std::reverse(y.begin(), y.end());
            } else {
              y = y + 1;
            }
            v.SetConcrete(i, y);
            model[i] = y;
          }
          break;
        case 9:
          if (rng() % 8 == 0) {
            size_t n = rng() % (len + 1);
            v.Truncate(n);
            model.resize(n);
          }
          break;
      }
      ExpectSameAsModel(v, model);
      if (this->HasFatalFailure()) {
        FAIL() << "episode " << episode << " step " << step << " op " << op;
      }
    }
    // A copy holds the same cells and is independent of the original.
    NullableVector<T> copy = v;
    ExpectSameAsModel(copy, model);
    if (!model.empty()) {
      v.Set(0, RandomValue<T>(rng));
      ExpectSameAsModel(copy, model);
      // The copy takes writes too.
      copy.Append(AfterCopyValue<T>());
      model.push_back(AfterCopyValue<T>());
      ExpectSameAsModel(copy, model);
    }
  }
}

TEST(NullableVectorTest, BitmapIsAllocatedOnlyForNulls) {
  std::vector<std::optional<double>> values(100, 1.0);
  NullableVector<double> v(values.begin(), values.end());
  EXPECT_EQ(v.validity_bitmap(), nullptr);
  EXPECT_EQ(v.null_count(), 0u);
  v.SetNull(65);
  ASSERT_NE(v.validity_bitmap(), nullptr);
  EXPECT_EQ(v.validity_bitmap()[8], 0xFD);  // bit 1 of byte 8 = cell 65
  EXPECT_EQ(v.null_count(), 1u);
  EXPECT_EQ(NullableVector<double>(3).null_count(), 3u);
}

// Every growth that takes its argument from the buffer being grown, at sizes
// past the allocator's mmap threshold (the block then moves to new pages and
// the old ones are unmapped, so a dangling read faults or, under ASan, is
// reported). Each operation is applied at the exact capacity, so it must grow.
TEST(PodBufferTest, ArgumentsFromTheBufferItselfSurviveAGrowth) {
  struct Case {
    const char* what;
    void (*op)(PodBuffer<uint32_t>&);
    size_t grownBy;
  };
  const Case cases[] = {
      {"push_back of its last element", [](PodBuffer<uint32_t>& b) { b.push_back(b.back()); }, 1},
      {"resize filled with an element", [](PodBuffer<uint32_t>& b) { b.resize(b.size() + 5000, b[b.size() - 1]); }, 5000},
      {"resize growing by a quarter",
       [](PodBuffer<uint32_t>& b) { b.resize(b.size() + 3, b[b.size() - 1], Growth::kQuarter); }, 3},
      {"append of its own tail", [](PodBuffer<uint32_t>& b) { b.append(b.data() + b.size() - 7, 7); }, 7},
      {"append of itself whole", [](PodBuffer<uint32_t>& b) { b.append(b.data(), b.size()); }, 0},
      {"insert of an element", [](PodBuffer<uint32_t>& b) { b.insert(b.begin(), b.back()); }, 1},
  };
  for (size_t n : {size_t{8}, size_t{40000}, size_t{300000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(n));
      PodBuffer<uint32_t> b;
      b.reserve(n);
      for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint32_t>(i + 1));
      ASSERT_EQ(b.size(), b.capacity());
      const size_t before = b.size();
      c.op(b);
      const size_t added = c.grownBy ? c.grownBy : before;
      ASSERT_EQ(b.size(), before + added);
      if (c.op == cases[5].op) {
        EXPECT_EQ(b[0], before);
        EXPECT_EQ(b[1], 1u);
        continue;
      }
      for (size_t i = 0; i < before; ++i) ASSERT_EQ(b[i], i + 1) << i;
      for (size_t i = before; i < b.size(); ++i) {
        const uint32_t want = c.grownBy == 7 ? static_cast<uint32_t>(before - 7 + (i - before) + 1)
                              : c.grownBy == 0 ? static_cast<uint32_t>(i - before + 1)
                                               : static_cast<uint32_t>(before);
        ASSERT_EQ(b[i], want) << i;
      }
    }
  }
}

// A block handed over to the signed form keeps its elements and stays the
// receiver's to grow and free; the giver is left empty and usable.
TEST(PodBufferTest, ReinterpretHandsTheBlockOver) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{40000}}) {
    SCOPED_TRACE(n);
    PodBuffer<uint32_t> from;
    for (size_t i = 0; i < n; ++i) from.push_back(static_cast<uint32_t>(i * 3));
    PodBuffer<int32_t> to = std::move(from).Reinterpret<int32_t>();
    ASSERT_EQ(to.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(to[i], static_cast<int32_t>(i * 3)) << i;
    to.resize(n + 100000, -1);
    EXPECT_EQ(to[n + 99999], -1);
    EXPECT_EQ(from.size(), 0u);
    EXPECT_EQ(from.capacity(), 0u);
    from.push_back(7);
    EXPECT_EQ(from[0], 7u);
  }
}

TEST(PlainVectorTest, BoolStorageIsOneBytePerCell) {
  PlainVector<bool> v(2);
  v.Append(true);
  v.Insert(0, true);
  v.Delete(1);
  ASSERT_EQ(v.Len(), 3u);
  const bool* data = v.data();
  EXPECT_EQ(data[0], true);
  EXPECT_EQ(data[1], false);
  EXPECT_EQ(data[2], true);
  PlainVector<bool> copy = v;
  v.Set(0, false);
  EXPECT_TRUE(copy.At(0));
}

}  // namespace
}  // namespace ombrel

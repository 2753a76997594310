/*
 * Turns a frame into text, either as an aligned table or as CSV. Both take their cells from
 * CellText, which visits the field's typed vector and picks the format by value type at compile
 * time. For a table, each field becomes a Column of escaped and cut texts with its width measured,
 * the columns are split into blocks that fit the style's width, and AppendBlock pads and joins
 * them. CSV skips the escaping and cutting and only repairs UTF-8 and quotes. Table widths are
 * counted in display columns, not bytes.
 */
#include "render.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/utf8.h"

namespace ombrel::querytool {
namespace {

// std::is_arithmetic_v holds for bool too, so it is taken out here.
template <class T>
constexpr bool kIsNumber = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);

std::string FloatText(double f) {
  // JSON numbers have no form for NaN or the infinities, so these are settled before the JSON
  // formatter is called.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  json::AppendJsonFloat(out, f, /*trim_exponent=*/true);
  return out;
}

std::string Float32Text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Formatted as a float and not widened to double, which would show 0.1f as 0.10000000149011612.
  // Without a precision, to_chars writes the shortest text that reads back to the same float.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The text of one present value of a field.
template <class T>
std::string ValueText(const T& v, const Field& field) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    return Float32Text(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return FloatText(v);
  } else if constexpr (kIsNumber<T>) {
    // Only integers get here. float and double are numbers too, but std::to_string would give them
    // six fixed decimals, so their branches must stay ahead of this one. Small types are promoted
    // to int, so a uint8_t of 255 prints as 255 and not as a character.
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, Instant>) {
    return v.Utc().Rfc3339Nano();
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    return v.bytes;
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    // Each level of the configuration may be unset, and an index may lie past the names. Either
    // way the number itself is shown: index 5 with two names gives "5".
    if (field.Config && field.Config->TypeConfig && field.Config->TypeConfig->Enum &&
        field.Config->TypeConfig->Enum->Text && v.value < field.Config->TypeConfig->Enum->Text->size()) {
      return (*field.Config->TypeConfig->Enum->Text)[v.value];
    }
    return std::to_string(v.value);
  } else {
    return std::string(v);  // text: a view of the cell
  }
}

// Decodes the code point at s[i] (valid UTF-8 of n bytes).
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  // Goes through unsigned char first, because a plain char may be signed and bytes from 0x80 up
  // would then widen with their high bits set.
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    // For example CC 81 gives 0x0C << 6 = 0x300, plus 0x01: U+0301, a combining accent of width 0.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

int CodePointWidth(uint32_t c) {
  // Beside combining marks, zero-width spaces and joiners (from U+200B) and variation selectors
  // (from U+FE00) take no column.
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF)) {
    return 0;
  }
  // The ranges from U+1F300 and U+1F900 make emoji two columns wide as well.
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Length of the UTF-8 sequence at s[i], 1 for a byte that starts none.
size_t SeqLen(std::string_view s, size_t i) {
  const size_t n = Utf8SeqLen(s, i);
  // A length of 0 would keep CutToWidth from moving on at an invalid byte.
  return n == 0 ? 1 : n;
}

bool RightAligned(FieldType t) { return Numeric(t); }

// One field made ready for printing. head and cells hold the final text, already escaped and cut,
// and width is the display width of the widest of them. The field pointer is borrowed from the
// frame, which must outlive the column.
struct Column {
  const Field* field;
  std::vector<std::string> head;  // name, [labels], type
  std::vector<std::string> cells;
  size_t width = 0;
  bool right = false;
};

// Pads by display width, so a text of two wide characters gets two spaces in a column of six. A
// text wider than the column is written whole.
void AppendPadded(std::string& out, const std::string& text, size_t width, bool right) {
  const size_t w = DisplayWidth(text);
  const size_t pad = width > w ? width - w : 0;
  if (right) out.append(pad, ' ');
  out += text;
  if (!right) out.append(pad, ' ');
}

// One block of columns: header lines, a rule, the rows.
void AppendBlock(std::string& out, const std::vector<const Column*>& cols, size_t headLines, size_t rows) {
  auto line = [&](auto textOf) {
    // The line is built apart from out, so that trimming the padding of its last column cannot eat
    // into earlier lines.
    std::string l;
    for (size_t k = 0; k < cols.size(); ++k) {
      if (k > 0) l += "  ";
      AppendPadded(l, textOf(*cols[k]), cols[k]->width, cols[k]->right);
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  for (size_t h = 0; h < headLines; ++h) line([&](const Column& c) { return c.head[h]; });
  line([&](const Column& c) { return std::string(c.width, '-'); });
  // Indexes without a check: every column must bring headLines heads and rows cells, which
  // RenderTable sees to.
  for (size_t rowIdx = 0; rowIdx < rows; ++rowIdx) line([&](const Column& c) { return c.cells[rowIdx]; });
}

}  // namespace

std::optional<std::string> CellText(const Field& field, size_t rowIdx) {
  // The lambda is compiled once per vector type, and the nullable branch must be an if constexpr
  // because it calls members meant for nullable vectors. rowIdx is not compared with the field's
  // length here; both renderers do that before they call.
  return field.vector().Visit([&](const auto& v) -> std::optional<std::string> {
    using V = std::decay_t<decltype(v)>;
    if constexpr (V::kNullable) {
      if (!v.IsValid(rowIdx)) return std::nullopt;
      return ValueText(v.ValueUnchecked(rowIdx), field);
    } else {
      return ValueText(v[rowIdx], field);
    }
  });
}

std::string TypeText(FieldType type) { return std::string(ItemTypeString(type)); }

std::string FieldTitle(const Field& field) {
  if (!field.Labels || field.Labels->empty()) return field.Name;
  return field.Name + " {" + field.Labels->String() + "}";
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SeqLen(text, i);
    // A byte that starts no valid sequence counts as one column and is stepped over alone.
    if (n == 0) {
      ++width;
      ++i;
      continue;
    }
    width += static_cast<size_t>(CodePointWidth(CodePoint(text, i, n)));
    i += n;
  }
  return width;
}

std::string CutToWidth(std::string_view text, size_t max) {
  // A text that just fits comes back whole, with no ellipsis. Past this line max is at least 1, so
  // max - 1 below cannot wrap around.
  if (max == 0 || DisplayWidth(text) <= max) return std::string(text);
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = SeqLen(text, i);
    const size_t w = Utf8SeqLen(text, i) == 0 ? 1 : static_cast<size_t>(CodePointWidth(CodePoint(text, i, n)));
    // One column is kept for the ellipsis. Cutting "日本語" to 4, the first character takes 2 and the
    // second would reach 4, over the 3 allowed, so the result is only 3 columns wide. A combining
    // mark adds 0 and therefore stays with its letter even when the room is used up.
    if (width + w > max - 1) break;
    out.append(text.substr(i, n));
    width += w;
    i += n;
  }
  out += "\xe2\x80\xa6";  // …
  return out;
}

std::string EscapeForTerminal(std::string_view text) {
  // Repaired first, because the loop passes bytes from 0x80 up through unchanged, apart from the
  // C1 pairs.
  const std::string valid = ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first: 0x1B gives 1 and b, hence \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // C1 control characters (U+0080 to U+009F) move terminals too.
      static const char kHex[] = "0123456789abcdef";
      const unsigned char d = static_cast<unsigned char>(valid[i + 1]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RenderTable(const Frame& frame, const TableStyle& style) {
  if (frame.Fields.empty()) return "(no fields)\n";
  const size_t total = frame.Rows();
  // A max_rows of 0 is a limit as well: it leaves the heads and the count of rows held back.
  const size_t rows = style.max_rows >= 0 ? std::min(total, static_cast<size_t>(style.max_rows)) : total;
  const bool anyLabels = std::any_of(frame.Fields.begin(), frame.Fields.end(),
                                     [](const Field& f) { return f.Labels && !f.Labels->empty(); });
  const size_t headLines = anyLabels ? 3 : 2;
  // Escapes before cutting, so that the cut counts the columns the escapes really take: a tab is
  // measured as the two characters \t.
  auto fit = [&](std::string text) { return CutToWidth(EscapeForTerminal(text), style.max_cell); };

  std::vector<Column> cols;
  cols.reserve(frame.Fields.size());
  for (const Field& field : frame.Fields) {
    Column c{&field, {}, {}, 0, RightAligned(field.Type())};
    c.head.push_back(fit(field.Name));
    if (anyLabels) c.head.push_back(fit(field.Labels ? field.Labels->String() : ""));
    // The type is not passed through fit, so it can make a column wider than max_cell.
    c.head.push_back(TypeText(field.Type()));
    c.cells.reserve(rows);
    for (size_t rowIdx = 0; rowIdx < rows && rowIdx < field.Len(); ++rowIdx) {
      auto text = CellText(field, rowIdx);
      // "null" is not cut either, even when max_cell is below 4.
      c.cells.push_back(text ? fit(*text) : "null");
    }
    // Empty cells fill the gap, so that AppendBlock can index every row of every column.
    c.cells.resize(rows);  // a field shorter than the first (never sent by the plugin)
    for (const std::string& h : c.head) c.width = std::max(c.width, DisplayWidth(h));
    for (const std::string& cell : c.cells) c.width = std::max(c.width, DisplayWidth(cell));
    cols.push_back(std::move(c));
  }

  // Blocks of columns that fit the width; the time field of a time series
  // (first field, of a time kind) leads every block.
  const bool repeatKey = cols.size() > 1 && Time(frame.Fields[0].Type());
  // The blocks point into cols, so cols must not change from here on.
  std::vector<std::vector<const Column*>> blocks;
  std::vector<std::pair<size_t, size_t>> ranges;  // field numbers shown, from 1
  size_t start = 0;
  while (start < cols.size()) {
    std::vector<const Column*> block;
    size_t used = 0;
    if (repeatKey && start > 0) {
      block.push_back(&cols[0]);
      used = cols[0].width;
    }
    // Every block shows at least one field of its own, however wide.
    size_t k = start;
    for (; k < cols.size(); ++k) {
      // The 2 is the gap that AppendBlock puts between columns; the first column of a block has
      // none.
      const size_t add = (block.empty() ? 0 : 2) + cols[k].width;
      // With widths 20, 18 and 22 and a limit of 50, the first two fields use 20 + 2 + 18 = 40,
      // and the third would bring it to 64, so it opens a new block. There the repeated time field
      // and the third use 44. Testing k > start lets the first field through at any width, without
      // which the outer loop would never end.
      if (style.width > 0 && k > start && used + add > style.width) break;
      block.push_back(&cols[k]);
      used += add;
    }
    // k is the index after the last field shown, which is also that field's number counted from 1.
    // The repeated time field is not part of the range.
    ranges.push_back({start + 1, k});
    blocks.push_back(std::move(block));
    start = k;
  }

  std::string out;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (blocks.size() > 1) {
      if (b > 0) out += '\n';
      out += "(fields " + std::to_string(ranges[b].first) + "-" + std::to_string(ranges[b].second) + " of " +
             std::to_string(cols.size()) + ")\n";
    }
    AppendBlock(out, blocks[b], headLines, rows);
  }
  if (rows < total) out += "(" + std::to_string(total - rows) + " more rows)\n";
  return out;
}

std::string RenderCsv(const Frame& frame) {
  std::string out;
  // Writes one non-null value. Line breaks stay as they are inside the quotes, and a quotation
  // mark is doubled.
  auto field = [&](const std::string& raw) {
    const std::string text = ToValidUTF8(raw);
    // An empty text is quoted, so that it reads apart from a null cell.
    const bool quote = text.empty() || text.find_first_of(",\"\r\n") != std::string::npos ||
                       text.front() == ' ' || text.back() == ' ';
    if (!quote) {
      out += text;
      return;
    }
    out += '"';
    for (char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  };
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    if (k > 0) out += ',';
    field(FieldTitle(frame.Fields[k]));
  }
  out += '\n';
  const size_t rows = frame.Rows();
  for (size_t rowIdx = 0; rowIdx < rows; ++rowIdx) {
    for (size_t k = 0; k < frame.Fields.size(); ++k) {
      if (k > 0) out += ',';
      // The comma is already out, so a field that ends early still leaves its empty cell and the
      // row keeps its number of columns.
      if (rowIdx >= frame.Fields[k].Len()) continue;
      if (auto text = CellText(frame.Fields[k], rowIdx)) field(*text);
    }
    out += '\n';
  }
  return out;
}

}  // namespace ombrel::querytool

// Frames as text: aligned tables for people and CSV for programs.
//
// A table shows each field's name, its labels (a line of its own when any
// field has some) and its type, then the rows:
//
//   time                  value          value
//                         sensor=temp    sensor=pressure
//   time.Time             *float64       *float64
//   --------------------  -------------  ---------------
//   2024-05-01T10:00:00Z           71.5              1.9
//
// Types are the frame's field types; a leading * marks a nullable field.
// Numbers are right-aligned. Cells: null as "null"; times in RFC 3339, UTC,
// with as many fraction digits as they need; floats in the shortest form that
// reads back to the same value (NaN, +Inf, -Inf); enum cells by their text
// when the field's configuration names it; text and JSON with control
// characters escaped (\n, \t, \x1b) and invalid UTF-8 as U+FFFD.
//
// Long cells are cut to max_cell display columns, the last one an ellipsis;
// a table wider than width is wrapped into blocks of fields that fit, each
// block headed "(fields 3-5 of 9)", the time field of a time series repeated
// in each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/frame.h"

namespace ombrel::querytool {

struct TableStyle {
  size_t width = 0;      // wrap at this many columns; 0: never
  size_t max_cell = 0;   // cut longer cells; 0: never
  int64_t max_rows = -1; // show at most this many rows; -1: all
};

// The text of cell rowIdx of a field, nullopt for a null cell: the table's
// form without escaping (CSV writes it quoted as needed).
std::optional<std::string> CellText(const Field& field, size_t rowIdx);

// "int8", "*float64", "time.Time", ...: the field type as tables show it.
std::string TypeText(FieldType type);

// The name of a field and, when it has labels, " {a=1, b=2}": a CSV header.
std::string FieldTitle(const Field& field);

// Display columns taken by UTF-8 text on a terminal (wide East Asian
// characters 2, combining marks 0, every other code point 1).
size_t DisplayWidth(std::string_view text);

// text cut to at most max display columns, ending in "…" when cut.
std::string CutToWidth(std::string_view text, size_t max);

// Control characters escaped (\n, \r, \t, \xNN), invalid UTF-8 as U+FFFD.
std::string EscapeForTerminal(std::string_view text);

// The frame's fields and rows as an aligned table (see above), each line
// ended by a line feed; "(no fields)" for a frame without fields.
std::string RenderTable(const Frame& frame, const TableStyle& style);

// The frame as CSV (RFC 4180, CRLF-free: lines end in a line feed): a header
// of FieldTitle, then one line per row; null cells empty, empty text quoted
// (""); fields quoted when they hold a comma, a quotation mark, a line break
// or leading or trailing spaces.
std::string RenderCsv(const Frame& frame);

}  // namespace ombrel::querytool

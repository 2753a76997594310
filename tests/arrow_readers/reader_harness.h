// Runs the independent Arrow readers (pyarrow and the apache-arrow npm
// package, installed by scripts/setup.d/20-arrow-readers.sh) over files that
// our encoder wrote, and returns what each reader saw, in the description
// form documented in read_pyarrow.py.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace ombrel::testing {

enum class ArrowReader { kPyArrow, kArrowJs };

std::string ReaderName(ArrowReader reader);

// Writes each file (base name -> bytes) into a fresh temporary directory,
// runs the reader once over all of them and returns its output, a JSON object
// keyed by base name. On failure to run the reader, returns a JSON string
// holding the reason.
nlohmann::json ReadWithReader(ArrowReader reader, const std::map<std::string, std::string>& files);

// Runs a Python script of tests/arrow_readers in the readers' virtual
// environment (pyarrow) over the files, written as ReadWithReader writes
// them, and returns its output parsed as JSON (a JSON string with the reason
// when it did not run).
nlohmann::json RunPythonScript(const std::string& script, const std::map<std::string, std::string>& files);

// Hex of a float's IEEE bits, as the readers print float values.
std::string FloatBits(float f);
std::string DoubleBits(double d);
// Lower-case hex of bytes, as the readers print binary values.
std::string Hex(const std::string& bytes);

// One cell of a reader's description as text: null as "null", float64 in
// its shortest form, timestamps as UTC date and time joined by `dateTimeSep`
// with a trailing "Z", text as is, anything else as its JSON.
std::string CellText(const std::string& type, const nlohmann::json& v, char dateTimeSep = 'T');

}  // namespace ombrel::testing

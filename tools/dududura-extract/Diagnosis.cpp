#include "Diagnosis.h"

#include <absl/strings/str_split.h>

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Progress.h"
#include "tamsel/FeaHash.h"
#include "tamsel/utils.h"

namespace dududura_extract {

namespace {

using json = nlohmann::json;

// Whether converting `record` alone fails.
bool Fails(const tamsel::LibsvmExtractor& extractor, const json& record) {
  try {
    extractor.Extract(record);
    return false;
  } catch (...) {
    return true;
  }
}

struct SchemaField {
  size_t index;  // 0-based
  const char* what;
};
constexpr SchemaField kNumberFields[] = {
    {1, "slot id"}, {2, "bucket size"}, {3, "slot type"}};

// The library's text for converting `text` as the field is converted, or
// empty when it converts.
std::string ConversionError(const SchemaField& field, const std::string& text) {
  try {
    if (field.index == 1) {
      tamsel::TextToLong(text);
    } else {
      tamsel::TextToInt(text);
    }
  } catch (const std::invalid_argument& error) {
    return std::string("is not a number (") + error.what() + ")";
  } catch (const std::out_of_range& error) {
    return std::string("is out of range (") + error.what() + ")";
  }
  return "";
}

std::string FieldText(const std::string& where, const SchemaField& field,
                      const std::vector<std::string>& fields) {
  return where + ": field " + std::to_string(field.index + 1) + " (" +
         field.what + ") '" + fields[field.index] + "'";
}

// Names the field of a schema line that the library rejected, when the
// reason is one that the line alone shows.
std::string DescribeSchemaLine(const std::string& where,
                               const std::vector<std::string>& fields,
                               const std::string& library_text,
                               int32_t slot_digits) {
  if (fields.size() < 4) return library_text;  // the text names the line
  for (const SchemaField& field : kNumberFields) {
    const std::string error = ConversionError(field, fields[field.index]);
    if (!error.empty()) return FieldText(where, field, fields) + " " + error;
  }
  if (library_text == "Slot ID illegal.") {
    return FieldText(where, kNumberFields[0], fields) + ": " + library_text +
           " Every slot id must have " + std::to_string(slot_digits) +
           " characters, as on the first line, with no leading zero, plus "
           "sign or other characters.";
  }
  return library_text;
}

}  // namespace

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (const char* text) {
    return text != nullptr ? text : "unknown error";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown error";
  }
}

std::string DescribeRecordFailure(const tamsel::LibsvmExtractor& extractor,
                                  std::string_view record,
                                  const std::string& library_text) {
  const MuteLogs mute;
  json parsed;
  try {
    parsed = json::parse(record.begin(), record.end(), nullptr, true, false);
  } catch (...) {
    return library_text;  // the parser's text gives the line and column
  }
  if (!parsed.is_object()) return library_text;
  // The slots are visited in this order, and the first field that fails
  // stops the record: the first one that fails on its own is the culprit.
  for (const tamsel::FeaSlot* slot : extractor.GetFeaHash().GetSlotsInOrder()) {
    const auto field = parsed.find(slot->GetName());
    if (field == parsed.end()) continue;
    if (!Fails(extractor, json{{slot->GetName(), *field}})) continue;
    const std::string quoted = "'" + slot->GetName() + "'";
    if (library_text.find(quoted) != std::string::npos) return library_text;
    return "field " + quoted + ": " + library_text;
  }
  return library_text;
}

std::string DescribeSchemaFailure(const std::string& path,
                                  const std::string& library_text) {
  const MuteLogs mute;
  // Reads the file again as the library reads it, one line at a time into
  // an empty schema, until the same failure comes back.
  tamsel::FeaHash schema;
  std::ifstream file(path);
  std::string line;
  for (int64_t number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line == "\r") continue;
    const std::vector<std::string> fields = absl::StrSplit(line, ' ');
    const std::string where = path + ":" + std::to_string(number);
    try {
      schema.SchemaLineRegister(fields, where);
    } catch (...) {
      const std::string text = CurrentExceptionText();
      if (text != library_text) return library_text;
      return DescribeSchemaLine(where, fields, library_text,
                                schema.GetSlotDigits());
    }
  }
  return library_text;
}

}  // namespace dududura_extract

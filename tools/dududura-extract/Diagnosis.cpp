#include "Diagnosis.h"

#include <absl/strings/str_split.h>

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "Progress.h"
#include "tamsel/FeaHash.h"
#include "tamsel/FeaSlot.h"
#include "tamsel/FeaValue.h"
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

constexpr const char* kContinuousBucketText =
    "Continuous feature's hash-bucket size must be 1";

// The library's text for converting a number text as a continuous or vector
// value does, or empty when it converts.
std::string NumberTextError(const std::string& text) {
  try {
    tamsel::FeaValue(text, 1);
  } catch (const std::invalid_argument&) {
    return "is not a number";
  } catch (const std::out_of_range&) {
    return "is out of the range of a 32-bit float";
  } catch (...) {
  }
  return "";
}

// What a user can act on for a field whose value failed in `slot` with
// `library_text`, or `library_text` itself.
std::string ExplainFieldFailure(const tamsel::FeaSlot& slot, const json& value,
                                const std::string& library_text) {
  const int8_t type = slot.GetType();
  const int32_t bucket_size = slot.GetBucketSize();
  // The library's text blames the value; the schema is at fault.
  if (type == tamsel::kContinuousSlot && bucket_size != 1 &&
      library_text == kContinuousBucketText) {
    return "the slot is misdeclared: a continuous slot must have bucket "
           "size 1, the schema gives " +
           std::to_string(bucket_size) + " (" + library_text + ")";
  }
  if (value.is_array() && value.empty() && type == tamsel::kVectorSlot) {
    return "a vector of " + std::to_string(bucket_size) +
           " numbers is expected, got an empty list";
  }
  if (library_text != "stof") return library_text;
  // A text that does not read as a number: the value, or the first such
  // element of a list.
  if (value.is_string()) {
    const std::string error = NumberTextError(value.get<std::string>());
    if (!error.empty()) return "'" + value.get<std::string>() + "' " + error;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) continue;
      const std::string error = NumberTextError(value[i].get<std::string>());
      if (error.empty()) continue;
      return "element " + std::to_string(i + 1) + " '" +
             value[i].get<std::string>() + "' " + error;
    }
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
  for (const tamsel::FeaSlot* slot : *extractor.GetFeaHash().GetSlots()) {
    const auto field = parsed.find(slot->GetName());
    if (field == parsed.end()) continue;
    if (!Fails(extractor, json{{slot->GetName(), *field}})) continue;
    const std::string quoted = "'" + slot->GetName() + "'";
    const std::string text = ExplainFieldFailure(*slot, *field, library_text);
    if (text.find(quoted) != std::string::npos) return text;
    return "field " + quoted + ": " + text;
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

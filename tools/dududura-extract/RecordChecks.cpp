#include "RecordChecks.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace dududura_extract {

namespace {

// JSON's white space.
constexpr const char* kJsonSpace = " \t\n\r";
// The first record's fields that the missing-label error lists.
constexpr size_t kFieldsListed = 8;

bool Contains(std::string_view text, std::string_view part) {
  return memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The kind of the JSON text that starts with `first`, as an error names it.
const char* KindStartingWith(char first) {
  switch (first) {
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// Whether `name` is written as a key with no escape, as it is.
bool NeedsNoEscape(const std::string& name) {
  for (const char c : name) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// A record the library has parsed already, parsed again for the checks
// (their rare, slow part).
nlohmann::json Parse(std::string_view record) {
  return nlohmann::json::parse(record.begin(), record.end(), nullptr, true,
                               false);
}

// Whether a field of `record` may hold a boolean or an object. Cheap and
// never wrong when it says no: the text of a boolean holds "true" or
// "false", an object inside the record a second '{'.
bool MayHoldIgnoredValue(std::string_view record) {
  if (Contains(record, "true") || Contains(record, "false")) return true;
  const size_t opening = record.find('{');
  return opening != std::string_view::npos &&
         std::memchr(record.data() + opening + 1, '{',
                     record.size() - opening - 1) != nullptr;
}

}  // namespace

void RunFindings::Add(const BatchFindings& batch, const std::string& name,
                      uint64_t first_line) {
  const auto where = [&](size_t at) {
    return name + ":" + std::to_string(first_line + at);
  };
  if (batch.unlabelled.count > 0) {
    if (unlabelled.count == 0) {
      unlabelled.first = where(batch.unlabelled.first);
      first_fields = batch.first_fields;
    }
    unlabelled.count += batch.unlabelled.count;
  }
  if (ignored.size() < batch.ignored.size()) {
    ignored.resize(batch.ignored.size());
  }
  for (size_t slot = 0; slot < batch.ignored.size(); ++slot) {
    const FirstAndCount& found = batch.ignored[slot];
    if (found.count == 0) continue;
    if (ignored[slot].count == 0) ignored[slot].first = where(found.first);
    ignored[slot].count += found.count;
  }
}

RecordChecker::RecordChecker(const tamsel::LibsvmExtractor& extractor,
                             const std::string& label)
    : label_(label),
      quoted_label_(NeedsNoEscape(label) ? "\"" + label + "\"" : "") {
  for (const tamsel::FeaSlot* slot : extractor.GetFeaHash().GetSlotsInOrder()) {
    slot_names_.push_back(slot->GetName());
  }
}

std::string RecordChecker::Check(std::string_view record,
                                 std::string_view line, size_t at,
                                 BatchFindings& findings) const {
  // A record without the label field, and one that is no object, give the
  // label text "null"; a label field gives it only for the string "null".
  if (line.substr(0, 5) == "null ") {
    const size_t start = record.find_first_not_of(kJsonSpace);
    if (start != std::string_view::npos && record[start] != '{') {
      return std::string("a record must be a JSON object, got ") +
             KindStartingWith(record[start]);
    }
    if (LacksLabel(record)) {
      if (findings.unlabelled.count == 0) {
        const nlohmann::ordered_json fields = nlohmann::ordered_json::parse(
            record.begin(), record.end(), nullptr, true, false);
        for (const auto& field : fields.items()) {
          findings.first_fields.push_back(field.key());
        }
      }
      findings.unlabelled.Note(at);
    }
  }
  if (MayHoldIgnoredValue(record)) NoteIgnoredValues(record, at, findings);
  return "";
}

bool RecordChecker::LacksLabel(std::string_view record) const {
  // Without an escape in the record, a key is written as it is.
  if (!quoted_label_.empty() && record.find('\\') == std::string_view::npos &&
      !Contains(record, quoted_label_)) {
    return true;
  }
  return !Parse(record).contains(label_);
}

void RecordChecker::NoteIgnoredValues(std::string_view record, size_t at,
                                      BatchFindings& findings) const {
  const nlohmann::json fields = Parse(record);
  for (size_t slot = 0; slot < slot_names_.size(); ++slot) {
    const auto field = fields.find(slot_names_[slot]);
    if (field == fields.end()) continue;
    // The library makes no feature of these, in any slot.
    if (!field->is_boolean() && !field->is_object()) continue;
    if (findings.ignored.empty()) findings.ignored.resize(slot_names_.size());
    findings.ignored[slot].Note(at);
  }
}

std::string NoLabelError(const std::string& label,
                         const std::vector<std::string>& first_fields) {
  std::string text = "no record has the label field '" + label + "' (";
  if (first_fields.empty()) return text + "the first record has no field)";
  text += "fields seen in the first record: ";
  for (size_t i = 0; i < first_fields.size() && i < kFieldsListed; ++i) {
    if (i > 0) text += ", ";
    text += first_fields[i];
  }
  if (first_fields.size() > kFieldsListed) text += ", …";
  return text + ")";
}

}  // namespace dududura_extract

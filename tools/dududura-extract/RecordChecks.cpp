#include "RecordChecks.h"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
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

bool HasByteOrderMark(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF";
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

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the byte at `at` of `text` follows a ':', white space aside.
bool FollowsColon(const char* text, size_t at) {
  while (at > 0 && IsJsonSpace(text[at - 1])) --at;
  return at > 0 && text[at - 1] == ':';
}

bool MayStartIgnoredValue(char c) { return c == 't' || c == 'f' || c == '{'; }

#ifdef __SSE2__
// Bit i set when byte i of the 16 at `text` is a 't', an 'f' or a '{'.
uint64_t ValueStarts16(const char* text) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i starts =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('t')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('f'))),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('{')));
  return static_cast<uint32_t>(_mm_movemask_epi8(starts));
}
#endif

#ifdef __SSE2__
// Whether a 't', 'f' or '{' among the 64 bytes from `at` on of `text`
// follows a ':'.
bool MayHoldIgnoredValue64(const char* text, size_t at) {
  const char* const block = text + at;
  uint64_t starts = ValueStarts16(block) | ValueStarts16(block + 16) << 16 |
                    ValueStarts16(block + 32) << 32 |
                    ValueStarts16(block + 48) << 48;
  for (; starts != 0; starts &= starts - 1) {
    if (FollowsColon(text, at + static_cast<size_t>(__builtin_ctzll(starts)))) {
      return true;
    }
  }
  return false;
}
#endif

// Whether a field of `record` may hold a boolean or an object: whether a
// 't', 'f' or '{' follows a ':'. Never wrong when it says no; a string
// holding such a pair makes it say yes. It runs on every record, so it looks
// at 64 bytes at a time where it can (SSE2 is part of every x86-64
// processor), the last 64 bytes overlapping the ones before.
bool MayHoldIgnoredValue(std::string_view record) {
  const char* const text = record.data();
  const size_t size = record.size();
#ifdef __SSE2__
  if (size >= 64) {
    for (size_t at = 0; at + 64 <= size; at += 64) {
      if (MayHoldIgnoredValue64(text, at)) return true;
    }
    return MayHoldIgnoredValue64(text, size - 64);
  }
#endif
  for (size_t at = 0; at < size; ++at) {
    if (MayStartIgnoredValue(text[at]) && FollowsColon(text, at)) return true;
  }
  return false;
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
  for (const tamsel::FeaSlot* slot : *extractor.GetFeaHash().GetSlots()) {
    slot_names_.push_back(slot->GetName());
  }
}

std::string RecordChecker::Check(std::string_view record, std::string_view line,
                                 size_t at, BatchFindings& findings) const {
  // A record without the label field, and one that is no object, give the
  // label text "null"; a label field gives it only for the string "null".
  if (line.substr(0, 5) == "null ") {
    // The JSON library reads past a byte order mark.
    const size_t start =
        record.find_first_not_of(kJsonSpace, HasByteOrderMark(record) ? 3 : 0);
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

std::string FindingsLine(const RunFindings& findings) {
  nlohmann::ordered_json line;
  line["unlabelled"] = {{"count", findings.unlabelled.count},
                        {"first", findings.unlabelled.first},
                        {"fields", findings.first_fields}};
  line["ignored"] = nlohmann::ordered_json::array();
  for (size_t slot = 0; slot < findings.ignored.size(); ++slot) {
    const RunFindings::Found& found = findings.ignored[slot];
    if (found.count == 0) continue;
    line["ignored"].push_back(
        {{"slot", slot}, {"count", found.count}, {"first", found.first}});
  }
  // An input named by bytes that are not UTF-8 must not fail the run.
  return "dududura-extract: findings: " +
         line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dududura_extract

// The mistakes that the library turns into ordinary-looking lines, caught by
// the tool after a record has converted: a record that is not a JSON object,
// a record without the label field, and a field whose value its slot ignores
// (a boolean or an object). Python keeps the library's behaviour; a user of
// the tool relies on its exit status and its summary instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/LibsvmExtractor.h"

namespace dududura_extract {

// A count of records and the place of the first of them.
struct FirstAndCount {
  uint64_t count = 0;
  size_t first = 0;  // in the batch

  void Note(size_t at) {
    if (count++ == 0) first = at;
  }
};

// What the checks found among the records of one batch that converted.
struct BatchFindings {
  FirstAndCount unlabelled;  // records without the label field
  // The fields of the batch's first record without the label field, in the
  // record's order.
  std::vector<std::string> first_fields;
  // Per slot in schema order, the records whose field the slot ignored;
  // empty while there is none.
  std::vector<FirstAndCount> ignored;
};

// The same for the whole run, each first record named "FILE:LINE".
struct RunFindings {
  struct Found {
    uint64_t count = 0;
    std::string first;
  };
  Found unlabelled;
  std::vector<std::string> first_fields;  // of the first record unlabelled
  std::vector<Found> ignored;             // per slot; empty while none

  // Adds the findings of a batch whose records come from the input `name`,
  // its first record at `first_line`.
  void Add(const BatchFindings& batch, const std::string& name,
           uint64_t first_line);
};

class RecordChecker {
 public:
  RecordChecker(const tamsel::LibsvmExtractor& extractor,
                const std::string& label);

  // `record` converted into `line`, at place `at` of its batch: returns why
  // the record must fail after all ("a record must be a JSON object, got an
  // array"), or empty when it stands, having noted in `findings` what else
  // it shows.
  std::string Check(std::string_view record, std::string_view line, size_t at,
                    BatchFindings& findings) const;

 private:
  bool LacksLabel(std::string_view record) const;
  void NoteIgnoredValues(std::string_view record, size_t at,
                         BatchFindings& findings) const;

  std::string label_;
  // The label as a key is written without escapes, quotes included; empty
  // when the name itself needs escapes.
  std::string quoted_label_;
  std::vector<std::string> slot_names_;  // in schema order
};

// The text of the setup error for a run whose records converted but none of
// which holds the label field `label`: "no record has the label field
// 'clicked' (fields seen in the first record: click, city, …)".
std::string NoLabelError(const std::string& label,
                         const std::vector<std::string>& first_fields);

// The line that --report-findings writes: "dududura-extract: findings: " and
// {"unlabelled": {"count": N, "first": "FILE:LINE", "fields": [...]},
//  "ignored": [{"slot": I, "count": N, "first": "FILE:LINE"}, ...]}, where
// "fields" are those of the first record without the label field, and
// "ignored" lists by schema position (from 0) the slots that ignored values.
std::string FindingsLine(const RunFindings& findings);

}  // namespace dududura_extract

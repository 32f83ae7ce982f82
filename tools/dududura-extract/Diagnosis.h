// Messages a user can act on, made after the library has failed: the library
// names neither the record field nor the schema line and field behind texts
// such as "stof" or "`json_val` error", and its texts must stay as they are
// for Python. These functions find the culprit by running the library again
// on smaller pieces, with its log lines muted, so the ordinary run pays
// nothing for them.
#pragma once

#include <string>
#include <string_view>

#include "tamsel/LibsvmExtractor.h"

namespace dududura_extract {

// The text to report for a record that failed with `library_text`:
// "field 'NAME': " and the library's text when one field of the record fails
// on its own and the text does not name it already; else the library's text.
std::string DescribeRecordFailure(const tamsel::LibsvmExtractor& extractor,
                                  std::string_view record,
                                  const std::string& library_text);

// The text to report for a schema file that failed to load with
// `library_text`: for a number that does not convert or a slot id that breaks
// the slot-id rule, "PATH:LINE: field N (WHAT) 'TEXT' ..."; else the library's
// text.
std::string DescribeSchemaFailure(const std::string& path,
                                  const std::string& library_text);

// The text of whatever the library threw, which may be a std::exception, a
// C string or a std::string. Call from inside a catch block.
std::string CurrentExceptionText();

}  // namespace dududura_extract

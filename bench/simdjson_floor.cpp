// The ceiling that the extractor's fast road is measured against: parses
// every line of a JSON-lines file with simdjson's DOM parser, as the fast road
// does (the line copied into a reused padded buffer, one parser reused from
// line to line), and touches every field: each key, each number, each string's
// bytes and each array element.
//
//   simdjson_floor FILE [REPEAT]
//
// The file is read into memory first, and the fastest of REPEAT passes
// (default 3) over every non-empty line is reported (floor_main.h).
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "floor_main.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Adds something of every value to `sum`, so that nothing is skipped.
void Touch(element value, size_t* sum) {
  switch (value.type()) {
    case element_type::OBJECT: {
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair field : object) {
        *sum += field.key.size();
        Touch(field.value, sum);
      }
      return;
    }
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (const element item : array) Touch(item, sum);
      return;
    }
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      *sum += text.size() +
              (text.empty() ? 0 : static_cast<unsigned char>(text[0]));
      return;
    }
    case element_type::INT64:
      *sum += static_cast<size_t>(value.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      *sum += static_cast<size_t>(value.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      *sum += static_cast<size_t>(value.get_double().value_unsafe() * 8);
      return;
    case element_type::BOOL:
      *sum += value.get_bool().value_unsafe() ? 1 : 0;
      return;
    case element_type::NULL_VALUE:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded;
  return RunFloor(
      "simdjson_floor", argc, argv, [&](const std::vector<std::string>& lines) {
        size_t longest = 0;
        for (const std::string& line : lines) {
          longest = std::max(longest, line.size());
        }
        padded.reset(new char[longest + simdjson::SIMDJSON_PADDING]);
        return [&](const std::string& line, size_t* checksum) {
          std::memcpy(padded.get(), line.data(), line.size());
          std::memset(padded.get() + line.size(), 0,
                      simdjson::SIMDJSON_PADDING);
          const auto parsed = parser.parse(padded.get(), line.size(), false);
          if (parsed.error() != simdjson::SUCCESS) {
            std::cerr << "simdjson_floor: "
                      << simdjson::error_message(parsed.error()) << "\n";
            return false;
          }
          Touch(parsed.value_unsafe(), checksum);
          return true;
        };
      });
}

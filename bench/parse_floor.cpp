// The floor of the extractor's own work: parses every line of a JSON-lines file
// with nlohmann::json::parse as LibsvmExtractor::Extract does (no callback,
// exceptions on, comments not allowed), and nothing else.
//
//   parse_floor FILE [REPEAT]
//
// The file is read into memory first, and the fastest of REPEAT passes
// (default 3) over every non-empty line is reported (floor_main.h).
#include <nlohmann/json.hpp>
#include <string>

#include "floor_main.h"

int main(int argc, char** argv) {
  return RunFloor("parse_floor", argc, argv,
                  [](const std::vector<std::string>&) {
                    return [](const std::string& line, size_t* checksum) {
                      const nlohmann::json record =
                          nlohmann::json::parse(line, nullptr, true, false);
                      // Keeps the parse from being optimised away.
                      *checksum += record.size();
                      return true;
                    };
                  });
}

// The command line of dududura-extract.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dududura_extract {

struct Options {
  std::string schema;
  std::string label;
  bool index = false;
  int jobs = 0;         // worker threads; 0 until parsed
  std::string output;   // empty or "-": stdout
  std::string rejects;  // empty: stop at the first failing record
  std::string vocab;    // empty: no vocabulary
  uint64_t vocab_min_count = 1;
  std::string stats;  // empty: no stats report
  bool quiet = false;
  bool verbose = false;
  // For a program that runs the tool on parts of one run (the Spark job):
  // the findings of the record checks go to stderr as one line of JSON, for
  // it to add up, instead of the warnings about them, and a run in which no
  // record has the label field does not fail.
  bool report_findings = false;
  std::vector<std::string> inputs;  // empty: stdin
};

// Exit statuses, as documented in --help.
constexpr int kExitOk = 0;
constexpr int kExitSetup = 1;
constexpr int kExitRecordFailed = 2;
constexpr int kExitRejected = 3;
// The reader of stdout has gone (`| head`): the process ends as SIGPIPE
// would end it, which shells report as 141.
constexpr int kExitOutputClosed = 128 + 13;

// Parses the command line into `options`. Returns -1 when the run should go
// ahead, else the status to exit with (after --help, --version or a usage
// error, which has been reported on stderr).
int ParseCommandLine(int argc, char** argv, Options& options);

// The number of cores this process may run on.
int AvailableCores();

}  // namespace dududura_extract

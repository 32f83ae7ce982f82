#include "Command.h"

#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Diagnosis.h"
#include "Errors.h"
#include "Input.h"
#include "Output.h"
#include "Pipeline.h"
#include "Progress.h"
#include "RecordChecks.h"
#include "Report.h"
#include "Tally.h"
#include "tamsel/LibsvmExtractor.h"

namespace dududura_extract {

namespace {

// The default logger of this process, which the library logs through,
// writes to stderr through the progress display: its warnings and errors by
// default, every line with --verbose, none with --quiet. The tool's own
// warnings go through a logger of their own on the same sink. When the run
// is over both write to stderr directly again.
class StderrLogger {
 public:
  StderrLogger(Progress& progress, const Options& options)
      : stderr_sink_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()),
        library_level_(options.quiet     ? spdlog::level::off
                       : options.verbose ? spdlog::level::trace
                                         : spdlog::level::warn) {
    const std::shared_ptr<spdlog::sinks::sink> sink =
        progress.LogSink(stderr_sink_);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    spdlog::set_level(library_level_);
    tool_ = std::make_shared<spdlog::logger>("", sink);
  }
  ~StderrLogger() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", stderr_sink_));
    spdlog::set_level(library_level_);
  }
  spdlog::logger& Tool() { return *tool_; }

 private:
  std::shared_ptr<spdlog::sinks::sink> stderr_sink_;
  spdlog::level::level_enum library_level_;
  std::shared_ptr<spdlog::logger> tool_;
};

// The library reads a schema it cannot open as an empty one: make sure the
// file is there and readable first, without opening it (a named pipe can be
// read only once, by the library).
void CheckSchemaReadable(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || access(path.c_str(), R_OK) != 0) {
    throw SetupError(WithErrno("cannot read schema " + path, errno));
  }
  if (S_ISDIR(info.st_mode)) {
    throw SetupError("cannot read schema " + path + ": Is a directory");
  }
}

// A side output (rejects, vocabulary, stats) that is the process's stdout
// would mix with the lines.
void CheckNotStdout(const std::string& path, const std::string& role) {
  struct stat side;
  struct stat out;
  if (stat(path.c_str(), &side) == 0 && !S_ISREG(side.st_mode) &&
      fstat(STDOUT_FILENO, &out) == 0 && side.st_dev == out.st_dev &&
      side.st_ino == out.st_ino) {
    throw SetupError("the " + role + " " + path +
                     " is stdout, which carries the libsvm lines");
  }
}

std::unique_ptr<tamsel::LibsvmExtractor> LoadExtractor(const Options& options) {
  try {
    return std::make_unique<tamsel::LibsvmExtractor>(
        options.schema, options.label, options.index);
  } catch (...) {
    // The library throws plain strings as well as exceptions.
    const std::string text = CurrentExceptionText();
    // Reading the schema again to find the failing line needs a regular
    // file: a named pipe has been read.
    struct stat info;
    const bool regular =
        stat(options.schema.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    throw SetupError(
        "cannot load schema " + options.schema + ": " +
        (regular ? DescribeSchemaFailure(options.schema, text) : text));
  }
}

// Libsvm readers take ids as positive 32-bit integers; feature hashes can be
// far larger, dense indices never are.
void WarnAboutIds(const tamsel::LibsvmExtractor& extractor,
                  const Options& options, spdlog::logger& log) {
  const tamsel::FeaHash& schema = extractor.GetFeaHash();
  if (schema.GetSlots()->empty()) {
    log.warn(
        "Schema '{0}' defines no feature: every line will hold the label "
        "alone.",
        options.schema);
    return;
  }
  if (options.index) return;
  int64_t largest = std::numeric_limits<int64_t>::min();
  int64_t smallest = std::numeric_limits<int64_t>::max();
  for (const tamsel::FeaSlot* slot : *schema.GetSlots()) {
    // A negative slot id makes the hashes fall as the bucket grows.
    for (const int32_t bucket : {0, slot->GetLargestBucketID()}) {
      try {
        const int64_t id = schema.ComposeFeaHash(slot->GetSlotID(), bucket);
        largest = std::max(largest, id);
        smallest = std::min(smallest, id);
      } catch (...) {
        // The schema load already rejects hashes beyond 64 bits.
      }
    }
  }
  if (largest > std::numeric_limits<int32_t>::max()) {
    log.warn(
        "Feature ids reach {0}, above 2147483647, the largest id that libsvm "
        "readers (svm-train, scikit-learn's load_svmlight_file, Spark) read; "
        "use --index to write dense ids 1, 2, 3, ... instead.",
        largest);
  }
  if (smallest < 0) {
    log.warn(
        "Feature ids go down to {0}, below 0, which libsvm readers reject; use "
        "--index to write dense ids 1, 2, 3, ... instead.",
        smallest);
  }
}

// "PATH:LINE" of the schema line that declares `name` (the first one: a
// name declared again is skipped), or PATH when the file cannot be read
// again (a named pipe has been read).
std::string SchemaLineOf(const std::string& path, const std::string& name) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return path;
  std::ifstream file(path);
  std::string line;
  for (int64_t number = 1; std::getline(file, line); ++number) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      return path + ":" + std::to_string(number);
    }
  }
  return path;
}

// A continuous slot whose bucket size is not 1 loads, and then fails every
// record that holds its field.
void WarnAboutSlots(const tamsel::LibsvmExtractor& extractor,
                    const Options& options, spdlog::logger& log) {
  for (const tamsel::FeaSlot* slot : *extractor.GetFeaHash().GetSlots()) {
    if (slot->GetType() != tamsel::kContinuousSlot ||
        slot->GetBucketSize() == 1) {
      continue;
    }
    log.warn(
        "{0}: slot '{1}' is continuous with bucket size {2}, but a continuous "
        "slot must have bucket size 1: every record holding the field '{1}' "
        "will fail.",
        SchemaLineOf(options.schema, slot->GetName()), slot->GetName(),
        slot->GetBucketSize());
  }
}

// An output that is also an input would replace it.
void CheckNotAnInput(const OutputFile& output,
                     const std::vector<InputFile>& inputs) {
  for (const InputFile& input : inputs) {
    if (input.size >= 0 && output.SameFile(input.device, input.inode)) {
      throw SetupError("output " + output.Name() + " is also the input " +
                       input.name);
    }
  }
}

struct Outputs {
  std::unique_ptr<OutputFile> lines;
  std::unique_ptr<OutputFile> rejects;  // null without --rejects
  std::unique_ptr<OutputFile> vocab;    // null without --vocab
  std::unique_ptr<OutputFile> stats;    // null without --stats

  // The files besides the lines, each at most once.
  std::vector<OutputFile*> Side() const {
    std::vector<OutputFile*> side;
    for (OutputFile* file : {rejects.get(), vocab.get(), stats.get()}) {
      if (file != nullptr) side.push_back(file);
    }
    return side;
  }
};

// A file beside the lines, named by `option`: never stdout, never a file
// that another output or an input already is.
struct SideOption {
  const char* option;   // "--rejects"
  const char* role;     // "rejects file", as messages name it
  const char* example;  // "bad.jsonl"
};

std::unique_ptr<OutputFile> OpenSideOutput(
    const std::string& path, const SideOption& side, const Outputs& outputs,
    const std::vector<InputFile>& inputs) {
  const std::string option = side.option;
  const std::string role = side.role;
  if (path == "-") {
    throw SetupError(option +
                     " - is not allowed: stdout carries the libsvm lines; "
                     "give the " +
                     role + " a name (e.g. " + option + " " + side.example +
                     ")");
  }
  CheckNotStdout(path, role);
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, role);
  if (file->SameTarget(*outputs.lines)) {
    throw SetupError("the " + role + " " + file->Name() +
                     " is also the output");
  }
  for (const OutputFile* other : outputs.Side()) {
    if (file->SameTarget(*other)) {
      throw SetupError("the " + role + " " + file->Name() + " is also the " +
                       "file of another option");
    }
  }
  CheckNotAnInput(*file, inputs);
  return file;
}

Outputs OpenOutputs(const Options& options,
                    const std::vector<InputFile>& inputs) {
  Outputs outputs;
  outputs.lines = options.output.empty() || options.output == "-"
                      ? OutputFile::Stdout()
                      : OutputFile::Open(options.output, "output");
  if (!options.rejects.empty()) {
    outputs.rejects = OpenSideOutput(options.rejects,
                                     {"--rejects", "rejects file", "bad.jsonl"},
                                     outputs, inputs);
  }
  if (!options.vocab.empty()) {
    outputs.vocab = OpenSideOutput(options.vocab,
                                   {"--vocab", "vocabulary file", "vocab.tsv"},
                                   outputs, inputs);
  }
  if (!options.stats.empty()) {
    outputs.stats =
        OpenSideOutput(options.stats, {"--stats", "stats file", "stats.json"},
                       outputs, inputs);
  }
  CheckNotAnInput(*outputs.lines, inputs);
  return outputs;
}

// "1 value", "2 values".
std::string Counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Whether records converted and none of them holds the label field.
bool NoRecordLabelled(const RunResult& result) {
  return result.counts.written > 0 &&
         result.findings.unlabelled.count == result.counts.written;
}

// The warnings about what the run let through, before the summary.
void WarnAboutFindings(const RunResult& result, const Options& options,
                       const tamsel::LibsvmExtractor& extractor,
                       Progress& progress) {
  const RunFindings& findings = result.findings;
  if (findings.unlabelled.count > 0 && !NoRecordLabelled(result)) {
    progress.Remark(
        "dududura-extract: warning: " +
        Counted(findings.unlabelled.count, "record has", "records have") +
        " no label field '" + options.label + "', the first at " +
        findings.unlabelled.first + "; their lines start with 'null'");
  }
  size_t i = 0;
  for (const tamsel::FeaSlot* slot : *extractor.GetFeaHash().GetSlots()) {
    if (i == findings.ignored.size()) break;
    const RunFindings::Found& found = findings.ignored[i++];
    if (found.count == 0) continue;
    progress.Remark("dududura-extract: warning: slot '" + slot->GetName() +
                    "' ignored " + Counted(found.count, "value", "values") +
                    " (a boolean or an object adds no feature), the first "
                    "at " +
                    found.first);
  }
}

int ExitStatus(const RunResult& result) {
  switch (result.end) {
    case RunEnd::kCompleted:
      return result.counts.rejected > 0 ? kExitRejected : kExitOk;
    case RunEnd::kRecordFailed:
      return kExitRecordFailed;
    case RunEnd::kOutputClosed:
      return kExitOutputClosed;
    case RunEnd::kIoError:
      break;
  }
  return kExitSetup;
}

// Writes the vocabulary and the stats report of a run that is kept; a
// failed write makes the run fail. Returns the final exit status.
int WriteReports(const Options& options, const Outputs& outputs,
                 const Tally* tally, const RunFindings& findings, int status,
                 Progress& progress) {
  if (tally == nullptr || (status != kExitOk && status != kExitRejected)) {
    return status;
  }
  std::vector<SlotStats> stats = outputs.stats
                                     ? SummarizeSlots(*tally, options.jobs)
                                     : std::vector<SlotStats>();
  for (size_t i = 0; i < stats.size() && i < findings.ignored.size(); ++i) {
    stats[i].ignored_values = findings.ignored[i].count;
  }
  try {
    if (outputs.vocab) {
      WriteVocab(*tally, options.vocab_min_count, *outputs.vocab, options.jobs);
    }
    if (outputs.stats) outputs.stats->Write(StatsJson(*tally, stats));
  } catch (const IoError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    return kExitSetup;
  }
  if (outputs.stats && !options.quiet) {
    for (const std::string& line : StatsTable(*tally, stats)) {
      progress.Message(line);
    }
  }
  return status;
}

// Closes the outputs and, when the run is kept, moves them in place; returns
// the final exit status.
int FinishOutputs(Outputs& outputs, int status, Progress& progress) {
  const std::vector<OutputFile*> side = outputs.Side();
  try {
    outputs.lines->Close();
    for (OutputFile* file : side) file->Close();
  } catch (const IoError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    status = kExitSetup;
  }
  const bool keep = status == kExitOk || status == kExitRejected;
  try {
    for (OutputFile* file : side) file->Finish(keep);
    outputs.lines->Finish(keep);
  } catch (const IoError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    outputs.lines->Finish(false);
    status = kExitSetup;
  }
  return status;
}

}  // namespace

int Run(const Options& options) {
  InstallOutputSignalHandlers();
  Progress progress(!options.quiet && isatty(STDERR_FILENO) == 1,
                    !options.quiet);
  StderrLogger logger(progress, options);

  std::vector<InputFile> inputs;
  std::unique_ptr<tamsel::LibsvmExtractor> extractor;
  Outputs outputs;
  try {
    CheckSchemaReadable(options.schema);
    inputs = CheckInputs(options.inputs);
    extractor = LoadExtractor(options);
    WarnAboutIds(*extractor, options, logger.Tool());
    WarnAboutSlots(*extractor, options, logger.Tool());
    outputs = OpenOutputs(options, inputs);
  } catch (const SetupError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    return kExitSetup;
  }

  LineReader reader(inputs, &progress.Reading());
  TallyWants wants;
  wants.vocab = !options.vocab.empty();
  wants.stats = !options.stats.empty();
  Pipeline pipeline(*extractor, options.label, reader, *outputs.lines,
                    outputs.rejects.get(), progress, options.jobs, wants);
  progress.Start(TotalSize(inputs));
  const RunResult result = pipeline.Run();
  int status = ExitStatus(result);
  if ((status == kExitOk || status == kExitRejected) &&
      NoRecordLabelled(result) && !options.report_findings) {
    // Every line starts with "null": nothing a model can learn from.
    progress.Message("dududura-extract: error: " +
                     NoLabelError(options.label, result.findings.first_fields));
    status = kExitSetup;
  }
  std::unique_ptr<Tally> tally;
  try {
    tally = pipeline.TakeTally();
  } catch (const std::exception& error) {
    // Out of memory, or more distinct values than a slot can count: the
    // reports cannot be written, so the run fails and keeps nothing.
    progress.Message(
        "dududura-extract: error: cannot count for --stats and "
        "--vocab: " +
        std::string(error.what()));
    status = kExitSetup;
  }
  status = WriteReports(options, outputs, tally.get(), result.findings, status,
                        progress);
  status = FinishOutputs(outputs, status, progress);
  // A reader that has gone wants no more text: no summary either.
  if (status != kExitOutputClosed && options.report_findings) {
    progress.Message(FindingsLine(result.findings));
  } else if (status != kExitOutputClosed) {
    WarnAboutFindings(result, options, *extractor, progress);
  }
  progress.Finish(result.counts, status != kExitOutputClosed);
  return status;
}

}  // namespace dududura_extract

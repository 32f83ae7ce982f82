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
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Errors.h"
#include "Input.h"
#include "Output.h"
#include "Pipeline.h"
#include "Progress.h"
#include "tamsel/LibsvmExtractor.h"

namespace dududura_extract {

std::string WithErrno(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

namespace {

// The default logger of this process writes to stderr, through the progress
// display; when the run is over it writes to stderr directly again.
class StderrLogger {
 public:
  StderrLogger(Progress& progress, bool quiet)
      : stderr_sink_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()) {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", progress.LogSink(stderr_sink_)));
    if (quiet) spdlog::set_level(spdlog::level::warn);
  }
  ~StderrLogger() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", stderr_sink_));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> stderr_sink_;
};

// The library reads a schema it cannot open as an empty one: make sure the
// file is there and readable first.
void CheckSchemaReadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    const int error_number = errno;
    if (fd >= 0) close(fd);
    throw SetupError(WithErrno("cannot read schema " + path, error_number));
  }
  close(fd);
  if (S_ISDIR(info.st_mode)) {
    throw SetupError("cannot read schema " + path + ": Is a directory");
  }
}

std::unique_ptr<tamsel::LibsvmExtractor> LoadExtractor(const Options& options) {
  const std::string prefix = "cannot load schema " + options.schema + ": ";
  // The library throws plain strings as well as exceptions.
  try {
    return std::make_unique<tamsel::LibsvmExtractor>(
        options.schema, options.label, options.index);
  } catch (const std::exception& error) {
    throw SetupError(prefix + error.what());
  } catch (const char* text) {
    throw SetupError(prefix + (text != nullptr ? text : "unknown error"));
  } catch (const std::string& text) {
    throw SetupError(prefix + text);
  }
}

// Libsvm readers take ids as positive 32-bit integers; feature hashes can be
// far larger, dense indices never are.
void WarnAboutIds(const tamsel::LibsvmExtractor& extractor,
                  const Options& options) {
  const tamsel::FeaHash& schema = extractor.GetFeaHash();
  if (schema.GetSlotsInOrder().empty()) {
    spdlog::warn(
        "Schema '{0}' defines no feature: every line will hold the label "
        "alone.",
        options.schema);
    return;
  }
  if (options.index) return;
  int64_t largest = std::numeric_limits<int64_t>::min();
  int64_t smallest = std::numeric_limits<int64_t>::max();
  for (const tamsel::FeaSlot* slot : schema.GetSlotsInOrder()) {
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
    spdlog::warn(
        "Feature ids reach {0}, above 2147483647, the largest id that libsvm "
        "readers (svm-train, scikit-learn's load_svmlight_file, Spark) read; "
        "use --index to write dense ids 1, 2, 3, ... instead.",
        largest);
  }
  if (smallest < 0) {
    spdlog::warn(
        "Feature ids go down to {0}, below 0, which libsvm readers reject; use "
        "--index to write dense ids 1, 2, 3, ... instead.",
        smallest);
  }
}

// An output that is also an input would be emptied before it is read.
void CheckNotAnInput(const OutputFile& output,
                     const std::vector<InputFile>& inputs) {
  for (const InputFile& input : inputs) {
    if (input.size >= 0 && output.SameFile(input.device, input.inode)) {
      throw SetupError("output " + output.Name() + " is also the input " +
                       input.name);
    }
  }
}

}  // namespace

int Run(const Options& options) {
  Progress progress(!options.quiet && isatty(STDERR_FILENO) == 1,
                    !options.quiet);
  StderrLogger logger(progress, options.quiet);

  std::vector<InputFile> inputs;
  std::unique_ptr<tamsel::LibsvmExtractor> extractor;
  std::unique_ptr<OutputFile> output;
  std::unique_ptr<OutputFile> rejects;
  try {
    CheckSchemaReadable(options.schema);
    inputs = CheckInputs(options.inputs);
    extractor = LoadExtractor(options);
    WarnAboutIds(*extractor, options);
    output = options.output.empty() || options.output == "-"
                 ? OutputFile::Stdout()
                 : OutputFile::Open(options.output, "output");
    try {
      if (!options.rejects.empty()) {
        rejects = OutputFile::Open(options.rejects, "rejects file");
        if (output->SameFile(rejects->Device(), rejects->Inode())) {
          throw SetupError("the rejects file " + rejects->Name() +
                           " is also the output");
        }
        CheckNotAnInput(*rejects, inputs);
      }
      CheckNotAnInput(*output, inputs);
      output->Commit();
      if (rejects) rejects->Commit();
    } catch (const SetupError&) {
      output->Discard();
      if (rejects) rejects->Discard();
      throw;
    }
  } catch (const SetupError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    return kExitSetup;
  }

  LineReader reader(inputs, &progress.Reading());
  Pipeline pipeline(*extractor, reader, *output, rejects.get(), progress,
                    options.jobs);
  progress.Start(TotalSize(inputs));
  RunResult result = pipeline.Run();
  try {
    output->Close();
    if (rejects) rejects->Close();
  } catch (const IoError& error) {
    progress.Message("dududura-extract: error: " + std::string(error.what()));
    result.end = RunEnd::kIoError;
  }
  progress.Finish(result.counts);

  switch (result.end) {
    case RunEnd::kCompleted:
      return result.counts.rejected > 0 ? kExitRejected : kExitOk;
    case RunEnd::kRecordFailed:
      return kExitRecordFailed;
    case RunEnd::kIoError:
      break;
  }
  return kExitSetup;
}

}  // namespace dududura_extract

/*
 * Turns the command line into an Options object and holds the help text. The options are bound by
 * reference to the caller's Options, so parsing writes straight into its members; the core count
 * is worked out first because it serves both as the default number of jobs and as a number shown
 * in the help. Help, version and usage errors all leave the parser as exceptions, which end here
 * as an exit status, while a command line that parses gives -1. Only the text of the arguments is
 * checked: no file named in them is opened.
 */
#include "Options.h"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <thread>

namespace dududura_extract {

namespace {

// Line breaks are placed by hand: adjacent literals are joined as they stand, so a break appears
// only where \n is written, and "line " followed by "that\n" prints as one line.
constexpr const char* kDescription =
    "Converts JSON records, one per line, into libsvm training lines with a\n"
    "dududura schema, on every core. Each record becomes exactly the line "
    "that\n"
    "LibsvmExtractor.Extract returns for it, followed by a newline, in input\n"
    "order whatever the number of threads.\n";

constexpr const char* kFooter =
    R"(Input: one JSON object per line; a last line without a newline and lines
ending with CRLF are read as well. Blank lines (empty or white space only)
are skipped, counted and give no output line. A line that is not a JSON
object (an array, a number, a pretty-printed file's first line, a CSV
line) is a failing record.

Checks: a run in which no record holds the --label field fails with
status 1 and names the fields of the first record. Records without the
label field (their lines start with 'null') and fields whose value their
slot ignores (a boolean or an object, which adds no feature) are counted:
warnings before the summary give each count and its first FILE:LINE.

Bad records: by default the first record that fails stops the run with
'FILE:LINE: <error>' on stderr (FILE is the input path, or <stdin>; LINE
counts from 1 in that input; the error names the failing field, e.g.
data.jsonl:601: field 'price': 'cheap' is not a number); stdout then holds every line of the
records before it, complete, and nothing after, and an -o FILE is left as
it was. With --rejects, each failing record is reported the same way,
copied unchanged to the rejects file, and the run goes on.

Output: with -o FILE (and for --rejects FILE) the lines go to a temporary
file beside FILE, which replaces FILE only when the run ends with status 0
or 3. Any other end (an error, a failing record, SIGINT, SIGTERM, SIGHUP)
leaves a previous FILE untouched and removes the temporary file; only
SIGKILL or a crash can leave a '.FILE.tmp-XXXXXX' behind. Stdout, and an
-o that is a device or a named pipe (e.g. /dev/null), are written as they
go. A write that fails (a full disk, /dev/full) is an error.

Vocabulary and stats: --vocab FILE writes one tab-separated row per
distinct value seen in a discrete slot (each element of a list counts):
'id feature slot bucket value count', where id is the id written in the
lines, value the text as hashed (numbers as the hashing writes them, tab,
newline, carriage return and backslash as \t \n \r \\) and count its
occurrences; rows are sorted by id, then count (descending), then value.
--stats FILE writes a JSON report: {"records": N, "slots": [...]}, per slot
the records holding its field, its distinct values, the buckets they use,
the values that share a bucket with another value, the smallest bucket
size at which at most 1% of that many values would, and the values the
slot ignored (ignored_values: booleans and objects); a table of the same
goes to stderr unless --quiet. Both are counted in the same pass as the
conversion, do not depend on -j, count only the records that converted, and
follow the same write-then-rename rule as -o. Memory grows with the number
of distinct values: about 90 bytes per distinct value for --vocab (plus the
text of values longer than 12 bytes) and 25 for --stats, whatever -j; the
counting takes a thread for each worker, and the vocabulary is written on
as many.

stderr carries the library's warning and error log lines (all of them with
--verbose, none with --quiet; a record's own lines prefixed with its
FILE:LINE, in input order), the messages, a live progress line when it
is a terminal and a summary at the end; stdout carries only the libsvm
lines.

Exit status:
  0  every record was converted
  1  usage or setup error (bad option, unreadable schema or input, schema
     that fails to load, unwritable output), a read or write error, or
     no record holding the label field
  2  a record failed and the run stopped there (no --rejects)
  3  some records failed and were copied to the --rejects file
  141  the reader of the output went away (e.g. '| head -1'): the run
     stops at once, quietly, ended by SIGPIPE like cat or grep

Examples:
  dududura-extract --schema schema.conf --label click --index \
      -o train.svm day1.jsonl day2.jsonl.gz
  zcat logs/*.gz | dududura-extract --schema schema.conf --label click \
      --index -j 8 --rejects bad.jsonl > train.svm)";

}  // namespace

// The number of cores this process may run on, never less than 1. The affinity mask comes first
// because it respects a restriction that a plain core count can miss: under `taskset -c 0-3` on a
// 64-core machine the mask has four bits set and the result is 4.
int AvailableCores() {
  cpu_set_t cores;
  // Pid 0 means the calling thread. The call fails when the kernel's mask does not fit in
  // cpu_set_t, as on very large machines; the count below then takes over.
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    const int count = CPU_COUNT(&cores);
    if (count > 0) return count;
  }
  // The standard lets this return 0 when the number is not known, hence the floor of 1 on the next
  // line.
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

// Returns -1 when the run should go on, else the status to exit with, the message or help having
// been printed already. After a status, `options` may be partly filled and should not be used.
int ParseCommandLine(int argc, char** argv, Options& options) {
  CLI::App app(kDescription, "dududura-extract");
  app.footer(kFooter);
  // The descriptions below are broken by hand to suit this width: on an 80-column terminal 54
  // columns remain for them.
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", DUDUDURA_VERSION);

  // Must come before --jobs is added, whose help text reads the value at once. It also stays as
  // the default when -j is absent; the range check applies only to a number typed by the user.
  options.jobs = AvailableCores();
  app.add_option("--schema", options.schema,
                 "Schema file: one slot per line, 'name slot-id\n"
                 "bucket-size type' (e.g. --schema schema.conf)")
      ->type_name("FILE")
      ->required();
  app.add_option("--label", options.label,
                 "Record field holding the label (e.g. --label click)")
      ->type_name("NAME")
      ->required();
  app.add_flag("--index", options.index,
               "Write dense ids 1, 2, 3, ... instead of feature\n"
               "hashes, as libsvm readers (svm-train, scikit-learn,\n"
               "Spark) expect");
  // The empty description on the range keeps its bounds out of the help, while 0 or 1025 is still
  // refused during parsing.
  app.add_option("-j,--jobs", options.jobs,
                 "Worker threads, at least 1 (default: the number of\n"
                 "cores, here " +
                     std::to_string(options.jobs) + "; e.g. -j 4)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024).description(""));
  app.add_option("-o,--output", options.output,
                 "Write the libsvm lines to FILE instead of stdout;\n"
                 "FILE is replaced only by a run that succeeds\n"
                 "(e.g. -o train.svm)")
      ->type_name("FILE");
  app.add_option("--rejects", options.rejects,
                 "Copy each failing record to FILE and go on instead\n"
                 "of stopping (e.g. --rejects bad.jsonl); not '-'")
      ->type_name("FILE");
  // The pointer is kept so that --vocab-min-count can require this option.
  CLI::Option* vocab =
      app.add_option("--vocab", options.vocab,
                     "Write the distinct values of the discrete slots\n"
                     "with their ids and counts to FILE (tab-separated;\n"
                     "memory grows with the distinct values; e.g.\n"
                     "--vocab vocab.tsv); not '-'")
          ->type_name("FILE");
  // The option text alone, so that the help does not run "Needs: --vocab"
  // onto the option's name; the description says it.
  app.add_option("--vocab-min-count", options.vocab_min_count,
                 "Keep only the values seen at least N times in the\n"
                 "vocabulary (default 1; needs --vocab; e.g.\n"
                 "--vocab-min-count 5)")
      ->option_text("N")
      ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max())
                  .description(""))
      ->needs(vocab);
  app.add_option("--stats", options.stats,
                 "Write a JSON report of each slot's distinct values,\n"
                 "buckets used and collisions to FILE (e.g. --stats\n"
                 "stats.json); not '-'")
      ->type_name("FILE");
  // Kept, like the pointer for --verbose, to test after parsing whether both were given.
  CLI::Option* quiet =
      app.add_flag("-q,--quiet", options.quiet,
                   "No progress line, no summary, no warning or hint\n"
                   "before it, no log line of the library; errors\n"
                   "and the warnings about the schema still show");
  CLI::Option* verbose =
      app.add_flag("-v,--verbose", options.verbose,
                   "Show every log line of the library (by default\n"
                   "only its warnings and errors)");
  // Not in the help: a program's interface rather than a user's.
  app.add_flag("--report-findings", options.report_findings)->group("");
  // Positional, so arguments that belong to no option land here in the order typed. An empty list
  // is accepted, since CheckInputs takes no paths to mean stdin.
  app.add_option("INPUT", options.inputs,
                 "JSON-lines inputs, read in order; none or '-'\n"
                 "reads stdin; gzip-compressed inputs (e.g.\n"
                 "day1.jsonl.gz) are decompressed")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
    if (quiet->count() > 0 && verbose->count() > 0) {
      // Thrown inside the try so that the clash is reported in the same way as the parser's own
      // errors.
      throw CLI::ExcludesError("--quiet", "--verbose");
    }
  } catch (const CLI::ParseError& error) {
    // Prints what the exception stands for. --help and --version arrive here too, with code 0; the
    // library's other codes, such as 106 for a missing required option, are folded into kExitSetup
    // so that they do not leak out as undocumented statuses.
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitSetup;
  }
  // Outside the range of exit statuses, so it cannot be confused with kExitOk after --help.
  return -1;
}

}  // namespace dududura_extract

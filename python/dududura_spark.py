"""Converts JSON-lines records into libsvm part files with Spark.

    spark-submit dududura_spark.py --schema FILE --label NAME [--index]
        [--rejects DIR] [--compress gzip] [-q | -v] -o OUTDIR INPUT...
    python -m dududura_spark --master 'local[2]' --schema FILE ...
    dududura-spark --master spark://HOST:7077 --conf KEY=VALUE ... --schema FILE ...

Every record becomes exactly the line that `dududura-extract` writes for it:
the part files of OUTDIR, concatenated in the order of their part numbers,
hold the same bytes that the tool writes for the same inputs in the same
order. Blank lines are skipped and counted.

INPUT is a file, a directory (its files in name order, those starting with
'.' or '_' left out) or a glob (its matches in name order). Inputs on the
local file system (plain paths or file: URIs; on a cluster, a file system
that every node mounts at the same place) are read by the executors
themselves: the driver cuts each plain file at line starts into ranges of
about spark.sql.files.maxPartitionBytes, packs consecutive ranges and small
files into tasks, and each task streams its ranges through one
`dududura-extract` process into its part file. A gzip file (told by its
first bytes, as the tool does) is read whole by one task. The parts are
written into a hidden directory beside OUTDIR, which becomes OUTDIR only when
the run succeeds: a failed run leaves nothing behind. Other inputs (hdfs:,
s3a:, ...), or any input with --spark-readers, are read through Spark's text
source and converted with dududura.LibsvmExtractor in the Python workers, and
Spark writes the parts.

Each executor needs the dududura wheel in the Python it runs
(spark.pyspark.python): the module, and `dududura-extract` in the scripts
folder beside that interpreter (or named by DUDUDURA_EXTRACT).

Bad records: without --rejects, the first failing record in input order fails
the run, which reports 'FILE:LINE: <error>' and exits with status 2. With
--rejects DIR each failing record is reported the same way and written
verbatim (plus a newline) to part files in DIR, the run goes on, and it exits
with status 3 if there were any. FILE is the input as given, or the path of a
file found in a directory or glob.

Checks, as the tool makes them, over the whole run: a record that is not a
JSON object fails as above; a run in which no record has the --label field
fails with status 1; records without it and values that a slot ignores (a
boolean or an object) are counted, and warnings before the summary give
each count and its first FILE:LINE.

The summary and the messages go to stderr. Library log lines: warnings and
errors by default, info lines too with --verbose, errors alone with --quiet
(which also drops the summary); a record's own lines carry its FILE:LINE. The
library never writes into the output.

Exit status: 0 every record converted; 1 usage or setup error, or a failed
Spark job; 2 a record failed (no --rejects); 3 some records were rejected.
"""
import argparse
import atexit
import contextlib
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import uuid
import zlib

PROGRAM = "dududura-spark"
TOOL = "dududura-extract"
EXIT_OK, EXIT_SETUP, EXIT_RECORD_FAILED, EXIT_REJECTED = 0, 1, 2, 3
# Marks the failure of a record in the text of the exception that fails a
# task of the Spark-reader road, which reaches the driver inside Spark's own
# error.
FAILURE_MARK = "dududura-record-failure: "
BLANK = b" \t\r\f\v"
GZIP_MAGIC = b"\x1f\x8b"
# Bytes a task copies into the tool at a time.
CHUNK = 1 << 20
# Inputs of one tool process: each holds a pipe open while the task runs.
MAX_PIECES_PER_TASK = 128

# The library's log levels shown at each verbosity, as the tool shows them.
SHOWN_LEVELS = {
    "quiet": {b"error", b"critical"},
    "default": {b"warning", b"error", b"critical"},
    "verbose": {b"debug", b"info", b"warning", b"error", b"critical"},
}
# spdlog's default pattern: "[date time] [level] message".
LOG_LINE = re.compile(rb"^(\[[^\]\n]*\] \[(\w+)\] )(.*)$", re.DOTALL)
# A line of the tool that names a place in one of its inputs.
TOOL_PLACE = re.compile(rb"^/dev/fd/(\d+):(\d+): (.*)$", re.DOTALL)
TOOL_INPUT = re.compile(rb"/dev/fd/(\d+)")
TOOL_SUMMARY = re.compile(
    rb"^dududura-extract: (\d+) records read, (\d+) written, (\d+) rejected, "
    rb"(\d+) blank lines skipped, ")
TOOL_ERROR = b"dududura-extract: error: "
# The tool's record checks, added up by the driver: the tool writes them as
# one line (--report-findings) rather than acting on them per task.
TOOL_FINDINGS = b"dududura-extract: findings: "
HINT = "hint: input must be JSON lines: one object per line"
TOOL_HINT = b"dududura-extract: " + HINT.encode()
# Stands for the executor's copy of the schema in the tool's lines, which the
# driver names by the schema file given.
SCHEMA_MARK = b"<schema>"
# The first record's fields that the missing-label error lists.
FIELDS_LISTED = 8


class SetupError(Exception):
    """A problem found before the job reads any record."""


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors exit with status 1, as setup errors do; 2 means that a
    record failed."""

    def error(self, text):
        self.print_usage(sys.stderr)
        self.exit(EXIT_SETUP, "%s: error: %s\n" % (self.prog, text))


def parse_arguments(argv):
    parser = ArgumentParser(
        prog=PROGRAM,
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 2)[2])
    parser.add_argument("--schema", required=True, metavar="FILE",
                        help="schema file: one slot per line, 'name slot-id bucket-size type'")
    parser.add_argument("--label", required=True, metavar="NAME",
                        help="record field holding the label")
    parser.add_argument("--index", action="store_true",
                        help="write dense ids 1, 2, 3, ... instead of feature hashes")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                        help="directory of the libsvm part files (must not exist)")
    parser.add_argument("--rejects", metavar="DIR",
                        help="write failing records to part files in DIR and go on")
    parser.add_argument("--compress", choices=["gzip"],
                        help="compress the part files")
    parser.add_argument("--spark-readers", action="store_true",
                        help="read every input through Spark's text source, even local files")
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument("-q", "--quiet", action="store_true",
                           help="no summary; of the library's log lines, errors alone")
    verbosity.add_argument("-v", "--verbose", action="store_true",
                           help="the library's info log lines too")
    parser.add_argument("--master", metavar="URL",
                        help="Spark master when run without spark-submit, e.g. 'local[2]'")
    parser.add_argument("--conf", action="append", default=[], metavar="KEY=VALUE",
                        type=conf_pair, help="a Spark setting when run without spark-submit")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="JSON-lines inputs, read in this order")
    return parser.parse_args(argv)


def conf_pair(text):
    key, equals, value = text.partition("=")
    if not equals or not key:
        raise argparse.ArgumentTypeError("expected KEY=VALUE, got %r" % text)
    return key, value


def verbosity(args):
    return "quiet" if args.quiet else "verbose" if args.verbose else "default"


def message(text):
    sys.stderr.write("%s: %s\n" % (PROGRAM, text))
    sys.stderr.flush()


def write_lines(lines):
    sys.stderr.flush()
    for line in lines:
        sys.stderr.buffer.write(line if line.endswith(b"\n") else line + b"\n")
    sys.stderr.buffer.flush()


# ---- Library log lines ------------------------------------------------------


def _flush_c_stdout():
    sys.stdout.flush()
    ctypes.CDLL(None).fflush(None)


def shown(line, levels):
    """Whether a line the library wrote is shown: its log lines by level,
    anything else (a printout) always."""
    match = LOG_LINE.match(line)
    return match is None or match.group(2) in levels


def log_text(line):
    """A log line without its time stamp: '[level] message'."""
    match = LOG_LINE.match(line.rstrip(b"\n"))
    return line[match.start(2) - 1:].rstrip(b"\n") if match else line.rstrip(b"\n")


@contextlib.contextmanager
def library_lines_to_stderr(levels):
    """Catches what the process writes to its stdout (file descriptor 1)
    while the block runs, and writes the lines of the levels given to
    stderr. The library logs through spdlog's default logger, which writes
    to stdout and which the library never configures; this keeps its lines
    where a program's messages belong, as few as the tool shows. Yields a
    set that then holds the texts of the lines caught."""
    _flush_c_stdout()
    saved = os.dup(1)
    texts = set()
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 1)
        try:
            yield texts
        finally:
            _flush_c_stdout()
            os.dup2(saved, 1)
            os.close(saved)
            capture.seek(0)
            lines = capture.readlines()
            texts.update(log_text(line) for line in lines)
            write_lines(line for line in lines if shown(line, levels))


class WorkerLogFilter(object):
    """In a Python worker of an executor, stdout carries nothing of Spark's
    (records travel over a socket): it becomes a pipe, for the worker's
    whole life, whose lines a thread writes to stderr, the executor's log
    (in local mode, the driver's stderr), by the levels shown. Marks written
    into the pipe switch the levels in step with the lines: an extractor's
    schema load, which the driver has shown once already, is shown only
    when verbose."""

    MARK = b"\x00dududura-levels "
    installed = None

    @classmethod
    def install(cls):
        if cls.installed is None:
            _flush_c_stdout()
            read, write = os.pipe()
            os.dup2(write, 1)
            os.close(write)
            thread = threading.Thread(target=cls._pass_on, args=(read,), daemon=True)
            thread.start()
            cls.installed = thread

    @classmethod
    def show(cls, levels):
        """Lines written after this are shown by these levels."""
        _flush_c_stdout()
        os.write(1, cls.MARK + b" ".join(sorted(levels)) + b"\n")

    @classmethod
    def _pass_on(cls, read):
        levels = SHOWN_LEVELS["default"]
        with open(read, "rb") as lines, open(2, "wb", closefd=False) as stderr:
            for line in lines:
                if line.startswith(cls.MARK):
                    levels = set(line[len(cls.MARK):].split())
                elif shown(line, levels):
                    stderr.write(line)
                    stderr.flush()


# ---- Driver: checks before the job ------------------------------------------


def check_schema(args):
    """Loads the schema once on the driver, so that a bad schema fails before
    any executor starts, with its own file name in the message. Returns the
    texts of the library's lines of the load."""
    try:
        with open(args.schema, "rb"):
            pass
    except OSError as error:
        raise SetupError("cannot read schema %s: %s" % (args.schema, error.strerror))
    import dududura

    levels = SHOWN_LEVELS[verbosity(args)]
    try:
        with library_lines_to_stderr(levels) as texts:
            dududura.LibsvmExtractor(args.schema, args.label, args.index)
    except Exception as error:
        raise SetupError("cannot load schema %s: %s" % (args.schema, error))
    lines = tool_schema_lines(args)
    write_lines(line for line in lines if shown(line, levels))
    return texts | {log_text(line) for line in lines}


def tool_schema_lines(args):
    """The tool's own log lines about the schema (a continuous slot of more
    than one bucket, ids that libsvm readers cannot read), naming its lines
    as given: the tool loads it with no input. Without the tool here, the
    executors' tools show them."""
    tool = find_tool()
    if tool is None:
        return []
    command = [tool, "--schema", args.schema, "--label", args.label, "-q", "-j", "1"]
    result = subprocess.run(command + (["--index"] if args.index else []) + ["/dev/null"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    return [line for line in result.stderr.splitlines() if LOG_LINE.match(line)]


def slot_names(schema_path):
    """The slot names of a schema that has loaded, in schema order, as the
    library registers them: the first field of each line that is not empty,
    a name declared again left out. Names are text, bytes that are not UTF-8
    kept as surrogates."""
    names = []
    with open(schema_path, "rb") as schema:
        for line in schema.read().split(b"\n"):
            name = line.split(b" ")[0].decode("utf-8", "surrogateescape")
            if line not in (b"", b"\r") and name not in names:
                names.append(name)
    return names


def ship_schema(spark_context, schema_path):
    """Adds the schema to the job's files under a name made from its
    contents: one Spark context can then ship several schemas, and shipping
    the same one again is harmless. Spark serves a name from the path first
    added for it, so the copies stay until the driver ends. Returns the name
    executors look up."""
    with open(schema_path, "rb") as schema:
        digest = hashlib.sha256(schema.read()).hexdigest()[:16]
    name = "dududura-schema-%s.conf" % digest
    copy = os.path.join(driver_scratch(), name)
    if not os.path.exists(copy):
        shutil.copyfile(schema_path, copy + ".tmp")
        os.rename(copy + ".tmp", copy)
    spark_context.addFile(copy)
    return name


_scratch = []


def driver_scratch():
    """A folder of the driver's own, removed when it ends."""
    if not _scratch:
        _scratch.append(tempfile.mkdtemp(prefix="dududura-spark-"))
        atexit.register(shutil.rmtree, _scratch[0], True)
    return _scratch[0]


def uri_scheme(given):
    match = re.match(r"^([A-Za-z][A-Za-z0-9+.-]+):", given)
    return match.group(1).lower() if match else None


def local_path(given):
    """The local file system path of a plain path or a file: URI; None for
    any other scheme."""
    scheme = uri_scheme(given)
    if scheme is None:
        return given
    if scheme != "file":
        return None
    rest = given[len("file:"):]
    return "/" + rest.lstrip("/") if rest.startswith("/") else rest


def is_local(given):
    return local_path(given) is not None


def list_local_files(inputs):
    """The input files in reading order, as (name shown, absolute path)
    pairs: each INPUT in turn, the files of a directory or the matches of a
    glob in name order. A file given by name is shown as given; executors
    have working folders of their own, so they get absolute paths."""
    files = []
    for given in inputs:
        path = local_path(given)
        matches = sorted(glob.glob(path)) if glob.has_magic(path) else [path]
        matches = [m for m in matches if os.path.exists(m)]
        if not matches:
            raise SetupError("cannot read input %s: No such file or directory" % given)
        for match in matches:
            if os.path.isdir(match):
                names = sorted(n for n in os.listdir(match) if not n.startswith(("_", ".")))
                listed = [os.path.join(match, n) for n in names]
                files.extend((f, os.path.abspath(f)) for f in listed if os.path.isfile(f))
            else:
                files.append((given if match == path else match, os.path.abspath(match)))
    for name, path in files:
        if not os.access(path, os.R_OK):
            raise SetupError("cannot read input %s: Permission denied" % name)
    if not files:
        raise SetupError("no input file in %s" % " ".join(inputs))
    return files


def _hadoop(spark):
    jvm = spark.sparkContext._jvm
    return jvm, spark.sparkContext._jsc.hadoopConfiguration()


def list_hadoop_files(spark, inputs):
    """As list_local_files, through Hadoop's file systems (for the
    Spark-reader road): local files keep the form they were given in,
    other files are shown as the URIs Hadoop gives them."""
    jvm, conf = _hadoop(spark)
    files = []
    for given in inputs:
        path = jvm.org.apache.hadoop.fs.Path(given)
        fs = path.getFileSystem(conf)
        matches = fs.globStatus(path)
        if not matches:
            raise SetupError("cannot read input %s: No such file or directory" % given)
        for status in sorted(matches, key=lambda s: s.getPath().toString()):
            if status.isDirectory():
                listed = [s for s in fs.listStatus(status.getPath())
                          if s.isFile() and not s.getPath().getName().startswith(("_", "."))]
                uris = sorted(s.getPath().toString() for s in listed)
                files.extend((shown_name(given, uri), uri) for uri in uris)
            else:
                uri = status.getPath().toString()
                single = not glob.has_magic(given)
                files.append((given if single else shown_name(given, uri), uri))
    if not files:
        raise SetupError("no input file in %s" % " ".join(inputs))
    return files


def shown_name(given, uri):
    """A local file's URI as a path when the user gave a plain path."""
    if uri_scheme(given) is None and uri.startswith("file:"):
        return local_path(uri)
    return uri


def leftover_hint(directory):
    """Text to add when an existing output directory looks like the remains
    of a run that was killed before it could clean up."""
    path = local_path(directory)
    if path is None or not os.path.isdir(path):
        return ""
    names = os.listdir(path)
    if "_SUCCESS" not in names and (not names or "_temporary" in names):
        return " (left by a run that did not finish: remove it)"
    return ""


def check_output_absent(spark, directory, what):
    path = local_path(directory)
    if path is not None:
        exists = os.path.lexists(path)
    else:
        jvm, conf = _hadoop(spark)
        hadoop_path = jvm.org.apache.hadoop.fs.Path(directory)
        exists = hadoop_path.getFileSystem(conf).exists(hadoop_path)
    if exists:
        raise SetupError("%s %s already exists%s" % (what, directory, leftover_hint(directory)))
    if path is not None:
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise SetupError("cannot create %s %s: No such directory %s" % (
                what, directory, parent))


# ---- What the record checks found, on both roads ------------------------------


class Findings(object):
    """What the checks after a record's conversion found in records that
    converted, as the tool counts it: the records without the label field,
    with the fields of the first, and per slot (by schema position) the
    values it ignored (booleans, objects). Each is a count and the place of
    the first; places are tuples in input order, so that merging keeps the
    smallest."""

    def __init__(self, data=None):
        unlabelled, ignored = data or ([0, None, []], {})
        self.unlabelled = list(unlabelled)  # count, first place, its fields
        self.ignored = {slot: list(found) for slot, found in ignored.items()}  # [count, first]

    def data(self):
        """The findings in builtin types, which pass between processes."""
        return self.unlabelled, self.ignored

    def note_unlabelled(self, count, place, fields):
        found = self.unlabelled
        if count and (found[1] is None or place < found[1]):
            found[1:] = [place, fields]
        found[0] += count

    def note_ignored(self, slot, count, place):
        found = self.ignored.setdefault(slot, [0, place])
        found[0] += count
        found[1] = min(found[1], place)

    def merge(self, other):
        self.note_unlabelled(*other.unlabelled)
        for slot, (count, place) in other.ignored.items():
            self.note_ignored(slot, count, place)
        return self

    def moved(self, to):
        """The same findings, each place p as to(p)."""
        count, place, fields = self.unlabelled
        return Findings(([count, None if place is None else to(place), fields],
                         {slot: [n, to(first)] for slot, (n, first) in self.ignored.items()}))

    def places(self):
        return [place for place in [self.unlabelled[1]] + [
            first for _, first in self.ignored.values()] if place is not None]

    def no_record_labelled(self, written):
        return written > 0 and self.unlabelled[0] == written

    def report(self, written, label, names, where):
        """The job's messages about them, the tool's texts: the error of a
        run in which no record has the label field, or None; the warnings.
        `where` names a place FILE:LINE."""
        count, first, fields = self.unlabelled
        error, warnings = None, []
        if self.no_record_labelled(written):
            error = "no record has the label field '%s' (" % label + (
                "fields seen in the first record: %s)" % ", ".join(
                    fields[:FIELDS_LISTED] + ["…"] * (len(fields) > FIELDS_LISTED))
                if fields else "the first record has no field)")
        elif count:
            warnings.append(
                "warning: %s no label field '%s', the first at %s; their lines start "
                "with 'null'" % (counted(count, "record has", "records have"), label,
                                 where(first)))
        for slot in sorted(self.ignored):
            count, first = self.ignored[slot]
            warnings.append(
                "warning: slot '%s' ignored %s (a boolean or an object adds no feature), "
                "the first at %s" % (names[slot], counted(count, "value", "values"),
                                     where(first)))
        return error, warnings


class FindingsParam(object):
    """Adds up Findings().data() in an accumulator."""

    def zero(self, value):
        return Findings().data()

    def addInPlace(self, first, second):
        return Findings(first).merge(Findings(second)).data()


def counted(count, one, many):
    return "%d %s" % (count, one if count == 1 else many)


def job_lines(texts):
    """The job's own messages as lines of bytes."""
    return [("%s: %s" % (PROGRAM, text)).encode("utf-8", "surrogateescape") for text in texts]


def is_parse_error(text):
    return text.startswith(b"[json.exception.parse_error")


# ---- Direct road: the plan ---------------------------------------------------


def is_gzip(path):
    with open(path, "rb") as source:
        return source.read(2) == GZIP_MAGIC


def line_start_at(source, position, size):
    """The first line start at or after position; a line that begins with
    the gzip magic bytes is passed over, since the tool would take a range
    starting there for compressed data. size when there is none."""
    if position >= size:
        return size
    at = position - 1
    while True:
        source.seek(at)
        block = source.read(1 << 16)
        found = block.find(b"\n")
        if found < 0:
            if not block:
                return size
            at += len(block)
            continue
        cut = at + found + 1
        if cut >= size:
            return size
        source.seek(cut)
        if source.read(2) != GZIP_MAGIC:
            return cut
        at = cut


def task_size(total, parallelism, max_bytes, min_bytes):
    """The bytes of input per task: at most max_bytes, whole waves of
    `parallelism` tasks, and no task under min_bytes unless the input is."""
    count = max(1, -(-total // max_bytes))
    count = -(-count // parallelism) * parallelism
    count = min(count, max(1, total // max(1, min_bytes)))
    return max(1, -(-total // count))


def plan_tasks(files, target):
    """Cuts the input into tasks of about `target` bytes: each task a list of
    pieces (file number, start, end), consecutive in input order. A plain
    file is cut at line starts; a gzip file is one piece."""
    tasks, current, filled = [], [], 0
    for number, (_, path) in enumerate(files):
        size = os.path.getsize(path)
        packed = is_gzip(path)
        with open(path, "rb") as source:
            start = 0
            while True:
                room = max(target - filled, 1)
                end = size if packed else line_start_at(source, start + room, size)
                current.append((number, start, end))
                filled += end - start
                if filled >= target or len(current) >= MAX_PIECES_PER_TASK:
                    tasks.append(current)
                    current, filled = [], 0
                if end >= size:
                    break
                start = end
    if current:
        tasks.append(current)
    return tasks


def spark_bytes(spark, key, default):
    """A size setting of Spark ('128m', '128MB', '4194304b', ...) in bytes."""
    text = (spark.conf.get(key, None) or default).strip().lower()
    match = re.match(r"^(\d+)\s*([kmgt]?)i?b?$", text)
    if not match:
        raise SetupError("cannot read %s=%s as a size" % (key, text))
    return int(match.group(1)) * 1024 ** " kmgt".index(match.group(2) or " ")


def sibling_staging(given):
    """A new hidden directory beside the output directory, to become it."""
    path = os.path.abspath(local_path(given))
    staging = os.path.join(os.path.dirname(path),
                           ".%s.tmp-%s" % (os.path.basename(path), uuid.uuid4().hex[:12]))
    os.mkdir(staging)
    return staging


# ---- Direct road: one task ----------------------------------------------------


def find_tool():
    """The tool beside the executor's interpreter, unless DUDUDURA_EXTRACT
    names one; then the PATH."""
    named = os.environ.get("DUDUDURA_EXTRACT")
    if named:
        return named
    for folder in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        candidate = os.path.join(folder, TOOL)
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which(TOOL)


class Feeder(threading.Thread):
    """Copies each piece into its pipe in turn, counting the lines of plain
    pieces. Stops quietly when the tool has gone."""

    def __init__(self, paths, pieces, pipes):
        threading.Thread.__init__(self, daemon=True)
        self.paths, self.pieces, self.pipes = paths, pieces, pipes
        self.lines = [None] * len(pieces)
        self.error = None

    def run(self):
        try:
            for at, (number, start, end) in enumerate(self.pieces):
                with open(self.pipes[at], "wb", closefd=False) as pipe:
                    self.lines[at] = self.copy(self.paths[number], start, end, pipe)
                os.close(self.pipes[at])
                self.pipes[at] = None
        except BrokenPipeError:
            pass
        except OSError as error:
            self.error = error
        finally:
            for pipe in self.pipes:
                if pipe is not None:
                    os.close(pipe)

    @staticmethod
    def copy(path, start, end, pipe):
        count, last = 0, b"\n"
        with open(path, "rb") as source:
            source.seek(start)
            left = end - start
            while left > 0:
                chunk = source.read(min(CHUNK, left))
                if not chunk:
                    break
                count += chunk.count(b"\n")
                last = chunk[-1:]
                pipe.write(chunk)
                left -= len(chunk)
        return count + (last != b"\n")


def compress_stream(stream, path):
    """Writes what comes out of the stream to path, gzip-compressed at zlib's
    default level, as Hadoop's gzip codec does."""
    packer = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31)
    with open(path, "wb") as out:
        for block in iter(lambda: stream.read(CHUNK), b""):
            out.write(packer.compress(block))
        out.write(packer.flush())


def compress_file(path):
    with open(path, "rb") as source:
        compress_stream(source, path + ".gz")
    os.remove(path)


def tool_command(tool, settings, part, pipes):
    command = [tool, "--schema", settings["schema"], "--label", settings["label"],
               "-j", str(settings["jobs"]), "--report-findings"]
    if settings["index"]:
        command.append("--index")
    if not settings["compress"]:
        command += ["-o", os.path.join(settings["output"], part)]
    if settings["rejects"]:
        command += ["--rejects", os.path.join(settings["rejects"], part)]
    return command + ["/dev/fd/%d" % pipe for pipe in pipes]


def read_tool_stderr(stderr, inputs):
    """Sorts the tool's stderr into the summary's counts, its findings,
    lines that name a place in an input (its failures and a record's log
    lines), as (log prefix, piece, line, rest), the other log lines (mostly
    the schema load's, the same in every task), and other lines. The hint on
    a parse error is the driver's to give, once."""
    counts, findings, placed, unplaced, other = (0, 0, 0, 0), None, [], [], []
    for line in stderr.splitlines():
        summary = TOOL_SUMMARY.match(line)
        if summary:
            counts = tuple(int(n) for n in summary.groups())
            continue
        if line.startswith(TOOL_FINDINGS):
            findings = tool_findings(json.loads(line[len(TOOL_FINDINGS):]), inputs)
            continue
        if line == TOOL_HINT:
            continue
        log = LOG_LINE.match(line)
        prefix, text = (log.group(1), log.group(3)) if log else (b"", line)
        place = TOOL_PLACE.match(text)
        if place and int(place.group(1)) in inputs:
            placed.append((prefix, inputs[int(place.group(1))], int(place.group(2)),
                           place.group(3)))
        elif log:
            unplaced.append(line)
        else:
            other.append(line)
    return counts, findings, placed, unplaced, other


def tool_findings(found, inputs):
    """The tool's findings, each place (piece, line), as data."""
    def place(where):
        pipe, line = TOOL_PLACE.match(where.encode() + b": ").group(1, 2)
        return inputs[int(pipe)], int(line)

    findings = Findings()
    unlabelled = found["unlabelled"]
    if unlabelled["count"]:
        findings.note_unlabelled(unlabelled["count"], place(unlabelled["first"]),
                                 unlabelled["fields"])
    for slot in found["ignored"]:
        findings.note_ignored(slot["slot"], slot["count"], place(slot["first"]))
    return findings.data()


def run_task(settings, number, pieces):
    """Streams the pieces through one tool process into part `number`."""
    host = socket.gethostname()
    tool = find_tool()
    if tool is None:
        return {"status": EXIT_SETUP, "error": (
            "no %s beside %s on executor %s: install the dududura wheel in the "
            "executors' Python (spark.pyspark.python), or set DUDUDURA_EXTRACT"
            % (TOOL, sys.executable, host))}
    from pyspark import SparkFiles

    settings = dict(settings, schema=SparkFiles.get(settings["schema_name"]))
    part = "part-%05d" % number
    ends = [os.pipe() for _ in pieces]
    reads = [read for read, _ in ends]
    command = tool_command(tool, settings, part, reads)
    try:
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=reads,
            stdout=subprocess.PIPE if settings["compress"] else subprocess.DEVNULL)
    finally:
        for read in reads:
            os.close(read)
    feeder = Feeder(settings["paths"], pieces, [write for _, write in ends])
    feeder.start()
    packer = None
    if settings["compress"]:
        packer = threading.Thread(target=compress_stream, daemon=True, args=(
            process.stdout, os.path.join(settings["output"], part + ".gz")))
        packer.start()
    stderr = process.stderr.read()
    feeder.join()
    if feeder.error is not None:
        process.kill()
    status = process.wait()
    if packer is not None:
        packer.join()
    inputs = dict(zip(reads, range(len(pieces))))
    counts, findings, placed, unplaced, other = read_tool_stderr(stderr, inputs)
    schema = os.fsencode(settings["schema"])

    def piece_mark(match):
        at = inputs.get(int(match.group(1)))
        return match.group(0) if at is None else b"<piece %d>" % at

    result = {"status": status, "counts": counts, "findings": findings, "lines": feeder.lines,
              "placed": placed,
              "unplaced": [line.replace(schema, SCHEMA_MARK) for line in unplaced],
              "other": [TOOL_INPUT.sub(piece_mark, line.replace(schema, SCHEMA_MARK))
                        for line in other]}
    if feeder.error is not None:
        number, _, _ = pieces[feeder.lines.index(None)]
        result.update(status=EXIT_SETUP, error=(
            "executor %s cannot read %s: %s (inputs read by the executors must be on a "
            "file system every node mounts; --spark-readers reads through Spark)" % (
                host, settings["paths"][number], feeder.error.strerror or feeder.error)))
    elif status not in (EXIT_OK, EXIT_RECORD_FAILED, EXIT_REJECTED):
        result["error"] = "%s failed with status %d on executor %s" % (TOOL, status, host)
    elif settings["rejects"] and settings["compress"]:
        compress_file(os.path.join(settings["rejects"], part))
    return result


def make_task_runner(settings, tasks):
    def run(partition, _):
        yield run_task(settings, partition, tasks[partition])

    return run


# ---- Direct road: the driver ------------------------------------------------


def first_lines(tasks, results, files):
    """The line, in its file, on which each piece starts: one list a task."""
    seen = [0] * len(files)
    starts = []
    for pieces, result in zip(tasks, results):
        task_starts = []
        for at, (number, _, _) in enumerate(pieces):
            task_starts.append(seen[number] + 1)
            lines = (result.get("lines") or [None] * len(pieces))[at]
            seen[number] += lines or 0
        starts.append(task_starts)
    return starts


def place_name(files, pieces, starts, at, line):
    """FILE:LINE of line `line` of piece `at` of a task."""
    return "%s:%d" % (files[pieces[at][0]][0], starts[at] + line - 1)


def placed_text(entry, pieces, starts, files):
    prefix, at, line, rest = entry
    where = place_name(files, pieces, starts, at, line) + ": "
    return prefix + where.encode("utf-8", "surrogateescape") + rest


def other_text(line, pieces, files):
    """A line of the tool that names its inputs by pipe, naming them by file;
    the tool's error prefix becomes the job's."""
    def name(match):
        return files[pieces[int(match.group(1))][0]][0].encode("utf-8", "surrogateescape")

    line = re.sub(rb"<piece (\d+)>", name, line)
    if line.startswith(TOOL_ERROR):
        line = ("%s: error: " % PROGRAM).encode() + line[len(TOOL_ERROR):]
    return line


def placed_shown(prefix, levels):
    """A record's log line by its level; its failure report always."""
    return not prefix or shown(prefix + b"-", levels)


def report_tasks(tasks, results, files, levels, seen, schema, hinted):
    """Writes each task's lines in input order, up to the first task that
    failed, and the hint after the first record that is not JSON unless
    `hinted`. A log line that names no record is written once, unless its
    text is among those `seen` (the driver's own schema load); the tool's
    copy of the schema is named `schema`. Returns the result of the task
    that failed, or None, the findings of the tasks written, and the
    function that names their places."""
    starts = first_lines(tasks, results, files)
    findings = Findings()
    schema = os.fsencode(schema)

    def where(place):
        number, at, line = place
        return place_name(files, tasks[number], starts[number], at, line)

    for number, (pieces, result, task_starts) in enumerate(zip(tasks, results, starts)):
        lines = []
        for line in result.get("unplaced", []):
            line = line.replace(SCHEMA_MARK, schema)
            if shown(line, levels) and log_text(line) not in seen:
                seen.add(log_text(line))
                lines.append(line)
        for entry in result.get("placed", []):
            if placed_shown(entry[0], levels):
                lines.append(placed_text(entry, pieces, task_starts, files))
            if not (hinted or entry[0]) and is_parse_error(entry[3]):
                lines += job_lines([HINT])
                hinted = True
        lines += [other_text(line.replace(SCHEMA_MARK, schema), pieces, files)
                  for line in result.get("other", [])]
        write_lines(lines)
        if result.get("findings") is not None:
            # Places in input order: (task, piece, line).
            findings.merge(Findings(result["findings"]).moved(lambda place: (number,) + place))
        if result["status"] not in (EXIT_OK, EXIT_REJECTED):
            return result, findings, where
    return None, findings, where


def commit(staging, given):
    path = local_path(given)
    open(os.path.join(staging, "_SUCCESS"), "wb").close()
    os.rename(staging, path)


def run_direct(spark, args, schema_name, schema_lines, started):
    files = list_local_files(args.inputs)
    names = slot_names(args.schema)
    sc = spark.sparkContext
    target = task_size(sum(os.path.getsize(path) for _, path in files), sc.defaultParallelism,
                       spark_bytes(spark, "spark.sql.files.maxPartitionBytes", "128m"),
                       spark_bytes(spark, "spark.sql.files.openCostInBytes", "4m"))
    tasks = plan_tasks(files, target)
    staging = [sibling_staging(args.output)]
    if args.rejects:
        staging.append(sibling_staging(args.rejects))
    settings = {
        "paths": [path for _, path in files], "schema_name": schema_name, "label": args.label,
        "index": args.index, "compress": args.compress, "output": staging[0],
        "rejects": staging[1] if args.rejects else None,
        "jobs": int(sc.getConf().get("spark.task.cpus", "1")),
    }
    try:
        runner = make_task_runner(settings, tasks)
        results = sc.parallelize(range(len(tasks)), len(tasks)) \
            .mapPartitionsWithIndex(runner).collect()
        failed, findings, where = report_tasks(
            tasks, results, files, SHOWN_LEVELS[verbosity(args)], set(schema_lines),
            args.schema, args.quiet)
        reported = results[:results.index(failed) + 1] if failed else results
        totals = [sum(result.get("counts", (0,) * 4)[n] for result in reported)
                  for n in range(4)]
        if failed is not None:
            if failed["status"] != EXIT_RECORD_FAILED and failed.get("error"):
                message("error: %s" % failed["error"])
            report_findings(args, findings, totals[1], names, where, False)
            return EXIT_RECORD_FAILED if failed["status"] == EXIT_RECORD_FAILED else EXIT_SETUP
        if report_findings(args, findings, totals[1], names, where, True):
            return EXIT_SETUP
        commit(staging[0], args.output)
        if args.rejects:
            commit(staging[1], args.rejects)
        staging = []
    finally:
        for directory in staging:
            shutil.rmtree(directory, ignore_errors=True)
    return finish(args, totals, started)


def report_findings(args, findings, written, names, where, completed):
    """Writes what the record checks found as the tool does: for a run
    `completed` in which no record has the label field, the error, and
    returns True; the warnings unless quiet. `where` names a place
    FILE:LINE."""
    error, warnings = findings.report(written, args.label, names, where)
    failed = completed and error is not None
    write_lines(job_lines((["error: " + error] if failed else []) +
                          ([] if args.quiet else warnings)))
    return failed


def finish(args, totals, started):
    read, written, rejected, blank = totals
    if not args.quiet:
        message("%d records read, %d written, %d rejected, %d blank lines skipped, %.2f s" % (
            read, written, rejected, blank, time.time() - started))
    return EXIT_REJECTED if rejected else EXIT_OK


# ---- Spark-reader road ----------------------------------------------------------


def read_lines(spark, files):
    """One DataFrame of (file number, split start, sequence, line bytes) rows
    of every file, in input order. Each line is without its newline ("\\n"
    alone ends a line, so a CR before it stays in the line, as the
    command-line tool reads it). Lines are bytes: cast from the text
    source's raw strings, never decoded. The files are read as one source
    (a file given twice, once per reading); Spark packs the splits of many
    files into partitions by size, so the rows are put back in input order
    by file number, split start and their order within the split."""
    from pyspark.sql import functions as F

    jvm = spark.sparkContext._jvm
    # input_file_name() gives the URI encoded, and 'file:///x' for 'file:/x'.
    file_name = F.regexp_replace(F.input_file_name(), "^([A-Za-z][A-Za-z0-9+.-]*):///", "$1:/")
    frames = []
    for reading in readings(files):
        numbers = F.create_map(*[item for number in reading for item in (
            F.lit(jvm.org.apache.hadoop.fs.Path(files[number][1]).toUri().toString()),
            F.lit(number))])
        frame = spark.read.format("text").option("lineSep", "\n").load(
            [files[number][1] for number in reading])
        frames.append(frame.select(
            numbers[file_name].alias("file"),
            F.input_file_block_start().alias("split"),
            F.monotonically_increasing_id().alias("sequence"),
            F.col("value").cast("binary").alias("line")))
    rows = frames[0]
    for frame in frames[1:]:
        rows = rows.unionAll(frame)
    return rows.repartitionByRange("file", "split", "sequence").sortWithinPartitions(
        "file", "split", "sequence")


def readings(files):
    """The file numbers in groups that name each file once: the first
    occurrences, then the second ones, and so on."""
    seen, groups = {}, []
    for number, (_, uri) in enumerate(files):
        round_number = seen.get(uri, 0)
        seen[uri] = round_number + 1
        if round_number == len(groups):
            groups.append([])
        groups[round_number].append(number)
    return groups


class Counts(object):
    """The Spark-reader road's accumulators."""

    def __init__(self, spark_context):
        self.read = spark_context.accumulator(0)
        self.written = spark_context.accumulator(0)
        self.rejected = spark_context.accumulator(0)
        self.blank = spark_context.accumulator(0)
        self.findings = spark_context.accumulator(Findings().data(), FindingsParam())


def extractor_for(schema_name, label, index, levels):
    """An extractor of the shipped schema, in a worker whose library lines
    are shown by `levels` (its schema load's only when verbose)."""
    import dududura
    from pyspark import SparkFiles

    WorkerLogFilter.install()
    verbose = levels == SHOWN_LEVELS["verbose"]
    WorkerLogFilter.show(levels if verbose else set())
    try:
        return dududura.LibsvmExtractor(SparkFiles.get(schema_name), label, index)
    finally:
        WorkerLogFilter.show(levels)


def failure_text(error):
    return str(error) or type(error).__name__


# A ':' before what may start a boolean or an object: the records worth
# parsing for values that a slot ignores.
MAY_HOLD_IGNORED_VALUE = re.compile(rb":[ \t\n\r]*[tf{]")
# The kind of JSON text that starts with a byte, as the tool names it.
JSON_KINDS = {b"[": "an array", b'"': "a string", b"t": "a boolean", b"f": "a boolean",
              b"n": "null"}


class RecordFailed(Exception):
    """A record that converted fails after all, as it does in the tool."""


class CheckedExtractor(object):
    """A worker's extractor with the tool's checks after a record has
    converted: a record that is not a JSON object fails; records without
    the label field and values that a slot ignores are noted in
    `findings`, at places (file, split, sequence)."""

    def __init__(self, settings, levels):
        schema_name, self.label, index, self.names = settings
        self.extractor = extractor_for(schema_name, self.label, index, levels)
        self.findings = Findings()

    def extract(self, record, place):
        """The record's line; raises what the extractor raises, or
        RecordFailed."""
        line = self.extractor.Extract(record)
        fields = None
        if line.startswith("null "):
            # A record without the label field or no object at all.
            start = record[3:] if record.startswith(b"\xef\xbb\xbf") else record
            first = start.lstrip(b" \t\n\r")[:1]
            if first and first != b"{":
                raise RecordFailed("a record must be a JSON object, got " +
                                   JSON_KINDS.get(first, "a number"))
            fields = parsed_object(record)
            if self.label not in fields:
                self.findings.note_unlabelled(1, place, list(fields))
        if MAY_HOLD_IGNORED_VALUE.search(record):
            fields = parsed_object(record) if fields is None else fields
            for slot, name in enumerate(self.names):
                if isinstance(fields.get(name), (bool, dict)):
                    self.findings.note_ignored(slot, 1, place)
        return line


def parsed_object(record):
    """The fields of a record that has converted; none when Python cannot
    parse it as the library did (deeper than its recursion limit)."""
    try:
        fields = json.loads(record)
    except (ValueError, RecursionError):
        return {}
    return fields if isinstance(fields, dict) else {}


def make_converter(settings, levels, keep_going, counts):
    """The function each partition runs: yields (libsvm line bytes,) rows."""

    def convert(rows):
        extractor = CheckedExtractor(settings, levels)
        read = written = blank = rejected = 0
        for file_number, split, sequence, line in rows:
            record = bytes(line)
            if not record.strip(BLANK):
                blank += 1
                continue
            read += 1
            try:
                converted = extractor.extract(record, (file_number, split, sequence))
            except Exception as error:
                if not keep_going:
                    raise RuntimeError(FAILURE_MARK + json.dumps({
                        "file": file_number, "split": split, "sequence": sequence,
                        "error": failure_text(error)}))
                rejected += 1
                continue
            written += 1
            yield (converted.encode("utf-8"),)
        counts.read.add(read)
        counts.written.add(written)
        counts.blank.add(blank)
        counts.rejected.add(rejected)
        counts.findings.add(extractor.findings.data())

    return convert


def make_reject_finder(settings):
    """Yields (file, split, sequence, error, record) of each failing record;
    their log lines and findings have been shown by the first pass."""

    def find(rows):
        extractor = CheckedExtractor(settings, set())
        for file_number, split, sequence, line in rows:
            record = bytes(line)
            if not record.strip(BLANK):
                continue
            try:
                extractor.extract(record, (file_number, split, sequence))
            except Exception as error:
                yield (file_number, split, sequence, failure_text(error), record)

    return find


def failure_lines(failures, hinted):
    """The 'FILE:LINE: error' lines of failing records, given as (FILE:LINE,
    error), and the hint after the first that is not JSON unless `hinted`."""
    lines = []
    for where, text in failures:
        lines.append(("%s: %s" % (where, text)).encode("utf-8", "surrogateescape"))
        if not hinted and is_parse_error(text.encode("utf-8", "surrogateescape")):
            lines += job_lines([HINT])
            hinted = True
    return lines


def write_parts(spark, rows, directory, compress):
    """Writes (bytes,) rows as lines of text part files, byte for byte: the
    binary column becomes a string column without any decoding."""
    from pyspark.sql import functions as F
    from pyspark.sql.types import BinaryType, StructField, StructType

    schema = StructType([StructField("value", BinaryType(), False)])
    frame = spark.createDataFrame(rows, schema, verifySchema=False)
    writer = frame.select(F.col("value").cast("string")).write.option("lineSep", "\n")
    if compress:
        writer = writer.option("compression", compress)
    writer.text(directory)


def record_failure(error):
    match = re.search(re.escape(FAILURE_MARK) + r"(\{.*?\})\s*$", str(error), re.MULTILINE)
    return json.loads(match.group(1)) if match else None


class LineNumbers(object):
    """Turns (file, split, sequence) into the line number in the file: the
    lines of the file's earlier splits, plus the place in the split. A split
    is read by one task, whose sequence numbers count its rows from the
    split's first."""

    def __init__(self, lines, places):
        from pyspark.sql import functions as F

        wanted = sorted({file_number for file_number, _, _ in places})
        splits = lines.filter(F.col("file").isin(wanted)).groupBy("file", "split").agg(
            F.count("*").alias("rows"), F.min("sequence").alias("first")).collect()
        self.before, self.first = {}, {}
        for file_number in wanted:
            seen = 0
            for row in sorted((r for r in splits if r["file"] == file_number),
                              key=lambda r: r["split"]):
                self.before[(file_number, row["split"])] = seen
                self.first[(file_number, row["split"])] = row["first"]
                seen += row["rows"]

    def line(self, file_number, split, sequence):
        key = (file_number, split)
        return self.before[key] + sequence - self.first[key] + 1


def run_spark_readers(spark, args, schema_name, schema_lines, started):
    files = list_hadoop_files(spark, args.inputs)
    names = slot_names(args.schema)
    settings = (schema_name, args.label, args.index, names)
    sc = spark.sparkContext
    lines = read_lines(spark, files)
    counts = Counts(sc)
    created = []
    try:
        converted = lines.rdd.mapPartitions(make_converter(
            settings, SHOWN_LEVELS[verbosity(args)], bool(args.rejects), counts))
        try:
            created.append(args.output)
            write_parts(spark, converted, args.output, args.compress)
        except Exception as error:
            failure = record_failure(error)
            if failure is None:
                raise
            place = (failure["file"], failure["split"], failure["sequence"])
            line = LineNumbers(lines, [place]).line(*place)
            where = "%s:%d" % (files[failure["file"]][0], line)
            write_lines(failure_lines([(where, failure["error"])], args.quiet))
            return EXIT_RECORD_FAILED
        found = []
        if args.rejects:
            rejects = lines.rdd.mapPartitions(make_reject_finder(settings)).cache()
            found = rejects.map(lambda r: (r[0], r[1], r[2], r[3])).collect()
        findings = Findings(counts.findings.value)
        places = [r[:3] for r in found] + findings.places()
        numbers = LineNumbers(lines, places) if places else None

        def where(place):
            return "%s:%d" % (files[place[0]][0], numbers.line(*place))

        write_lines(failure_lines([(where(r[:3]), r[3]) for r in found], args.quiet))
        if report_findings(args, findings, counts.written.value, names, where, True):
            return EXIT_SETUP
        if args.rejects:
            created.append(args.rejects)
            write_parts(spark, rejects.map(lambda r: (r[4],)), args.rejects, args.compress)
        created = []
    finally:
        for directory in created:
            remove_output(spark, directory)
    return finish(args, [counts.read.value, counts.written.value, counts.rejected.value,
                         counts.blank.value], started)


def remove_output(spark, directory):
    """Removes an output directory this run created, after a failure."""
    jvm, conf = _hadoop(spark)
    path = jvm.org.apache.hadoop.fs.Path(directory)
    path.getFileSystem(conf).delete(path, True)


# ---- Both roads -------------------------------------------------------------


def worker_error(error):
    """The one line that says why a Spark job failed: the exception line of
    a Python traceback inside Spark's error when there is one, else the
    error's first line."""
    text = str(error)
    traceback = text.rfind("Traceback (most recent call last):")
    if traceback >= 0:
        for line in text[traceback:].splitlines()[1:]:
            if line and not line[0].isspace() and re.match(r"^[\w.]+(: |$)", line):
                return line.strip(), True
    text = text.strip()
    return (text.splitlines()[0] if text else type(error).__name__), False


def python_hint(spark):
    """Which interpreter the executors run, and what to set."""
    chosen = getattr(spark.sparkContext, "pythonExec", None)
    wanted = "CPython %d.%d with the dududura wheel installed" % sys.version_info[:2]
    if chosen and chosen != "python3":
        return "the executors run %s, which must be %s" % (chosen, wanted)
    return ("the executors run the python3 they find: set spark.pyspark.python "
            "(or PYSPARK_PYTHON) to a %s on every node" % wanted)


def ship_functions_by_value():
    """Executors need not import this module: when it was imported as one
    (rather than run as the main script), have its functions pickled by
    value, as those of a main script are."""
    module = sys.modules.get(__name__)
    if __name__ != "__main__" and module is not None:
        from pyspark import cloudpickle

        cloudpickle.register_pickle_by_value(module)


def run(spark, args):
    """Runs the conversion on an existing Spark session; returns the exit
    status."""
    started = time.time()
    direct = not args.spark_readers and all(
        is_local(given) for given in args.inputs + [args.output] + (
            [args.rejects] if args.rejects else []))
    try:
        schema_lines = check_schema(args)
        check_output_absent(spark, args.output, "output")
        if args.rejects:
            check_output_absent(spark, args.rejects, "rejects directory")
        schema_name = ship_schema(spark.sparkContext, args.schema)
        ship_functions_by_value()
        road = run_direct if direct else run_spark_readers
        return road(spark, args, schema_name, schema_lines, started)
    except SetupError as error:
        message("error: %s" % error)
        return EXIT_SETUP
    except Exception as error:
        if type(error).__name__ not in ("Py4JJavaError", "PythonException", "Py4JError") and \
                "Traceback (most recent call last)" not in str(error):
            raise
        line, in_python = worker_error(error)
        hint = "; %s" % python_hint(spark) if in_python else ""
        message("error: the Spark job failed: %s%s" % (line, hint))
        return EXIT_SETUP


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    from pyspark.sql import SparkSession

    # A session that is already running (in a notebook, or a test) is used
    # and left running.
    running = SparkSession.getActiveSession()
    builder = SparkSession.builder.appName("dududura-spark")
    if args.master:
        builder = builder.master(args.master)
        if args.master.startswith("local"):
            # Workers on this machine run this interpreter, which has the
            # module, unless told otherwise.
            os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    for key, value in args.conf:
        builder = builder.config(key, value)
        if key == "spark.pyspark.python":
            # Read by spark-submit alone: a context started here takes the
            # executors' interpreter from the environment.
            os.environ["PYSPARK_PYTHON"] = value
    spark = builder.getOrCreate()
    try:
        return run(spark, args)
    finally:
        if running is None:
            spark.stop()


if __name__ == "__main__":
    sys.exit(main())

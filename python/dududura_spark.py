"""Converts JSON-lines records into libsvm part files with Spark.

    spark-submit tools/spark_extract.py --schema FILE --label NAME [--index]
        [--rejects DIR] [--compress gzip] -o OUTDIR INPUT...
    python tools/spark_extract.py --master 'local[2]' --schema FILE ...

Every record becomes exactly the line that dududura.LibsvmExtractor.Extract
returns for it, plus a newline: the part files of OUTDIR, concatenated in the
order of their part numbers, hold the same bytes that `dududura-extract` writes
for the same inputs in the same order. Blank lines are skipped and counted.

INPUT is any path or URI that Spark reads (a file, a directory of files, a
glob); the files of a directory or glob are read in name order. A name ending
in .gz is read as gzip (Spark chooses the codec by the file name). The schema
is shipped to the executors with the job, and each partition builds one
extractor from it. Each executor needs the dududura module (install the wheel
on the nodes, or ship a packed virtual environment).

Bad records: without --rejects, a failing record fails the job, which reports
'FILE:LINE: <error>' and exits with status 2. With --rejects DIR each failing
record is written verbatim (plus a newline) to part files in DIR, the job goes
on, and it exits with status 3 if there were any.

The summary and the messages go to stderr. The library's log lines go to the
executors' stderr (their logs), never into the output.

Exit status: 0 every record converted; 1 usage or setup error, or a failed
Spark job; 2 a record failed (no --rejects); 3 some records were rejected.
"""
import argparse
import contextlib
import ctypes
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import time

PROGRAM = "spark_extract"
EXIT_OK, EXIT_SETUP, EXIT_RECORD_FAILED, EXIT_REJECTED = 0, 1, 2, 3
# Marks the failure of a record in the text of the exception that fails a
# task, which reaches the driver inside Spark's own error.
FAILURE_MARK = "dududura-record-failure: "
BLANK = b" \t\r\f\v"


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
        prog="spark_extract.py",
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
    parser.add_argument("--master", metavar="URL",
                        help="Spark master when run without spark-submit, e.g. 'local[2]'")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="JSON-lines inputs, read in this order")
    return parser.parse_args(argv)


# ---- Library log lines ------------------------------------------------------


def _flush_c_stdout():
    sys.stdout.flush()
    ctypes.CDLL(None).fflush(None)


@contextlib.contextmanager
def stdout_to_stderr():
    """Sends what the process writes to its stdout (file descriptor 1) to
    stderr while the block runs. The library logs through spdlog's default
    logger, which writes to stdout and which the library never configures;
    this keeps its lines where a program's messages belong."""
    _flush_c_stdout()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        _flush_c_stdout()
        os.dup2(saved, 1)
        os.close(saved)


def send_worker_stdout_to_stderr():
    """In a Python worker of an executor, stdout carries nothing of Spark's
    (records travel over a socket): point it at stderr, the executor's log,
    for the worker's whole life, so that no log line of the library can ever
    mix with anything but the log."""
    _flush_c_stdout()
    os.dup2(2, 1)


# ---- Driver: checks before the job ------------------------------------------


def check_schema(args):
    """Loads the schema once on the driver, so that a bad schema fails before
    any executor starts, with its own file name in the message."""
    try:
        with open(args.schema, "rb"):
            pass
    except OSError as error:
        raise SetupError("cannot read schema %s: %s" % (args.schema, error.strerror))
    import dududura

    try:
        with stdout_to_stderr():
            dududura.LibsvmExtractor(args.schema, args.label, args.index)
    except Exception as error:
        raise SetupError("cannot load schema %s: %s" % (args.schema, error))


def ship_schema(spark_context, schema_path, scratch):
    """Adds the schema to the job's files under a name made from its
    contents: one Spark context can then ship several schemas, and shipping
    the same one again is harmless. Returns the name executors look up."""
    with open(schema_path, "rb") as schema:
        digest = hashlib.sha256(schema.read()).hexdigest()[:16]
    name = "dududura-schema-%s.conf" % digest
    copy = os.path.join(scratch, name)
    shutil.copyfile(schema_path, copy)
    spark_context.addFile(copy)
    return name


def _hadoop(spark):
    jvm = spark.sparkContext._jvm
    return jvm, spark.sparkContext._jsc.hadoopConfiguration()


def list_input_files(spark, inputs):
    """The input files in reading order: each INPUT in turn; the files of a
    directory (hidden ones and those starting with '_' left out) or of a glob
    in name order."""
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
                files.extend(sorted(s.getPath().toString() for s in listed))
            else:
                files.append(status.getPath().toString())
    if not files:
        raise SetupError("no input file in %s" % " ".join(inputs))
    return files


def check_output_absent(spark, directory, what):
    jvm, conf = _hadoop(spark)
    path = jvm.org.apache.hadoop.fs.Path(directory)
    if path.getFileSystem(conf).exists(path):
        raise SetupError("%s %s already exists" % (what, directory))


# ---- The records ------------------------------------------------------------


def read_lines(spark, files):
    """One DataFrame of (file number, split start, line bytes) rows: the files
    in order, each split of a file in order, each line without its newline
    ("\\n" alone ends a line, so a CR before it stays in the line, as the
    command-line tool reads it). Lines are bytes: cast from the text source's
    raw strings, never decoded."""
    from pyspark.sql import functions as F

    frames = []
    for number, path in enumerate(files):
        frame = spark.read.format("text").option("lineSep", "\n").load(path)
        frames.append(frame.select(
            F.lit(number).alias("file"),
            F.input_file_block_start().alias("split"),
            F.col("value").cast("binary").alias("line")))
    lines = frames[0]
    for frame in frames[1:]:
        lines = lines.union(frame)
    return lines


class Counts(object):
    """The job's accumulators: record counts and where the partitions start."""

    def __init__(self, spark_context):
        from pyspark.accumulators import AccumulatorParam

        class ListParam(AccumulatorParam):
            def zero(self, value):
                return []

            def addInPlace(self, first, second):
                first.extend(second)
                return first

        self.read = spark_context.accumulator(0)
        self.written = spark_context.accumulator(0)
        self.rejected = spark_context.accumulator(0)
        self.blank = spark_context.accumulator(0)
        # (partition, file number, split start) of each non-empty partition.
        self.starts = spark_context.accumulator([], ListParam())
        # (partition, records rejected) of each partition with rejects.
        self.rejecting = spark_context.accumulator([], ListParam())


def extractor_for(schema_name, label, index):
    import dududura
    from pyspark import SparkFiles

    return dududura.LibsvmExtractor(SparkFiles.get(schema_name), label, index)


def failure_text(error):
    return str(error) or type(error).__name__


def make_converter(schema_name, label, index, keep_going, counts):
    """The function each partition runs: yields (libsvm line bytes,) rows."""

    def convert(partition, rows):
        send_worker_stdout_to_stderr()
        extractor = extractor_for(schema_name, label, index)
        read = written = blank = rejected = 0
        started = False
        for row_number, (file_number, split, line) in enumerate(rows):
            if not started:
                counts.starts.add([(partition, file_number, split)])
                started = True
            record = bytes(line)
            if not record.strip(BLANK):
                blank += 1
                continue
            read += 1
            try:
                converted = extractor.Extract(record)
            except Exception as error:
                if not keep_going:
                    raise RuntimeError(FAILURE_MARK + json.dumps({
                        "partition": partition, "file": file_number, "row": row_number,
                        "error": failure_text(error)}))
                rejected += 1
                continue
            written += 1
            yield (converted.encode("utf-8"),)
        counts.read.add(read)
        counts.written.add(written)
        counts.blank.add(blank)
        counts.rejected.add(rejected)
        if rejected:
            counts.rejecting.add([(partition, rejected)])

    return convert


def make_reject_finder(schema_name, label, index, rejecting):
    """The function of the second pass: yields (record bytes,) of the failing
    records of the partitions that had any, and nothing elsewhere."""

    def find(partition, rows):
        if partition not in rejecting:
            return
        send_worker_stdout_to_stderr()
        extractor = extractor_for(schema_name, label, index)
        found = 0
        for _, _, line in rows:
            record = bytes(line)
            if not record.strip(BLANK):
                continue
            try:
                extractor.Extract(record)
            except Exception:
                found += 1
                yield (record,)
        if found != rejecting[partition]:
            raise RuntimeError(
                "partition %d: %d records failed again, not %d" %
                (partition, found, rejecting[partition]))

    return find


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


def check_split_order(starts):
    """Spark must have handed out the splits in input order: the job relies
    on it for the order of the part files."""
    places = [(file_number, split) for _, file_number, split in sorted(starts)]
    if places != sorted(places):
        raise SetupError("Spark read the input splits out of order; the output is not usable")


def record_failure(error):
    match = re.search(re.escape(FAILURE_MARK) + r"(\{.*?\})\s*$", str(error), re.MULTILINE)
    return json.loads(match.group(1)) if match else None


def failure_line(spark_context, lines_rdd, failure):
    """The line number, in its file, of a failing record: the rows of the
    file's earlier partitions (which run just before it) plus its own."""
    file_number = failure["file"]

    def rows_of_file(rows):
        count = 0
        for row in rows:
            if row[0] != file_number:
                break
            count += 1
        yield count

    earlier = spark_context.runJob(lines_rdd, rows_of_file, list(range(failure["partition"])))
    return sum(earlier) + failure["row"] + 1


def message(text):
    sys.stderr.write("%s: %s\n" % (PROGRAM, text))
    sys.stderr.flush()


def ship_functions_by_value():
    """Executors cannot import this file as a module: when it was imported as
    one (rather than run as the main script), have its functions pickled by
    value, as those of a main script are."""
    module = sys.modules.get(__name__)
    if __name__ != "__main__" and module is not None:
        from pyspark import cloudpickle

        cloudpickle.register_pickle_by_value(module)


def run(spark, args):
    """Runs the conversion on an existing Spark session; returns the exit
    status."""
    started = time.time()
    scratch = tempfile.mkdtemp(prefix="dududura-spark-")
    try:
        check_schema(args)
        files = list_input_files(spark, args.inputs)
        check_output_absent(spark, args.output, "output")
        if args.rejects:
            check_output_absent(spark, args.rejects, "rejects directory")
        schema_name = ship_schema(spark.sparkContext, args.schema, scratch)
    except SetupError as error:
        message("error: %s" % error)
        shutil.rmtree(scratch, ignore_errors=True)
        return EXIT_SETUP

    ship_functions_by_value()
    sc = spark.sparkContext
    lines = read_lines(spark, files).rdd
    counts = Counts(sc)
    keep_going = bool(args.rejects)
    converted = lines.mapPartitionsWithIndex(
        make_converter(schema_name, args.label, args.index, keep_going, counts))
    try:
        try:
            write_parts(spark, converted, args.output, args.compress)
        except Exception as error:
            failure = record_failure(error)
            if failure is None:
                message("error: the Spark job failed: %s" % _first_line(error))
                return EXIT_SETUP
            line = failure_line(sc, lines, failure)
            message("%s:%d: %s" % (files[failure["file"]], line, failure["error"]))
            return EXIT_RECORD_FAILED
        check_split_order(counts.starts.value)
        if args.rejects:
            rejecting = dict(counts.rejecting.value)
            rejects = lines.mapPartitionsWithIndex(
                make_reject_finder(schema_name, args.label, args.index, rejecting))
            write_parts(spark, rejects, args.rejects, args.compress)
    except SetupError as error:
        message("error: %s" % error)
        return EXIT_SETUP
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    message("%d records read, %d written, %d rejected, %d blank lines skipped, %.2f s" % (
        counts.read.value, counts.written.value, counts.rejected.value, counts.blank.value,
        time.time() - started))
    return EXIT_REJECTED if counts.rejected.value else EXIT_OK


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    from pyspark.sql import SparkSession

    # A session that is already running (in a notebook, or a test) is used
    # and left running.
    running = SparkSession.getActiveSession()
    builder = SparkSession.builder.appName("dududura-extract")
    if args.master:
        builder = builder.master(args.master)
        if args.master.startswith("local"):
            # Workers on this machine run this interpreter, which has the
            # module, unless told otherwise.
            os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = builder.getOrCreate()
    try:
        return run(spark, args)
    finally:
        if running is None:
            spark.stop()


if __name__ == "__main__":
    sys.exit(main())

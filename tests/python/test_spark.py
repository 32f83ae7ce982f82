"""The Spark job (python/dududura_spark.py) against the command-line tool.

Most cases run on local[2] in one Spark session for the whole module, with
splits of 4 KiB so that every plain input is cut into several ranges (and
read as several splits by Spark's text source). Each runs both roads: the
executors streaming byte ranges of local files through dududura-extract, and
Spark's text source with the extractor in the Python workers. The part files,
concatenated in part order, must hold the bytes that dududura-extract writes
for the same inputs in the same order, and the messages must name the same
FILE:LINE.

The last cases start a standalone master and worker on 127.0.0.1 and submit
the job to them as a user does, once with the packed virtual environment of
the README's recipe, run exactly as the README writes it.

Needs pyspark and a Java runtime (the newest interpreter's environment has
them); skipped elsewhere and in the sanitizer build, whose runtimes the JVM
does not take.
"""
import glob
import gzip
import importlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

if os.environ.get("DUDUDURA_SANITIZED"):
    pytest.skip("the Spark job is not run in the sanitizer build", allow_module_level=True)
pyspark_sql = pytest.importorskip("pyspark.sql")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip("no Java runtime for Spark", allow_module_level=True)

import dududura  # noqa: E402
import spark_cluster  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
JOB_FOLDER = ROOT / "python"

SCHEMA = """\
city 101 1000 0
tags 102 50 0
price 103 1 1
age 104 1 1
emb 105 4 2
"""

SUMMARY = re.compile(r"(\d+) records read, (\d+) written, (\d+) rejected, (\d+) blank lines skipped")
TIMESTAMP = re.compile(r"^\[[^\]]*\] ", re.MULTILINE)

ROADS = [pytest.param([], id="byte-ranges"),
         pytest.param(["--spark-readers"], id="spark-readers")]


def load_job():
    sys.path.insert(0, str(JOB_FOLDER))
    try:
        return importlib.import_module("dududura_spark")
    finally:
        sys.path.remove(str(JOB_FOLDER))


job = load_job()


@pytest.fixture(scope="module")
def spark():
    # The context starts its workers with this interpreter, which has the
    # module under test.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    builder = pyspark_sql.SparkSession.builder.master("local[2]").appName("dududura-spark-tests")
    for key, value in spark_cluster.QUICK_SETTINGS.items():
        builder = builder.config(key, value)
    session = (
        builder
        .config("spark.sql.files.maxPartitionBytes", "4096")
        .config("spark.sql.files.openCostInBytes", "4096")
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="module")
def binary():
    path = os.environ.get("DUDUDURA_EXTRACT") or shutil.which("dududura-extract")
    if not path:
        pytest.skip("dududura-extract not found (set DUDUDURA_EXTRACT)")
    return path


def record_lines(count, seed):
    """JSON lines with blank lines, CRLF endings and non-ASCII text."""
    rng = random.Random(seed)
    cities = ["city-%d" % i for i in range(200)] + ["São Paulo", "東京", ""]
    lines = []
    for i in range(count):
        record = {"click": rng.choice([0, 1, 0.5])}
        if rng.random() < 0.9:
            record["city"] = rng.choice(cities)
        if rng.random() < 0.5:
            record["tags"] = rng.sample(["a", "b", "c", "dé", "e f"], rng.randint(1, 3))
        if rng.random() < 0.8:
            record["price"] = round(rng.uniform(0, 500), 3)
        if rng.random() < 0.7:
            record["age"] = rng.randint(18, 90)
        if rng.random() < 0.6:
            record["emb"] = [round(rng.gauss(0, 1), 4) for _ in range(4)]
        line = json.dumps(record, ensure_ascii=i % 2 == 0).encode()
        lines.append(line + (b"\r" if i % 13 == 0 else b""))
        if i % 41 == 0:
            lines.append(b"")
        if i % 53 == 0:
            lines.append(b" \t\r")
    return lines


# Records that fail, whatever fails them: malformed JSON, invalid UTF-8, an
# empty list (thrown as a bare string, after an error log line), a vector of
# the wrong length, a CRLF line. The rejects must hold them byte for byte.
BAD_RECORDS = [
    b'{"click": 1, "city": ',
    b'{"click": 1, "city": "\xff\xfe"}',
    b'{"click": 1, "tags": []}',
    b'{"click": 1, "emb": [1.0, 2.0]}',
    b'{"click": 0, "price": "abc"}\r',
]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A plain file of several splits (its last line without a newline), a
    gzip file, a plain file with bad records in it, one with a single bad
    record in a later split, and a directory of many small files."""
    directory = tmp_path_factory.mktemp("spark-data")
    (directory / "schema.conf").write_text(SCHEMA)
    plain = directory / "part-a.jsonl"
    plain.write_bytes(b"\n".join(record_lines(300, seed=1)))
    packed = directory / "part-b.jsonl.gz"
    packed.write_bytes(gzip.compress(b"\n".join(record_lines(120, seed=2)) + b"\n"))
    mixed = record_lines(200, seed=3)
    for number, bad in enumerate(BAD_RECORDS):
        mixed.insert(30 + 40 * number, bad)
    (directory / "part-c.jsonl").write_bytes(b"\n".join(mixed) + b"\n")
    one_bad = record_lines(200, seed=4)
    one_bad.insert(150, BAD_RECORDS[0])
    (directory / "part-d.jsonl").write_bytes(b"\n".join(one_bad) + b"\n")
    many = directory / "many"
    many.mkdir()
    for number in range(40):
        name = many / ("day-%02d.jsonl" % number)
        lines = record_lines(12, seed=100 + number)
        if number % 10 == 3:
            name.with_suffix(".jsonl.gz").write_bytes(gzip.compress(b"\n".join(lines)))
        else:
            name.write_bytes(b"\n".join(lines) + (b"\n" if number % 2 else b""))
    (many / "_ignored.jsonl").write_bytes(b"not json\n")
    return directory


def cli(binary, args):
    return subprocess.run([binary] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def part_names(directory):
    return sorted(p for p in os.listdir(str(directory)) if p.startswith("part-"))


def parts(directory):
    """The part files of an output directory, in part order, concatenated
    and decompressed."""
    data = b""
    for name in part_names(directory):
        content = (Path(directory) / name).read_bytes()
        data += gzip.decompress(content) if name.endswith(".gz") else content
    return data


def placed_lines(stderr, prefix):
    """The lines naming a place in an input under `prefix`, log lines
    included, without their time stamps."""
    if not isinstance(stderr, str):
        stderr = stderr.decode("utf-8", "replace")
    text = TIMESTAMP.sub("", stderr)
    return [line for line in text.splitlines()
            if line.startswith(prefix) or re.match(r"^\[\w+\] " + re.escape(prefix), line)]


def run_job(spark, *argv):
    return job.run(spark, job.parse_arguments([str(a) for a in argv]))


def leftovers(folder):
    return sorted(n for n in os.listdir(str(folder)) if n.startswith("."))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("index, compress", [(False, None), (True, "gzip")],
                         ids=["hash-ids", "dense-indices-gzip-parts"])
def test_parts_hold_the_command_line_tools_bytes(spark, binary, data, tmp_path, capfd,
                                                  index, compress, road):
    inputs = [data / "part-a.jsonl", data / "part-b.jsonl.gz"]
    options = ["--schema", data / "schema.conf", "--label", "click"] + (
        ["--index"] if index else [])
    expected = cli(binary, options + inputs)
    assert expected.returncode == 0, expected.stderr
    argv = options + road + ["-o", tmp_path / "out"] + inputs
    if compress:
        argv += ["--compress", compress]

    assert run_job(spark, *argv) == job.EXIT_OK
    assert parts(tmp_path / "out") == expected.stdout
    names = part_names(tmp_path / "out")
    assert len(names) > 2 or road  # the plain file was cut
    assert all(n.endswith(".gz") == bool(compress) for n in names)
    assert (tmp_path / "out" / "_SUCCESS").exists() and leftovers(tmp_path) == []
    if index:
        # Spark's own libsvm reader takes the parts as they are.
        frame = spark.read.format("libsvm").load(str(tmp_path / "out"))
        assert frame.count() == expected.stdout.count(b"\n")
    captured = capfd.readouterr()
    assert captured.out == ""
    assert SUMMARY.search(captured.err).groups() == \
        SUMMARY.search(expected.stderr.decode("utf-8", "replace")).groups()


@pytest.mark.parametrize("road", ROADS)
def test_many_files_are_one_source_in_input_order_with_parts_sized_by_data(
        spark, binary, data, tmp_path, capfd, road):
    # A directory, then a glob over the same files: every file twice, in name
    # order each time, hidden and '_' files of the directory left out.
    inputs = [data / "many", str(data / "many" / "day-1*")]
    options = ["--schema", data / "schema.conf", "--label", "click"]
    files = sorted(glob.glob(str(data / "many" / "day-*")))
    expected = cli(binary, options + files + sorted(glob.glob(inputs[1])))
    assert expected.returncode == 0, expected.stderr

    spark.conf.set("spark.sql.files.maxPartitionBytes", "32768")
    try:
        assert run_job(spark, *(options + road + ["-o", tmp_path / "out"] + inputs)) == \
            job.EXIT_OK
    finally:
        spark.conf.set("spark.sql.files.maxPartitionBytes", "4096")
    assert parts(tmp_path / "out") == expected.stdout
    assert len(part_names(tmp_path / "out")) < len(files) / 4
    assert SUMMARY.search(capfd.readouterr().err).groups() == \
        SUMMARY.search(expected.stderr.decode("utf-8", "replace")).groups()


@pytest.mark.parametrize("road", ROADS)
def test_rejects_hold_the_failing_records_and_each_is_reported_at_its_place(
        spark, binary, data, tmp_path, capfd, road):
    inputs = [data / "part-c.jsonl", data / "part-b.jsonl.gz"]
    options = ["--schema", data / "schema.conf", "--label", "click"]
    expected = cli(binary, options + ["-o", tmp_path / "cli.svm",
                                      "--rejects", tmp_path / "cli.bad"] + inputs)
    assert expected.returncode == 3, expected.stderr
    capfd.readouterr()

    status = run_job(spark, *(options + road + ["-o", tmp_path / "out",
                                                "--rejects", tmp_path / "bad"] + inputs))
    assert status == job.EXIT_REJECTED
    assert parts(tmp_path / "out") == (tmp_path / "cli.svm").read_bytes()
    assert parts(tmp_path / "bad") == (tmp_path / "cli.bad").read_bytes()
    assert parts(tmp_path / "bad") == b"".join(bad + b"\n" for bad in BAD_RECORDS)
    err = capfd.readouterr().err
    # 'part-c.jsonl:LINE: <error>' for each, paths as given, the records'
    # own error log lines too. The Spark-reader road gives the extractor's
    # error texts (the tool's name the field), and no place in a log line.
    reports = placed_lines(expected.stderr, str(data))
    assert len([r for r in reports if not r.startswith("[")]) == len(BAD_RECORDS)
    if road:
        reports = [re.match(r"^(.*?:\d+): ", r).group(1) for r in reports if not r.startswith("[")]
        assert [re.match(r"^(.*?:\d+): ", r).group(1) for r in placed_lines(err, str(data))] \
            == reports
    else:
        assert placed_lines(err, str(data)) == reports
    assert "file:" not in err
    assert SUMMARY.search(err).groups() == \
        SUMMARY.search(expected.stderr.decode("utf-8", "replace")).groups()


@pytest.mark.parametrize("road", ROADS)
def test_a_failing_record_fails_the_run_with_its_place_and_leaves_nothing(
        spark, binary, data, tmp_path, capfd, road):
    source = data / "part-d.jsonl"
    options = ["--schema", data / "schema.conf", "--label", "click"]
    expected = cli(binary, options + ["-q", source])
    assert expected.returncode == 2
    # FILE:LINE: error, where the line lies in a later range of the file.
    cli_message = expected.stderr.decode().strip().splitlines()[-1]
    assert re.match(re.escape(str(source)) + r":151: \[json\.exception\.parse_error\.101\]",
                    cli_message), cli_message
    capfd.readouterr()

    out = tmp_path / "out"
    argv = options + road + ["-o", out, "--rejects", tmp_path / "bad"]
    assert run_job(spark, *(argv[:-2] + [source])) == job.EXIT_RECORD_FAILED
    # The tool's hint on a parse error may follow the message.
    assert cli_message in capfd.readouterr().err.strip().splitlines()
    assert os.listdir(str(tmp_path)) == []
    # The same output directory takes the next run.
    assert run_job(spark, *(argv + [source])) == job.EXIT_REJECTED
    assert parts(out) == cli(binary, options + [source, "--rejects", "/dev/null"]).stdout


@pytest.mark.parametrize("argv, named", [
    (["--schema", "missing.conf"], "cannot read schema {dir}/missing.conf"),
    (["--schema", "bad.conf"], "cannot load schema {dir}/bad.conf: stol"),
    (["--schema", "schema.conf", "absent.jsonl"], "cannot read input {dir}/absent.jsonl"),
    (["--schema", "schema.conf", "-o", "taken"], "output {dir}/taken already exists\n"),
    (["--schema", "schema.conf", "--rejects", "taken"],
     "rejects directory {dir}/taken already exists\n"),
    (["--schema", "schema.conf", "-o", "killed"],
     "output {dir}/killed already exists (left by a run that did not finish: remove it)"),
    (["--schema", "schema.conf", "-o", "no/such/out"],
     "cannot create output {dir}/no/such/out: No such directory {dir}/no/such"),
], ids=["unreadable-schema", "bad-schema", "missing-input", "output-exists", "rejects-exist",
        "output-of-a-killed-run", "output-parent-missing"])
def test_setup_errors_stop_before_the_job(spark, data, tmp_path, capfd, argv, named):
    shutil.copy(str(data / "schema.conf"), str(tmp_path / "schema.conf"))
    (tmp_path / "bad.conf").write_text("a b c d\n")
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "part-00000").write_text("")
    (tmp_path / "taken" / "_SUCCESS").write_text("")
    (tmp_path / "killed" / "_temporary").mkdir(parents=True)
    full = [a if a.startswith("-") else str(tmp_path / a) for a in argv] + ["--label", "click"]
    if "-o" not in full:
        full += ["-o", str(tmp_path / "out")]
    if not any(a.endswith(".jsonl") for a in argv):
        full.append(str(data / "part-a.jsonl"))
    capfd.readouterr()
    assert run_job(spark, *full) == job.EXIT_SETUP
    assert "dududura-spark: error: " + named.format(dir=tmp_path) in capfd.readouterr().err + "\n"
    assert not (tmp_path / "out").exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("verbosity, shown, hidden", [
    ([], ["[warning] `LibsvmExtractor` will convert", "[error] The bucket-size of type 1",
          "records read"], ["[info]"]),
    (["--quiet"], ["[error] The bucket-size of type 1"],
     ["[info]", "[warning]", "records read"]),
    (["--verbose"], ["[info] Registered type 0 feature 'city'", "[warning]", "[error]",
                     "records read"], []),
], ids=["default", "quiet", "verbose"])
def test_main_shows_library_log_lines_by_level_and_never_in_the_output(
        spark, binary, data, tmp_path, capfd, verbosity, shown, hidden, road):
    # A continuous slot of two buckets logs an error line at every schema
    # load; dense indices a warning; the records' empty lists an error each.
    schema = tmp_path / "logging.conf"
    schema.write_text(SCHEMA + "spare 106 2 1\n")
    inputs = [data / "part-b.jsonl.gz", data / "part-c.jsonl"]
    options = ["--schema", schema, "--label", "click", "--index"]
    expected = cli(binary, options + ["--rejects", "/dev/null"] + inputs)
    assert expected.returncode == 3
    capfd.readouterr()

    # main() runs in the module's session (the master given is then moot)
    # and leaves it running.
    status = job.main([str(a) for a in options + road + verbosity + [
        "--master", "local[2]", "-o", tmp_path / "out", "--rejects", tmp_path / "bad"] + inputs])
    assert status == job.EXIT_REJECTED
    assert parts(tmp_path / "out") == expected.stdout
    captured = capfd.readouterr()
    assert captured.out == ""
    for text in shown:
        assert text in captured.err
    for text in hidden:
        assert text not in captured.err
    if not road and not verbosity:
        # The schema's two error lines once, from the driver; the records'
        # own as the tool writes them, at their places.
        unplaced = [line for line in placed_lines(captured.err, "")
                    if line == "[error] The bucket-size of type 1 slot (continuous feature "
                                "slot) must be 1."]
        assert len(unplaced) == 2
        assert placed_lines(captured.err, str(data)) == placed_lines(expected.stderr, str(data))
    assert not spark.sparkContext._jsc.sc().isStopped()


def test_an_unreadable_input_fails_the_run_with_the_tools_message(spark, binary, data,
                                                                  tmp_path, capfd):
    broken = tmp_path / "broken.jsonl.gz"
    broken.write_bytes(gzip.compress(b"\n".join(record_lines(50, seed=5)))[:-30])
    options = ["--schema", data / "schema.conf", "--label", "click"]
    expected = cli(binary, options + ["-q", data / "part-a.jsonl", broken])
    assert expected.returncode == 1
    cli_message = expected.stderr.decode().strip().splitlines()[-1]
    assert cli_message.startswith("dududura-extract: error: cannot read %s: " % broken)
    capfd.readouterr()

    status = run_job(spark, *(options + ["-o", tmp_path / "out", data / "part-a.jsonl", broken]))
    assert status == job.EXIT_SETUP
    assert cli_message.replace("dududura-extract", "dududura-spark") in \
        capfd.readouterr().err.splitlines()
    assert sorted(os.listdir(str(tmp_path))) == ["broken.jsonl.gz"]


def test_the_tools_own_warnings_are_shown_once(spark, binary, data, tmp_path, capfd):
    # Ids of 13 digits: the tool warns that libsvm readers cannot read them,
    # in every task; the run says it once.
    schema = tmp_path / "wide.conf"
    schema.write_text("city 1001 100000000 0\n")
    options = ["--schema", schema, "--label", "click"]
    expected = cli(binary, options + [data / "part-a.jsonl"])
    warning = [line for line in placed_lines(expected.stderr, "") if "above 2147483647" in line]
    assert len(warning) == 1
    capfd.readouterr()

    assert run_job(spark, *(options + ["-o", tmp_path / "out", data / "part-a.jsonl"])) == \
        job.EXIT_OK
    assert len(part_names(tmp_path / "out")) > 2
    assert [line for line in placed_lines(capfd.readouterr().err, "")
            if "above 2147483647" in line] == warning


# ---- The tool's checks of the user's mistakes, run-wide -----------------------


def unlabelled(lines):
    """The records without their label field 'click' (it comes first)."""
    return [line.replace(b'{"click": ', b'{"clicks": ', 1) for line in lines]


def put(lines, *records):
    """The lines with (position, record) pairs put in, in the order given."""
    lines = list(lines)
    for at, record in records:
        lines.insert(at, record)
    return lines


def pretty_printed(count, seed):
    records = [json.loads(line) for line in record_lines(count, seed) if line.strip()]
    return "\n".join(json.dumps(record, indent=2) for record in records).encode().split(b"\n")


# The price slot declared continuous with ten buckets.
MISDECLARED = SCHEMA.replace("price 103 1 1", "price 103 10 1")
# An empty line, and a name declared again (its line left out): the slots'
# positions are not the lines'.
REDECLARED = SCHEMA.replace("tags 102 50 0\n", "tags 102 50 0\n\ncity 106 10 0\n")

# Each case: the files' lines, the label, whether to keep going with
# --rejects, and the schema. The files are cut into several tasks (splits of
# 4 KiB), so that a count or a first place spans tasks: the job must report
# what the tool reports for the same files.
GUARDS = [
    pytest.param([record_lines(100, 11), record_lines(60, 12)], "clicked", False, SCHEMA,
                 id="no-record-labelled"),
    # The second file's tasks hold no label field at all.
    pytest.param([put(record_lines(100, 13), (80, b'{"city": "x"}')),
                  unlabelled(record_lines(100, 14))], "click", False, SCHEMA,
                 id="some-records-unlabelled"),
    pytest.param([put(record_lines(100, 15), (40, b"[1, 2, 3]"), (70, b'[{"click": 1}]'),
                      (90, b" 42"))], "click", True, SCHEMA, id="not-an-object"),
    pytest.param([put(record_lines(100, 16), (60, b'{"click": 1, "city": true}'),
                      (85, b'{"click": 0, "price": {"a": 1}, "city": false}')),
                  put(record_lines(60, 17), (10, b'{"click": 1, "tags": {}}'),
                      (50, b'{"click": 1, "city": {}}'))], "click", False, REDECLARED,
                 id="ignored-values"),
    pytest.param([record_lines(100, 18)], "click", True, MISDECLARED, id="misdeclared-slot"),
    pytest.param([pretty_printed(80, 19), b"click,city\n1,x\n0,y".split(b"\n")], "click",
                 True, SCHEMA, id="not-json-lines"),
    pytest.param([put(record_lines(100, 20), (75, b'{"click": 1, "price": "cheap"}'))],
                 "click", False, SCHEMA, id="not-a-number"),
    pytest.param([put(record_lines(100, 21), (50, b'{"click": 1, "emb": []}'))], "click",
                 True, SCHEMA, id="empty-vector"),
]


def messages(stderr, folder, tool=False):
    """The lines naming a place under `folder`, the warning log lines, and
    the messages of the job or the tool but the summary, in order, without
    time stamps; the tool's own messages named as the job's."""
    text = TIMESTAMP.sub("", stderr.decode("utf-8", "replace"))
    kept = []
    for line in text.splitlines():
        if line.startswith(("dududura-extract: ", "dududura-spark: ")):
            if not SUMMARY.search(line):
                kept.append(line.replace("dududura-extract", job.PROGRAM, 1) if tool else line)
        elif line.startswith((folder, "[warning] ")) or \
                re.match(r"^\[\w+\] " + re.escape(folder), line):
            kept.append(line)
    return kept


def extractor_text(extractor, record):
    """The text of the extractor's error on a record, or None."""
    try:
        extractor.Extract(record)
    except Exception as error:
        return job.failure_text(error)
    return None


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("files, label, rejects, schema_text", GUARDS)
def test_the_job_reports_the_tools_checks_as_the_tool_does(
        spark, binary, tmp_path, capfd, files, label, rejects, schema_text, road):
    schema = tmp_path / "schema.conf"
    schema.write_text(schema_text)
    (tmp_path / "in").mkdir()
    paths = [tmp_path / "in" / ("part-%d.jsonl" % n) for n in range(len(files))]
    for path, lines in zip(paths, files):
        path.write_bytes(b"\n".join(lines) + b"\n")
    options = ["--schema", schema, "--label", label]
    expected = cli(binary, options + (["--rejects", tmp_path / "cli.bad"] if rejects else [])
                   + paths)
    wanted = messages(expected.stderr, str(tmp_path), tool=True)
    if road:
        # No place in a record's log lines; the extractor's own texts for the
        # records it fails.
        extractor = dududura.LibsvmExtractor(str(schema), label, False)
        records = {str(path): lines for path, lines in zip(paths, files)}
        wanted = [line for line in wanted
                  if not re.match(r"^\[\w+\] " + re.escape(str(tmp_path / "in")), line)]
        for at, line in enumerate(wanted):
            place = re.match(r"^(.*):(\d+): ", line)
            if place and place.group(1) in records:
                text = extractor_text(extractor, records[place.group(1)][int(place.group(2)) - 1])
                wanted[at] = line if text is None else place.group(0) + text
    capfd.readouterr()

    out = tmp_path / "out"
    status = run_job(spark, *(options + road + ["-o", out] + (
        ["--rejects", tmp_path / "bad"] if rejects else []) + paths))
    err = capfd.readouterr().err.encode()
    got = messages(err, str(tmp_path))
    assert (status, got) == (expected.returncode, wanted)
    assert got  # each case has something to say
    if status in (job.EXIT_OK, job.EXIT_REJECTED):
        assert parts(out) == expected.stdout
        assert len(part_names(out)) > 1 or road
    else:
        assert not out.exists() and leftovers(tmp_path) == []


def test_usage_errors_exit_with_status_1_before_spark_starts(capsys):
    with pytest.raises(SystemExit) as stopped:
        job.main(["--schema", "s.conf", "-o", "out", "in.jsonl"])
    assert stopped.value.code == job.EXIT_SETUP
    assert "--label" in capsys.readouterr().err


@pytest.mark.parametrize("content, position, cut", [
    (b"ab\ncd\nef\n", 1, 3),
    (b"ab\ncd\nef\n", 3, 3),        # already a line start
    (b"ab\ncd\nef\n", 4, 6),
    (b"ab\ncd\nef", 7, 8),          # no line start after: the end
    (b"ab\n\x1f\x8bx\ncd\n", 1, 7),  # a line that starts like gzip is passed over
    (b"ab\n\x1f", 1, 3),            # too short to be taken for gzip
], ids=["mid-line", "at-line-start", "next-line", "last-line", "gzip-like-line", "short-tail"])
def test_ranges_are_cut_at_line_starts(tmp_path, content, position, cut):
    path = tmp_path / "in.jsonl"
    path.write_bytes(content)
    with open(str(path), "rb") as source:
        assert job.line_start_at(source, position, len(content)) == cut


def test_plan_packs_ranges_and_small_files_into_tasks_in_input_order(tmp_path):
    big = tmp_path / "big.jsonl"
    big.write_bytes(b"".join(b"%09d\n" % n for n in range(100)))  # 1000 bytes
    small = tmp_path / "small.jsonl.gz"
    small.write_bytes(gzip.compress(b"x\n" * 300))
    files = [(str(p), str(p)) for p in (big, small, big)]
    tasks = job.plan_tasks(files, 300)
    pieces = [piece for task in tasks for piece in task]
    # Every byte once, in order, cut after a newline; the gzip file whole.
    assert [p for p in pieces if p[0] == 1] == [(1, 0, small.stat().st_size)]
    for number in (0, 2):
        ranges = [(start, end) for file, start, end in pieces if file == number]
        assert ranges[0][0] == 0 and ranges[-1][1] == 1000
        assert all(a[1] == b[0] and a[1] % 10 == 0 for a, b in zip(ranges, ranges[1:]))
    assert [p[0] for p in pieces] == sorted(p[0] for p in pieces)
    assert all(sum(end - start for _, start, end in task) <= 310 for task in tasks[:-1])
    assert job.task_size(1000, 2, 300, 10) == 250  # whole waves of 2 tasks
    assert job.task_size(1000, 2, 300, 600) == 1000  # no task under 600 bytes


# ---- A standalone master and worker -------------------------------------------


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    started = spark_cluster.StandaloneCluster(tmp_path_factory.mktemp("spark-cluster"))
    yield started
    started.stop()


def submit(argv, cwd, conf_dir, timeout=300, env=None):
    """Runs a command as a user runs it, with the module under test (and the
    job's module) on the driver's path, and Spark settings from conf_dir."""
    full_env = dict(os.environ, SPARK_CONF_DIR=str(conf_dir), **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(JOB_FOLDER)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    full_env.pop("PYSPARK_PYTHON", None)
    return subprocess.run([str(a) for a in argv], cwd=str(cwd), env=full_env, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_standalone_cluster_runs_the_job_with_rejects(cluster, binary, data, tmp_path):
    # Feature hashes here; the packed environment's run below has dense
    # indices and gzip parts.
    inputs = [data / "part-c.jsonl", data / "part-b.jsonl.gz", data / "part-a.jsonl"]
    schema = ["--schema", data / "schema.conf"]
    options = ["--label", "click"]
    expected = cli(binary, schema + options + ["--rejects", tmp_path / "cli.bad"] + inputs)
    argv = [sys.executable, "-m", "dududura_spark", "--master", cluster.url,
            "--conf", "spark.pyspark.python=" + sys.executable,
            "--conf", "spark.executorEnv.DUDUDURA_EXTRACT=" + binary,
            "--conf", "spark.sql.files.maxPartitionBytes=8192",
            "--conf", "spark.sql.files.openCostInBytes=8192"] + schema + options + [
        "--rejects", tmp_path / "bad", "-o", tmp_path / "out"] + inputs
    result = submit(argv, tmp_path, cluster.conf_dir)
    assert result.returncode == job.EXIT_REJECTED, result.stderr.decode(errors="replace")
    assert parts(tmp_path / "out") == expected.stdout
    assert parts(tmp_path / "bad") == (tmp_path / "cli.bad").read_bytes()
    assert len(part_names(tmp_path / "out")) > 1
    reports = [r for r in placed_lines(expected.stderr, str(data)) if not r.startswith("[")]
    assert [r for r in placed_lines(result.stderr, str(data)) if not r.startswith("[")] == reports
    assert result.stdout == b""


def other_interpreter():
    """A CPython 3.10 or later of another minor version than this one, which
    pyspark runs on: the version mismatch of a badly set executor Python."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for path in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")),
                       reverse=True):
        match = re.search(r"/3\.(\d+)\.\d+/bin", path)
        if match and int(match.group(1)) >= 10 and int(match.group(1)) != sys.version_info[1]:
            return path
    return None


def test_a_wrong_executor_python_is_reported_in_one_line_with_what_to_set(
        binary, data, tmp_path):
    # The executors' Python fails alike on any master: local[1] starts faster.
    python = other_interpreter()
    if python is None:
        pytest.skip("no second CPython 3.10+ to run the executors with")
    argv = [sys.executable, "-m", "dududura_spark", "--master", "local[1]",
            "--conf", "spark.task.maxFailures=1", "--conf", "spark.pyspark.python=" + python,
            "--schema", data / "schema.conf", "--label", "click",
            "-o", tmp_path / "out", data / "part-a.jsonl"]
    result = submit(argv, tmp_path, spark_cluster.quick_conf_dir(tmp_path / "conf"))
    assert result.returncode == job.EXIT_SETUP
    last = result.stderr.decode(errors="replace").strip().splitlines()[-1]
    assert re.match(r"^dududura-spark: error: the Spark job failed: .*PYTHON_VERSION_MISMATCH"
                    r"[^\n]*; the executors run %s, which must be CPython 3\.%d with the "
                    r"dududura wheel installed$" % (re.escape(python), sys.version_info[1]),
                    last), last
    assert os.listdir(str(tmp_path)) == ["conf"]


class FakeContext(object):
    def __init__(self, python):
        self.pythonExec = python


class FakeSession(object):
    def __init__(self, python):
        self.sparkContext = FakeContext(python)


@pytest.mark.parametrize("python, hint", [
    ("python3", "the executors run the python3 they find: set spark.pyspark.python (or "
                "PYSPARK_PYTHON) to a CPython 3.{minor} with the dududura wheel installed on "
                "every node"),
    ("./env/bin/python", "the executors run ./env/bin/python, which must be CPython 3.{minor} "
                         "with the dududura wheel installed"),
], ids=["unset", "set"])
def test_the_python_hint_names_what_the_executors_ran(python, hint):
    assert job.python_hint(FakeSession(python)) == hint.format(minor=sys.version_info[1])


def readme_recipe():
    """The packed-environment recipe of the README's Cluster section."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Cluster"):]
    match = re.search(r"```sh\n(python3\.\d+ -m venv job-env\n.*?)```", section, re.DOTALL)
    assert match, "no packed-environment recipe in the README's Cluster section"
    return match.group(1)


def test_the_readmes_packed_environment_recipe_runs_as_written(cluster, binary, data, tmp_path):
    import dududura

    recipe = readme_recipe()
    wanted = "python%d.%d" % sys.version_info[:2]
    if not recipe.startswith(wanted + " "):
        pytest.skip("the recipe is written for another interpreter than %s" % wanted)
    # What the recipe starts from: a wheel in dist/, a schema, inputs.
    (tmp_path / "dist").mkdir()
    spark_cluster.make_wheel(tmp_path / "dist", dududura.__file__, JOB_FOLDER / "dududura_spark.py",
                             binary, spark_cluster.console_scripts(ROOT / "pyproject.toml"))
    shutil.copy(str(data / "schema.conf"), str(tmp_path / "schema.conf"))
    (tmp_path / "clicks").mkdir()
    for name in ("part-b.jsonl.gz", "part-c.jsonl"):
        content = (data / name).read_bytes()
        packed = content if name.endswith(".gz") else gzip.compress(content)
        (tmp_path / "clicks" / (name.split(".")[0] + ".jsonl.gz")).write_bytes(packed)
    # pip finds venv-pack in the wheels that tools/bootstrap.sh keeps.
    wheelhouse = ROOT / ".venv" / "wheelhouse"
    env = {"MASTER": cluster.url, "SPARK_CONF_DIR": str(cluster.conf_dir),
           "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheelhouse),
           "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "PATH": os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]])}
    for variable in ("DUDUDURA_EXTRACT", "PYTHONPATH"):
        env[variable] = ""
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], cwd=str(tmp_path),
                            env=dict(os.environ, **env), timeout=400,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # spark-submit merges a Python driver's stderr into its stdout.
    said = (result.stdout + result.stderr).decode(errors="replace")
    assert result.returncode == job.EXIT_REJECTED, said

    inputs = sorted(glob.glob(str(tmp_path / "clicks" / "*.jsonl.gz")))
    expected = cli(binary, ["--schema", tmp_path / "schema.conf", "--label", "click",
                            "--index", "--rejects", tmp_path / "cli.bad"] + inputs)
    assert parts(tmp_path / "clicks.svm") == expected.stdout
    assert parts(tmp_path / "clicks.rejects") == (tmp_path / "cli.bad").read_bytes()
    assert all(n.endswith(".gz") for n in part_names(tmp_path / "clicks.svm"))
    # The archive holds no pyspark, and the job ran its own module and tool.
    listing = subprocess.run(["tar", "tzf", str(tmp_path / "job-env.tar.gz")],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
    assert "site-packages/dududura_spark.py" in listing and "bin/dududura-extract" in listing
    assert "pyspark" not in listing
    # The console script runs the same job.
    usage = subprocess.run([str(tmp_path / "job-env" / "bin" / "dududura-spark"), "--help"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert usage.returncode == 0 and b"usage: dududura-spark" in usage.stdout
